/*
 * Runs getaddrinfo on a detached thread that shares a NameLookup with the caller through a
 * shared_ptr, so whichever side lets go last frees it and any addresses it holds. The thread fills
 * in the result under the lock and notifies; the caller waits on the condition variable until the
 * thread is done or the deadline passes.
 */
#include "port/name_lookup.h"

#include "platform/clock.h"

#include <cerrno>
#include <chrono>
#include <thread>

NameLookup::~NameLookup() {
    if (found != nullptr) freeaddrinfo(found);
}

ResultWith<std::shared_ptr<NameLookup>> look_up_name(const std::string& host,
                                                     const std::string& port, int64_t deadline_ns) {
    auto lookup = std::make_shared<NameLookup>();
    // host and port are copied into the thread, so a thread left behind never reads the caller's
    // strings.
    std::thread([lookup, host, port] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        addrinfo* found = nullptr;
        int result = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
        int system_error = errno; // read here: errno is this thread's own
        std::lock_guard<std::mutex> guard(lookup->lock);
        lookup->result = result;
        lookup->system_error = system_error;
        lookup->found = found;
        lookup->done = true;
        lookup->done_signal.notify_all();
    }).detach();
    std::unique_lock<std::mutex> guard(lookup->lock);
    // The loop recomputes what is left each pass, so a spurious wakeup cannot stretch the wait
    // past the deadline.
    while (!lookup->done) {
        int64_t left = deadline_ns - monotonic_ns();
        if (left <= 0) break;
        lookup->done_signal.wait_for(guard, std::chrono::nanoseconds(left));
    }
    if (!lookup->done) return failed_with(host + " does not resolve within 5 s");
    if (lookup->result != 0)
        return failed_with("cannot resolve " + host + ": " +
                           lookup_failure_text(lookup->result, lookup->system_error));
    return ResultWith<std::shared_ptr<NameLookup>>(lookup);
}
