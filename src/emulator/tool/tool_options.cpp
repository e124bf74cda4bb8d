#include "emulator/tool/tool_options.h"

#include "base/exit_code.h"

#include <cstdio>
#include <cstdlib>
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

[[noreturn]] void usage_error(const char* format, const char* value) {
    std::fprintf(stderr, "flashwire-target: ");
    std::fprintf(stderr, format, value);
    std::fprintf(stderr, "\nTry 'flashwire-target --help' for more information.\n");
    std::exit(exit_status(ExitCode::usage));
}

uint32_t parse_number(const char* option, const char* text, int base, uint64_t low, uint64_t high) {
    std::optional<uint32_t> value = parse_option_number(text, base, low, high);
    if (!value) {
        std::string what = std::string("invalid value '") + text + "' for --" + option;
        usage_error("%s", what.c_str());
    }
    return *value;
}

[[noreturn]] void print_help() {
    const TargetSettings d;
    std::printf(USAGE, d.signature, d.version >> 8, d.version & 0xFF, d.buffer_size, d.flash_size,
                d.init_string.c_str(), static_cast<long long>(d.block_write_ns / 1000));
    std::exit(exit_status(ExitCode::complete));
}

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

void parse_board_option(int code, const char* value, BoardOptions& board) {
    const BoardOptionName& name = board_option_names()[static_cast<size_t>(code - OPT_BOARD)];
    BoardOptionsResult result = apply_board_option(board, name.name, value ? value : "");
    if (!result.ok()) usage_error("%s", result.message.c_str());
}

void parse_fault(int code, const char* value, TargetSettings& s) {
    switch (code) {
    case OPT_DROP_BYTE:
        s.drop_stream_byte = parse_number("drop-byte", value, 10, 1, UINT32_MAX);
        break;
    case OPT_CORRUPT_BYTE:
        s.corrupt_stream_byte = parse_number("corrupt-byte", value, 10, 1, UINT32_MAX);
        break;
    case OPT_SILENT_AFTER:
        s.mute_after_blocks = parse_number("silent-after", value, 10, 0, UINT32_MAX);
        break;
    case OPT_BAD_ACK:
        s.bad_reply_block = parse_number("bad-ack", value, 10, 1, UINT32_MAX);
        break;
    case OPT_RESET_AT:
        s.reset_at_host_byte = parse_number("reset-at", value, 10, 1, UINT32_MAX);
        break;
    }
}

} // namespace

ToolOptions parse_options(int argc, char** argv) {
    const std::vector<option> table = long_options();
    ToolOptions options;
    int c;
    while ((c = getopt_long(argc, argv, "d:b:qh", table.data(), nullptr)) != -1) {
        if (c >= OPT_BOARD) {
            parse_board_option(c, optarg, options.board);
            continue;
        }
        switch (c) {
        case 'd':
            options.device = optarg;
            break;
        case 'b':
            options.baud_rate = parse_number("baud", optarg, 10, 2, 4'000'000);
            break;
        case OPT_UNPACED:
            options.unpaced = true;
            break;
        case OPT_DROP_BYTE:
        case OPT_CORRUPT_BYTE:
        case OPT_SILENT_AFTER:
        case OPT_BAD_ACK:
        case OPT_RESET_AT:
            parse_fault(c, optarg, options.board.settings);
            break;
        case OPT_SPIN:
            options.spin = true;
            break;
        case OPT_TIMING:
            options.timing = true;
            break;
        case 'q':
            options.quiet = true;
            break;
        case 'h':
            print_help();
        default:
            std::fprintf(stderr, "Try 'flashwire-target --help' for more information.\n");
            std::exit(exit_status(ExitCode::usage));
        }
    }
    if (optind < argc) usage_error("unexpected argument '%s'", argv[optind]);
    return options;
}
