/*
 * Turns the command line into ToolOptions with getopt_long. parse_options builds a long-option
 * table on each call, placing the board options from board_option_names() between the line options
 * and the tool's own. It then hands each code getopt returns to take_option, which sets a flag,
 * parses a bounded number, or forwards board and fault options to their own parsers. The first
 * failure stops the loop and is returned as it is. print_help fills the usage text's defaults from
 * a default TargetSettings, and print_usage_error reports a message when there is one.
 */
#include "emulator/tool/tool_options.h"

#include <cstdio>
#include <getopt.h>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

// printf format: the defaults come from TargetSettings.
const char* const USAGE = R"(Usage: flashwire-target [OPTION]...
Runs an emulated bootloader for flashwire. Without --device it opens a new
pseudo-terminal and prints its path as FLASHWIRE_COM1=PATH on the first line;
run flashwire with that variable set (and /C1, the default). One line is logged
for each command served, and at the end the bytes that crossed the line each
way. The session ends after the closing sequence, when the host closes its
side of the pseudo-terminal, or on SIGINT or SIGTERM.

Line:
  -d, --device=PATH        serve this serial device instead of a new pseudo-terminal
  -b, --baud=RATE          line rate in bit/s (default 115200); each byte takes
                           10 bit times each way
      --one-wire           echo every byte heard before answering, as a line on
                           which transmit and receive share one wire does
      --unpaced            no line model: bytes take no line time and replies
                           go out at once (to measure the host alone)
Target:
      --signature=HEX      24-bit target signature (default %06X)
      --boot-version=X.Y   bootloader version, two hexadecimal parts (default %X.%X)
      --buffer-size=N      bytes per program block, 1 to 65536 (default %u)
      --flash-size=N       available flash in bytes, reported as given, at most
                           16777215 (default %u)
      --init=TEXT          init string that wakes the bootloader (default %s);
                           \ooo stands for the byte with the octal value ooo
      --no-crc             do not offer the CRC check
      --no-verify          do not offer verify
      --write-time=US      flash write time per block in microseconds (default %lld)
      --flash-in=FILE      load the flash from this binary file first (the rest
                           stays erased, 0xFF)
      --flash-out=FILE     write the whole flash to this binary file at the end
Faults, for tests (data stream bytes are counted from 1 over all program and
verify streams, escape pairs and the closing A5 80 included):
      --drop-byte=N        lose the N-th data stream byte
      --corrupt-byte=N     receive the N-th data stream byte with its lowest bit flipped
      --silent-after=N     answer nothing more once N program blocks were acknowledged
      --bad-ack=N          answer program block N with 0xAA instead of 0xA9
      --reset-at=N         restart on the N-th host byte of the session (all bytes
                           counted from 1; that byte is lost): back to waiting for
                           the init string, the flash kept
Other:
      --spin               look at the line without ever sleeping, as a
                           microcontroller polls its UART: the process is then
                           never late waking up for a byte or a reply (uses a
                           whole CPU; for benchmarks)
      --timing             log where the host's line stood idle (see the end of
                           the session)
  -q, --quiet              log nothing after the first line
  -h, --help               show this help and exit

The target options and --one-wire also set up flashwire's built-in emulated
target (/D), given in the environment variable FLASHWIRE_TARGET (split into
words at white space, without quoting), for example:
  FLASHWIRE_TARGET="--one-wire --flash-out flash.bin" flashwire /D /Pfw.hex

Exit status: 0 when the session ended, 1 on an error with the device (also
when it vanishes) or with a file, 2 on a wrong command line.
)";

// Any text parse_option_number rejects becomes a failure whose message names both the text and the
// option, e.g. "invalid value 'x' for --baud".
ResultWith<uint32_t> parse_number(const char* option, const char* text, int base, uint64_t low,
                                  uint64_t high) {
    std::optional<uint32_t> value = parse_option_number(text, base, low, high);
    if (!value) return failed_with(std::string("invalid value '") + text + "' for --" + option);
    return ResultWith<uint32_t>(*value);
}

// Codes for long options without a short letter start at 256, above any character getopt returns
// for a short option, so they cannot clash with 'd', 'b', 'q' or 'h'.
enum {
    OPT_UNPACED = 256,
    OPT_DROP_BYTE,
    OPT_CORRUPT_BYTE,
    OPT_SILENT_AFTER,
    OPT_BAD_ACK,
    OPT_RESET_AT,
    OPT_TIMING,
    OPT_SPIN,
    // Board option i (of board_option_names()) has the code OPT_BOARD + i.
    // Each needs a code of its own: getopt takes an abbreviation that fits
    // several options of one code as the first of them.
    OPT_BOARD = 512,
};

// Board entries get OPT_BOARD plus their index, so the third board option has code 514; the
// closing all-null entry marks the end of the table for getopt_long.
std::vector<option> long_options() {
    std::vector<option> table = {
        {"device", required_argument, nullptr, 'd'},
        {"baud", required_argument, nullptr, 'b'},
    };
    std::span<const BoardOptionName> board = board_option_names();
    for (size_t i = 0; i < board.size(); ++i) {
        table.push_back({board[i].name, board[i].takes_value ? required_argument : no_argument,
                         nullptr, OPT_BOARD + static_cast<int>(i)});
    }
    table.insert(table.end(), {
                                  {"unpaced", no_argument, nullptr, OPT_UNPACED},
                                  {"drop-byte", required_argument, nullptr, OPT_DROP_BYTE},
                                  {"corrupt-byte", required_argument, nullptr, OPT_CORRUPT_BYTE},
                                  {"silent-after", required_argument, nullptr, OPT_SILENT_AFTER},
                                  {"bad-ack", required_argument, nullptr, OPT_BAD_ACK},
                                  {"reset-at", required_argument, nullptr, OPT_RESET_AT},
                                  {"timing", no_argument, nullptr, OPT_TIMING},
                                  {"spin", no_argument, nullptr, OPT_SPIN},
                                  {"quiet", no_argument, nullptr, 'q'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0},
                              });
    return table;
}

Result<OptionsRead> unusable(std::string message) {
    return {OptionsRead::unusable, std::move(message)};
}

Result<OptionsRead> parse_board_option(int code, const char* value, BoardOptions& board) {
    // Inverts the code given in long_options: code 514 picks board_option_names()[2]. A board
    // option without a value gets an empty string instead of null.
    const BoardOptionName& name = board_option_names()[static_cast<size_t>(code - OPT_BOARD)];
    BoardOptionsResult result = apply_board_option(board, name.name, value ? value : "");
    if (!result.ok()) return unusable(result.message);
    return {};
}

// Parses a decimal value within low..high into any field a uint32_t converts to; with the default
// high of UINT32_MAX, a fault count takes any 32-bit value at or above its minimum.
template <class Field>
Result<OptionsRead> set_number(Field& field, const char* option, const char* value, uint64_t low,
                               uint64_t high = UINT32_MAX) {
    ResultWith<uint32_t> number = parse_number(option, value, 10, low, high);
    if (!number.ok()) return unusable(number.message);
    field = number.value;
    return {};
}

// Only --silent-after accepts 0; the other faults count from 1. The trailing unusable is reached
// only for a code not listed here, and take_option sends only these five.
Result<OptionsRead> parse_fault(int code, const char* value, TargetSettings& s) {
    switch (code) {
    case OPT_DROP_BYTE:
        return set_number(s.drop_stream_byte, "drop-byte", value, 1);
    case OPT_CORRUPT_BYTE:
        return set_number(s.corrupt_stream_byte, "corrupt-byte", value, 1);
    case OPT_SILENT_AFTER:
        return set_number(s.mute_after_blocks, "silent-after", value, 0);
    case OPT_BAD_ACK:
        return set_number(s.bad_reply_block, "bad-ack", value, 1);
    case OPT_RESET_AT:
        return set_number(s.reset_at_host_byte, "reset-at", value, 1);
    }
    return unusable({});
}

// One option that getopt has found (code), with its value.
Result<OptionsRead> take_option(int code, const char* value, ToolOptions& options) {
    // This is checked before the switch because board codes form an open range from 512 that no
    // case label could cover.
    if (code >= OPT_BOARD) return parse_board_option(code, value, options.board);
    switch (code) {
    case 'd':
        options.device = value;
        return {};
    case 'b':
        // The baud rate is taken in decimal, from 2 to 4 000 000 bit/s.
        return set_number(options.baud_rate, "baud", value, 2, 4'000'000);
    case OPT_UNPACED:
        options.unpaced = true;
        return {};
    case OPT_SPIN:
        options.spin = true;
        return {};
    case OPT_TIMING:
        options.timing = true;
        return {};
    case 'q':
        options.quiet = true;
        return {};
    case 'h':
        // Help stops the reading at once: options after --help are not looked at, not even wrong
        // ones.
        return {OptionsRead::help, {}};
    case OPT_DROP_BYTE:
    case OPT_CORRUPT_BYTE:
    case OPT_SILENT_AFTER:
    case OPT_BAD_ACK:
    case OPT_RESET_AT:
        return parse_fault(code, value, options.board.settings);
    default:
        // getopt_long returns '?' for an unknown option or a missing value and has already printed
        // its own message, so an empty message keeps print_usage_error from printing a second one.
        return unusable({}); // getopt has said what is wrong
    }
}

} // namespace

ParsedOptions parse_options(int argc, char** argv) {
    const std::vector<option> table = long_options();
    ToolOptions options;
    int c;
    // optarg is null for options without a value; the colons in the short string mark -d and -b as
    // taking one.
    while ((c = getopt_long(argc, argv, "d:b:qh", table.data(), nullptr)) != -1) {
        Result<OptionsRead> taken = take_option(c, optarg, options);
        if (!taken.ok()) return taken;
    }
    // Once getopt_long is done, the words from optind on are not options; only the first of them
    // is reported.
    if (optind < argc) return unusable(std::string("unexpected argument '") + argv[optind] + "'");
    return ParsedOptions(options);
}

void print_help() {
    // A default-constructed TargetSettings supplies the defaults in the order of USAGE's
    // conversions. The version splits into its high and low byte for X.Y, e.g. 0x0102 prints as
    // 1.2, and the write time goes from nanoseconds to microseconds.
    const TargetSettings d;
    std::printf(USAGE, d.signature, d.version >> 8, d.version & 0xFF, d.buffer_size, d.flash_size,
                d.init_string.c_str(), static_cast<long long>(d.block_write_ns / 1000));
}

void print_usage_error(const std::string& message) {
    // An empty message means getopt has already reported the fault, so only the hint line is
    // printed.
    if (!message.empty()) std::fprintf(stderr, "flashwire-target: %s\n", message.c_str());
    std::fprintf(stderr, "Try 'flashwire-target --help' for more information.\n");
}
