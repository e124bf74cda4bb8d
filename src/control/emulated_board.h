// The board that /D emulates: the emulated target's defaults, or the settings
// that FLASHWIRE_TARGET gives in flashwire-target's own long options, so that
// a user can rehearse a run against a board like theirs.
#pragma once

#include "base/result.h"
#include "emulator/target_options.h"

#include <string>
#include <vector>

struct EmulatedBoard {
    TargetSettings settings;
    bool flash_given = false;   // --flash-in: the flash starts with this image
    std::vector<uint8_t> flash; // flash_size bytes
    std::string flash_out;      // --flash-out: the flash is written there at the end
};

// Reads FLASHWIRE_TARGET's text (null or empty: the defaults) and the flash
// image it names. Fails with the line to show.
Result<> prepare_emulated_board(const char* text, EmulatedBoard& board);
