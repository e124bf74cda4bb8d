#include "control/emulated_board.h"

namespace {

constexpr const char* VARIABLE = "FLASHWIRE_TARGET";

Result<> fault(const std::string& message) {
    return failed_with(std::string(VARIABLE) + ": " + message);
}

} // namespace

Result<> prepare_emulated_board(const char* text, EmulatedBoard& board) {
    BoardOptions options;
    if (text != nullptr) {
        BoardOptionsResult parsed = parse_board_options(split_option_words(text), options);
        if (!parsed.ok()) return fault(parsed.message);
    }
    board.settings = options.settings;
    board.flash.assign(options.settings.flash_size, 0xFF);
    if (!options.flash_in.empty()) {
        FlashFileResult loaded = load_flash_image(options.flash_in, board.flash);
        if (!loaded.ok()) return fault(loaded.message);
        board.flash_given = true;
    }
    board.flash_out = options.flash_out;
    // Written once now, so that a file that cannot be written is told before
    // anything is sent, not after the run.
    if (!board.flash_out.empty()) {
        FlashFileResult saved = save_flash_image(board.flash_out, board.flash);
        if (!saved.ok()) return fault(saved.message);
    }
    return {};
}
