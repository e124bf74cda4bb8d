// The addresses of a server's name, looked up by getaddrinfo on a thread of
// its own, so that a name server that does not answer cannot hold the run
// past the deadline: the thread is then left behind, and what it finds later
// is freed when it ends.
#pragma once

#include "base/result.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#endif

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct NameLookup {
    std::mutex lock;
    std::condition_variable done_signal;
    bool done = false;
    int result = 0;       // getaddrinfo's
    int system_error = 0; // errno of the lookup's own thread, for EAI_SYSTEM
    addrinfo* found = nullptr;
    ~NameLookup();
};

// Gives the finished lookup with its addresses (TCP streams, any family), or
// the reason: "HOST does not resolve within 5 s", "cannot resolve HOST: ...".
ResultWith<std::shared_ptr<NameLookup>> look_up_name(const std::string& host,
                                                     const std::string& port, int64_t deadline_ns);

// The system's words for a failed lookup; each OS's TCP file has its own.
std::string lookup_failure_text(int result, int system_error);
