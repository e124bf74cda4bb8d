// One session of the fault matrix: flashwire programs and verifies an image
// on flashwire-target through a relay between two pseudo-terminals, which
// passes the bytes on and injects one fault at its position of the byte
// stream; the target restarts itself for a reset.
#pragma once

#include "support/files.h"

#include <cstdint>
#include <filesystem>
#include <string>

enum Kind {
    NONE,
    DROP_HOST,
    CORRUPT_HOST,
    DUPLICATE_HOST,
    CORRUPT_REPLY,
    DUPLICATE_REPLY,
    SILENCE,
    RESET,
    KILL,
    KINDS,
};

inline constexpr const char* KIND_NAMES[KINDS] = {
    "none",
    "dropped host byte",
    "corrupted host byte",
    "duplicated host byte",
    "corrupted reply byte",
    "duplicated reply byte",
    "target falls silent",
    "target resets",
    "target killed",
};

struct Fault {
    Kind kind = NONE;
    // From 1: the host or reply byte of the session; for silence and the
    // target's end, the host byte counted from the connection, since the
    // number of init passes before it varies from run to run.
    uint32_t position = 0;
};

struct Outcome {
    int exit_code = -1; // -1: killed at its time bound
    double seconds = 0;
    bool flash_known = false;
    bool flash_matches = false;
    uint32_t host_bytes = 0;
    uint32_t reply_bytes = 0;
    uint32_t connected_at = 0; // host bytes passed on when RPL_CONNECTED came
    std::string final_message;
};

// The session of the fault in dir, with the image's HEX file; the host is
// killed past the bound.
Outcome run_session(const Fault& fault, const std::filesystem::path& dir,
                    const std::filesystem::path& hex, const support::Bytes& image,
                    double bound_seconds);
