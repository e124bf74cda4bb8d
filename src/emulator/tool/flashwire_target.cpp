// flashwire-target: the emulated bootloader as a program of its own, on a new
// pseudo-terminal or on a serial device, so that flashwire can be tried and
// tested against a whole target over a real tty.
#include "base/exit_code.h"
#include "emulator/emulated_target.h"
#include "emulator/target_options.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// After the closing sequence the host still restores its device; the pty
// stays until it has closed its side, or this long.
constexpr int64_t LINGER_NS = 1'000'000'000;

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

struct ToolOptions {
    BoardOptions board;
    std::string device;
    uint32_t baud_rate = 115200;
    bool unpaced = false;
    bool quiet = false;
    bool timing = false;
    bool spin = false;
};

volatile sig_atomic_t stop_signal = 0;

void on_stop_signal(int signal) {
    stop_signal = signal;
}

int64_t now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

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

void report_error(const std::string& what) {
    std::fprintf(stderr, "flashwire-target: %s\n", what.c_str());
}

[[noreturn]] void fail(const std::string& what) {
    report_error(what);
    std::exit(exit_status(ExitCode::failed));
}

std::string os_reason(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

speed_t speed_constant(uint32_t rate) {
    struct Speed {
        uint32_t rate;
        speed_t constant;
    };
    static const Speed speeds[] = {
        {50, B50},         {75, B75},         {110, B110},         {134, B134},
        {150, B150},       {200, B200},       {300, B300},         {600, B600},
        {1200, B1200},     {1800, B1800},     {2400, B2400},       {4800, B4800},
        {9600, B9600},     {19200, B19200},   {38400, B38400},     {57600, B57600},
        {115200, B115200}, {230400, B230400}, {460800, B460800},   {500000, B500000},
        {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {2000000, B2000000},
    };
    for (const Speed& s : speeds)
        if (s.rate == rate) return s.constant;
    return B0;
}

// Raw 8N1 without flow control. On a pseudo-terminal the rate is only
// recorded; the line model paces the bytes.
bool make_raw(int fd, uint32_t rate, bool rate_required) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return false;
    cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | CRTSCTS | PARENB);
    tio.c_cflag |= CLOCAL | CREAD | CS8;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    speed_t speed = speed_constant(rate);
    if (speed != B0)
        cfsetspeed(&tio, speed);
    else if (rate_required) {
        errno = EINVAL;
        return false;
    }
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

struct Line {
    int fd = -1;
    int held_slave = -1; // our own hold on the pty until the host has spoken
    std::string path;
    bool pty = false;
};

Line open_pty(uint32_t rate) {
    Line line;
    line.pty = true;
    line.fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (line.fd < 0) fail(os_reason("cannot open a new pseudo-terminal"));
    if (grantpt(line.fd) != 0 || unlockpt(line.fd) != 0)
        fail(os_reason("cannot unlock the new pseudo-terminal"));
    char name[128];
    if (ptsname_r(line.fd, name, sizeof name) != 0)
        fail(os_reason("cannot name the new pseudo-terminal"));
    line.path = name;
    // Holding the other side open keeps the master from reporting a hang-up
    // before the host has opened it.
    line.held_slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (line.held_slave < 0) fail(os_reason("cannot open " + line.path));
    if (!make_raw(line.held_slave, rate, false)) fail(os_reason("cannot set up " + line.path));
    fcntl(line.fd, F_SETFL, fcntl(line.fd, F_GETFL) | O_NONBLOCK);
    return line;
}

Line open_device(const std::string& path, uint32_t rate) {
    Line line;
    line.path = path;
    line.fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (line.fd < 0) fail(os_reason("cannot open " + path));
    if (!make_raw(line.fd, rate, true))
        fail(os_reason("cannot set " + path + " to raw 8N1 at " + std::to_string(rate) + " bit/s"));
    tcflush(line.fd, TCIOFLUSH);
    return line;
}

// Where the host's line stood idle. A turn is a pause while the host had a
// reply of ours to act on (its turnaround after an acknowledgement, say); a
// starve is a pause while it had nothing to wait for. Late replies are ours:
// handed over after the line model said they had arrived.
struct Pauses {
    std::vector<int64_t> ns;

    void add(int64_t pause_ns) { ns.push_back(pause_ns); }

    // count/sum/median/longest/sum of those over 1 ms, the times in ms.
    std::string summary() const {
        std::vector<int64_t> sorted = ns;
        std::sort(sorted.begin(), sorted.end());
        int64_t sum = 0;
        int64_t long_sum = 0;
        for (int64_t p : sorted) {
            sum += p;
            if (p > 1'000'000) long_sum += p;
        }
        auto ms = [](int64_t t) { return static_cast<double>(t) / 1e6; };
        char text[128];
        std::snprintf(text, sizeof text, "%zu/%.3f/%.3f/%.3f/%.3f", sorted.size(), ms(sum),
                      ms(sorted.empty() ? 0 : sorted[sorted.size() / 2]),
                      ms(sorted.empty() ? 0 : sorted.back()), ms(long_sum));
        return text;
    }
};

struct Timing {
    int64_t first_host_byte_ns = -1; // CLOCK_MONOTONIC
    Pauses turn;
    Pauses starve;
    Pauses late;
};

struct Session {
    ToolOptions options;
    EmulatedTarget target;
    Wire wire;
    Line line;
    int64_t start_ns = 0;
    // What crossed the line, for the closing log line.
    uint64_t host_bytes = 0;
    uint64_t target_bytes = 0; // the target's own, echoes not included
    uint64_t echo_bytes = 0;
    Timing timing;
};

void log_line(const Session& session, const std::string& text) {
    if (session.options.quiet) return;
    double seconds = static_cast<double>(now_ns() - session.start_ns) / 1e9;
    std::printf("[%9.3f] %s\n", seconds, text.c_str());
    std::fflush(stdout);
}

void print_target_log(Session& session) {
    for (const std::string& text : session.target.log)
        log_line(session, text);
    session.target.log.clear();
}

// Writes everything in full; false when the other side has gone.
bool write_all(int fd, const uint8_t* bytes, size_t count) {
    while (count > 0) {
        ssize_t n = write(fd, bytes, count);
        if (n > 0) {
            bytes += n;
            count -= static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd out{fd, POLLOUT, 0};
            poll(&out, 1, 100);
            if (stop_signal) return false;
        } else {
            return false;
        }
    }
    return true;
}

// Hands over the replies that have reached the host by now (all of them when
// everything is to go).
bool send_due(Session& session, bool everything) {
    uint8_t out[512];
    size_t count = 0;
    int64_t now = now_ns();
    while (wire_next_arrival(session.wire) >= 0 &&
           (everything || wire_host_has_byte(session.wire, now))) {
        // Echoes go with the host's own bytes; the host waits on our replies.
        if (!everything && !wire_next_is_echo(session.wire))
            session.timing.late.add(now - wire_next_arrival(session.wire));
        out[count++] = wire_take(session.wire);
        if (count == sizeof out) {
            if (!write_all(session.line.fd, out, count)) return false;
            count = 0;
        }
    }
    return count == 0 || write_all(session.line.fd, out, count);
}

void receive(Session& session, const uint8_t* bytes, size_t count) {
    int64_t now = now_ns();
    Timing& timing = session.timing;
    // A pty hands a byte over the moment the host writes it, where a UART
    // would only start to send it then: read now, it started on the wire by
    // now at the latest, and it has arrived a byte time later. (Taking now
    // as its arrival would let the host's reply to one of ours start on the
    // wire before ours had arrived.) A burst goes on at line speed.
    int64_t free = session.wire.host_wire_free_ns;
    if (timing.first_host_byte_ns < 0) {
        timing.first_host_byte_ns = now;
    } else if (now > free) {
        int64_t reply = session.wire.target_wire_free_ns;
        if (reply > free)
            timing.turn.add(now - std::min(reply, now));
        else
            timing.starve.add(now - free);
    }
    std::vector<TargetReply> replies;
    for (size_t i = 0; i < count; ++i) {
        int64_t arrived = wire_host_byte(session.wire, now);
        replies.clear();
        target_receive(session.target, bytes[i], arrived, replies);
        wire_target_replies(session.wire, replies);
        for (const TargetReply& r : replies)
            ++(r.echo ? session.echo_bytes : session.target_bytes);
    }
    session.host_bytes += count;
    print_target_log(session);
}

// How long to wait for the host: until the next reply reaches it, or the
// limit. Nanoseconds, not milliseconds: a reply handed over up to a
// millisecond late after every block would slow a fast line by a tenth.
// Gives nullptr for no bound.
const timespec* poll_timeout(const Session& session, int64_t limit_ns, timespec& wait) {
    int64_t next = wire_next_arrival(session.wire);
    if (limit_ns >= 0 && (next < 0 || limit_ns < next)) next = limit_ns;
    if (next < 0) return nullptr;
    int64_t left = std::max<int64_t>(next - now_ns(), 0);
    wait.tv_sec = static_cast<time_t>(left / 1'000'000'000);
    wait.tv_nsec = static_cast<long>(left % 1'000'000'000);
    return &wait;
}

enum class Ending { closing_sequence, host_closed, signal, line_lost };

// After the closing sequence a closed line is the host restoring its device
// and going; before it, the host has left or the device has gone.
Ending line_closed(const Session& session, bool lingering) {
    if (lingering) return Ending::closing_sequence;
    return session.line.pty ? Ending::host_closed : Ending::line_lost;
}

// Waits for the host's bytes, or until the next reply is due or the limit,
// and takes in what has come (only to drop it while lingering). Gives an
// ending when the line has closed.
std::optional<Ending> take_host_bytes(Session& session, int64_t linger_until) {
    pollfd in{session.line.fd, POLLIN, 0};
    timespec wait{};
    const timespec* timeout = session.options.spin ? &wait // zero: look and go on
                                                   : poll_timeout(session, linger_until, wait);
    int ready = ppoll(&in, 1, timeout, nullptr);
    if (ready < 0 && errno != EINTR) fail(os_reason("cannot wait on " + session.line.path));
    if (ready <= 0) return std::nullopt;
    bool lingering = linger_until >= 0;
    if (in.revents & POLLIN) {
        uint8_t buffer[512];
        ssize_t n = read(session.line.fd, buffer, sizeof buffer);
        if (n > 0) {
            if (session.line.held_slave >= 0) {
                close(session.line.held_slave);
                session.line.held_slave = -1;
            }
            if (!lingering) receive(session, buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno == EIO) {
            return line_closed(session, lingering);
        } else if (errno != EAGAIN && errno != EINTR) {
            fail(os_reason("cannot read " + session.line.path));
        }
    } else if (in.revents & (POLLHUP | POLLERR)) {
        return line_closed(session, lingering);
    }
    return std::nullopt;
}

// Serves the host until the session ends.
Ending serve(Session& session) {
    int64_t linger_until = -1;
    while (true) {
        if (stop_signal) return Ending::signal;
        if (linger_until >= 0 && now_ns() >= linger_until) return Ending::closing_sequence;
        if (std::optional<Ending> ending = take_host_bytes(session, linger_until)) return *ending;
        if (!send_due(session, target_exited(session.target)))
            return session.line.pty ? Ending::host_closed : Ending::line_lost;
        if (target_exited(session.target) && linger_until < 0) {
            if (!session.line.pty) return Ending::closing_sequence;
            linger_until = now_ns() + LINGER_NS;
        }
    }
}

void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

void set_up_target(Session& session) {
    const ToolOptions& options = session.options;
    target_reset(session.target, options.board.settings);
    wire_set_rate(session.wire, options.baud_rate);
    if (options.unpaced) session.wire.byte_ns = 0;
    if (!options.board.flash_in.empty()) {
        FlashFileResult loaded = load_flash_image(options.board.flash_in, session.target.flash);
        if (!loaded.ok()) fail(loaded.message);
    }
}

void announce(const Session& session) {
    if (session.line.pty)
        std::printf("FLASHWIRE_COM1=%s\n", session.line.path.c_str());
    else
        std::printf("serving %s\n", session.line.path.c_str());
    std::fflush(stdout);

    const ToolOptions& options = session.options;
    log_line(session, std::string("waiting for the init string at ") +
                          (options.unpaced ? std::string("full speed (no line model)")
                                           : std::to_string(options.baud_rate) + " bit/s") +
                          (session.target.settings.one_wire ? ", one-wire line" : ""));
}

const char* ending_reason(Ending ending) {
    switch (ending) {
    case Ending::closing_sequence:
        return "closing sequence";
    case Ending::host_closed:
        return "the host closed the line";
    case Ending::signal:
        return stop_signal == SIGINT ? "interrupted" : "terminated";
    case Ending::line_lost:
        return "the device has gone";
    }
    return "";
}

void log_timing(const Session& session) {
    const Timing& t = session.timing;
    char text[96];
    std::snprintf(text, sizeof text, "timing: first %lld last-reply %lld",
                  static_cast<long long>(t.first_host_byte_ns),
                  static_cast<long long>(session.wire.target_wire_free_ns));
    log_line(session, text + (" turn " + t.turn.summary()) + " starve " + t.starve.summary() +
                          " late " + t.late.summary() +
                          " (count/sum/median/longest/sum of those over 1 ms, in ms)");
}

void log_session_end(const Session& session, Ending ending) {
    char counts[160];
    std::snprintf(counts, sizeof counts,
                  "line: %llu bytes from the host, %llu bytes to the host, %llu echoes",
                  static_cast<unsigned long long>(session.host_bytes),
                  static_cast<unsigned long long>(session.target_bytes),
                  static_cast<unsigned long long>(session.echo_bytes));
    log_line(session, counts);
    if (session.options.timing) log_timing(session);
    log_line(session, std::string("session ended: ") + ending_reason(ending));
}

} // namespace

int main(int argc, char** argv) {
    Session session;
    session.options = parse_options(argc, argv);
    const ToolOptions& options = session.options;
    // The line model hands each reply over when it is due; the default timer
    // slack of 50 us would make every one of them late by that much.
    prctl(PR_SET_TIMERSLACK, 1UL);
    set_up_target(session);
    install_stop_handlers();

    session.line = options.device.empty() ? open_pty(options.baud_rate)
                                          : open_device(options.device, options.baud_rate);
    session.start_ns = now_ns();
    announce(session);

    Ending ending = serve(session);
    print_target_log(session);
    log_session_end(session, ending);

    ExitCode code = ending == Ending::line_lost ? ExitCode::failed : ExitCode::complete;
    if (!options.board.flash_out.empty()) {
        FlashFileResult saved = save_flash_image(options.board.flash_out, session.target.flash);
        if (!saved.ok()) {
            report_error(saved.message);
            code = ExitCode::failed;
        }
    }
    if (session.line.held_slave >= 0) close(session.line.held_slave);
    close(session.line.fd);
    return exit_status(code);
}
