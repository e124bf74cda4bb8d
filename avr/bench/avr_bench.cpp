// avr-bench: runs an AVR bootloader in simavr and connects the chip's USART0
// to a new pseudo-terminal, so that a host program can talk to it as it would
// to a board on a serial port.
//
// simavr leaves out three things that would hide faults in a host program, and
// this bench adds them:
// - The USART holds at most two received bytes plus one in its shift register;
//   a byte that completes while all three places are taken is an overrun. The
//   simulator's own input is a 64-byte queue with flow control, which never
//   loses a byte, so the bench feeds the receiver itself, one byte per frame
//   time of the host's line rate, and counts the overruns.
// - Page erase and page write take about 4 ms each on the chip and no time in
//   the simulator. The bench keeps SPMEN set for that long after each one.
// - Simulated time runs as fast as the machine allows. The bench holds it to
//   real time, so that the host's time-outs mean what they mean on a board.
// A pty has no baud rate, so the bench also compares the rate that the host
// set on its side with the rate that the firmware programmed: a mismatch
// garbles the byte, as a real receiver would, and is counted.
#include "avr_options.h"
#include "host_line.h"
#include "support/pty.h"

#include <avr_flash.h>
#include <avr_uart.h>
#include <sim_avr.h>
#include <sim_elf.h>
#include <sim_io.h>
#include <sim_irq.h>
#include <sim_regbit.h>
#include <sim_time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// A receiver samples each bit in its middle, so a rate error of a few percent
// still reads correctly; 16 MHz parts run 115200 baud at 2.1 % off.
constexpr double RATE_TOLERANCE = 0.03;
constexpr uint32_t SERVICE_INTERVAL_US = 100;
constexpr int64_t AHEAD_LIMIT_NS = 500'000;
constexpr int64_t BEHIND_LIMIT_NS = 20'000'000;

struct Bench {
    avr_t* avr = nullptr;
    avr_uart_t* uart = nullptr;
    avr_irq_t* uart_in = nullptr;
    uint32_t boot_start = 0;

    std::unique_ptr<support::PtyPair> pty;
    int master = -1; // the pty's sides
    int slave = -1;
    std::string slave_path;

    // Host bytes read from the pty whose frames have not yet ended on the line.
    std::deque<uint8_t> line;
    bool frame_running = false;
    int shift_register = -1;
    bool shift_poll_running = false;
    HostLine host;
    uint32_t receiver_baud = 0; // as the firmware had set it when the last byte came
    std::vector<uint8_t> to_host;

    avr_io_addr_t spm_register = 0;
    uint8_t spm_enable = 0;
    uint8_t spm_erase = 0;
    uint8_t spm_write = 0;
    avr_io_write_t chained_spm_write = nullptr;
    void* chained_spm_write_param = nullptr;
    avr_io_read_t chained_spm_read = nullptr;
    void* chained_spm_read_param = nullptr;
    avr_cycle_count_t spm_busy_cycles = 0;
    avr_cycle_count_t spm_busy_until = 0;

    uint64_t bytes_in = 0;
    uint64_t bytes_out = 0;
    uint64_t overruns = 0;
    uint64_t framing_errors = 0;
    uint64_t lost_receiver_off = 0;
    uint64_t lost_power_off = 0;
    uint64_t page_erases = 0;
    uint64_t page_writes = 0;
    int64_t lag_ns = 0;
};

Bench bench;
volatile sig_atomic_t stop_signal = 0;

void on_stop_signal(int sig) {
    stop_signal = sig;
}

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void log_to_stderr(avr_t*, const int level, const char* format, va_list ap) {
    if (level > LOG_WARNING || level == LOG_OUTPUT) return;
    std::fputs("avr-bench: simavr: ", stderr);
    std::vfprintf(stderr, format, ap);
}

avr_io_t* find_io(const char* kind, char uart_name) {
    for (avr_io_t* io = bench.avr->io_port; io; io = io->next) {
        if (std::strcmp(io->kind, kind) != 0) continue;
        if (uart_name == 0 || reinterpret_cast<avr_uart_t*>(io)->name == uart_name) return io;
    }
    return nullptr;
}

uint8_t regbit_mask(avr_regbit_t rb) {
    return static_cast<uint8_t>(rb.mask << rb.bit);
}

uint32_t firmware_baud() {
    avr_t* avr = bench.avr;
    uint32_t ubrr = avr_regbit_get(avr, bench.uart->ubrrl) |
                    static_cast<uint32_t>(avr_regbit_get(avr, bench.uart->ubrrh)) << 8;
    uint32_t divisor = avr_regbit_get(avr, bench.uart->u2x) ? 8 : 16;
    return avr->frequency / (divisor * (ubrr + 1));
}

uint32_t line_baud() {
    return bench.host.baud ? bench.host.baud : firmware_baud();
}

avr_cycle_count_t frame_cycles() {
    uint64_t cycles = static_cast<uint64_t>(bench.avr->frequency) * bench.host.bits_per_byte /
                      std::max<uint32_t>(line_baud(), 1);
    return std::max<uint64_t>(cycles, 1);
}

uint32_t receiver_queue_length() {
    const uart_fifo_t& fifo = bench.uart->input;
    return static_cast<uint32_t>(fifo.write - fifo.read) & (uart_fifo_fifo_size - 1);
}

bool host_matches_receiver() {
    if (!bench.host.baud) return true;
    double ratio = static_cast<double>(bench.host.baud) / firmware_baud();
    return bench.host.eight_data_bits && !bench.host.parity && ratio > 1 - RATE_TOLERANCE &&
           ratio < 1 + RATE_TOLERANCE;
}

avr_cycle_count_t poll_shift_register(avr_t*, avr_cycle_count_t when, void*);

void start_shift_poll() {
    if (bench.shift_poll_running) return;
    bench.shift_poll_running = true;
    avr_cycle_timer_register(bench.avr, frame_cycles() / 8 + 1, poll_shift_register, nullptr);
}

void move_shift_register() {
    if (bench.shift_register >= 0 && receiver_queue_length() < 2) {
        avr_raise_irq(bench.uart_in, static_cast<uint32_t>(bench.shift_register));
        bench.shift_register = -1;
    }
}

avr_cycle_count_t poll_shift_register(avr_t*, avr_cycle_count_t when, void*) {
    move_shift_register();
    if (bench.shift_register < 0) {
        bench.shift_poll_running = false;
        return 0;
    }
    return when + frame_cycles() / 8 + 1;
}

void frame_ended(uint8_t byte) {
    avr_t* avr = bench.avr;
    if (!avr_regbit_get(avr, bench.uart->rxen)) {
        ++bench.lost_receiver_off;
        return;
    }
    bench.receiver_baud = firmware_baud();
    if (!host_matches_receiver()) {
        ++bench.framing_errors;
        byte = static_cast<uint8_t>(~byte);
    }
    move_shift_register();
    if (receiver_queue_length() < 2) {
        avr_raise_irq(bench.uart_in, byte);
        return;
    }
    // The receive buffer is full: the byte stays in the shift register until
    // there is room, and a byte already waiting there is overwritten.
    if (bench.shift_register >= 0) ++bench.overruns;
    bench.shift_register = byte;
    start_shift_poll();
}

avr_cycle_count_t frame_tick(avr_t*, avr_cycle_count_t when, void*) {
    frame_ended(bench.line.front());
    bench.line.pop_front();
    if (bench.line.empty()) {
        bench.frame_running = false;
        return 0;
    }
    return when + frame_cycles();
}

void flush_to_host() {
    size_t done = 0;
    while (done < bench.to_host.size()) {
        ssize_t n = write(bench.master, bench.to_host.data() + done, bench.to_host.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bench.to_host.erase(bench.to_host.begin(), bench.to_host.begin() + static_cast<long>(done));
}

void uart_output(avr_irq_t*, uint32_t value, void*) {
    bench.to_host.push_back(static_cast<uint8_t>(value));
    ++bench.bytes_out;
    flush_to_host();
}

void read_from_host() {
    uint8_t buffer[4096];
    ssize_t n = read(bench.master, buffer, sizeof buffer);
    if (n <= 0) return;
    bench.host = read_host_line(bench.master);
    bench.line.insert(bench.line.end(), buffer, buffer + n);
    bench.bytes_in += static_cast<uint64_t>(n);
    if (!bench.frame_running) {
        bench.frame_running = true;
        avr_cycle_timer_register(bench.avr, frame_cycles(), frame_tick, nullptr);
    }
}

void spm_control_written(avr_t* avr, avr_io_addr_t addr, uint8_t value, void*) {
    if (value & bench.spm_enable) {
        if (value & bench.spm_erase)
            ++bench.page_erases;
        else if (value & bench.spm_write)
            ++bench.page_writes;
        if (value & (bench.spm_erase | bench.spm_write))
            bench.spm_busy_until = avr->cycle + bench.spm_busy_cycles;
    }
    if (bench.chained_spm_write)
        bench.chained_spm_write(avr, addr, value, bench.chained_spm_write_param);
    else
        avr->data[addr] = value;
}

// The core stores what a read hook gives back into the register, so the bit
// must be cleared again once the busy time is over.
uint8_t spm_control_read(avr_t* avr, avr_io_addr_t addr, void*) {
    uint8_t value = bench.chained_spm_read
                        ? bench.chained_spm_read(avr, addr, bench.chained_spm_read_param)
                        : avr->data[addr];
    if (avr->cycle < bench.spm_busy_until) return value | bench.spm_enable;
    return value & static_cast<uint8_t>(~bench.spm_enable);
}

bool install_spm_model(uint32_t busy_us) {
    auto* flash = reinterpret_cast<avr_flash_t*>(find_io("flash", 0));
    if (!flash) return false;
    bench.spm_register = flash->r_spm;
    bench.spm_enable = regbit_mask(flash->selfprgen);
    bench.spm_erase = regbit_mask(flash->pgers);
    bench.spm_write = regbit_mask(flash->pgwrt);
    bench.spm_busy_cycles = avr_usec_to_cycles(bench.avr, busy_us);
    auto& slot = bench.avr->io[AVR_DATA_TO_IO(bench.spm_register)];
    bench.chained_spm_write = slot.w.c;
    bench.chained_spm_write_param = slot.w.param;
    bench.chained_spm_read = slot.r.c;
    bench.chained_spm_read_param = slot.r.param;
    slot.w.c = spm_control_written;
    slot.w.param = nullptr;
    slot.r.c = spm_control_read;
    slot.r.param = nullptr;
    return true;
}

bool open_pty(const std::string& link) {
    // Raw from the start: a cooked slave would echo the host's bytes back and
    // hold them until a line end. The bench keeps the slave open, so that the
    // master never reports a hang-up between two host programs.
    bench.pty = std::make_unique<support::PtyPair>(support::PtyOptions{
        .raw = true, .open_slave = true, .nonblocking_master = true, .close_on_exec = true});
    if (!bench.pty->ok()) {
        std::fprintf(stderr, "avr-bench: cannot create a pseudo-terminal: %s\n",
                     bench.pty->error.c_str());
        return false;
    }
    bench.master = bench.pty->master;
    bench.slave = bench.pty->slave;
    bench.slave_path = bench.pty->name;
    const char* name = bench.slave_path.c_str();
    if (!link.empty()) {
        unlink(link.c_str());
        if (symlink(name, link.c_str()) != 0) {
            std::fprintf(stderr, "avr-bench: cannot link %s to %s: %s\n", link.c_str(), name,
                         std::strerror(errno));
            return false;
        }
    }
    return true;
}

bool read_file(const std::string& path, std::vector<uint8_t>& data) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "avr-bench: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        data.insert(data.end(), buffer, buffer + n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    if (!ok) std::fprintf(stderr, "avr-bench: cannot read %s\n", path.c_str());
    return ok;
}

bool write_flash(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "avr-bench: cannot create %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    size_t size = static_cast<size_t>(bench.avr->flashend) + 1;
    bool ok = std::fwrite(bench.avr->flash, 1, size, f) == size;
    ok = std::fclose(f) == 0 && ok;
    if (!ok)
        std::fprintf(stderr, "avr-bench: cannot write %s: %s\n", path.c_str(),
                     std::strerror(errno));
    return ok;
}

bool load_chip(const Options& options) {
    bench.avr = avr_make_mcu_by_name(options.mcu.c_str());
    if (!bench.avr) {
        std::fprintf(stderr, "avr-bench: unknown MCU %s\n", options.mcu.c_str());
        return false;
    }
    avr_init(bench.avr);
    elf_firmware_t firmware{};
    if (elf_read_firmware(options.firmware.c_str(), &firmware) != 0) {
        std::fprintf(stderr, "avr-bench: cannot load %s\n", options.firmware.c_str());
        return false;
    }
    // The firmware carries no MCU section, and simavr ignores the fuses, so the
    // MCU, the clock and the start in the boot section (BOOTRST) come from here.
    std::snprintf(firmware.mmcu, sizeof firmware.mmcu, "%s", options.mcu.c_str());
    firmware.frequency = options.frequency;
    avr_load_firmware(bench.avr, &firmware);
    bench.boot_start = firmware.flashbase;
    if (bench.boot_start == 0) {
        std::fprintf(stderr, "avr-bench: %s is not linked into the boot section\n",
                     options.firmware.c_str());
        return false;
    }
    bench.avr->reset_pc = bench.boot_start;
    bench.avr->pc = bench.boot_start;

    if (!options.flash_in.empty()) {
        std::vector<uint8_t> image;
        if (!read_file(options.flash_in, image)) return false;
        if (image.size() > bench.boot_start) {
            std::fprintf(stderr,
                         "avr-bench: %s has %zu bytes, the flash below the boot section %u\n",
                         options.flash_in.c_str(), image.size(), bench.boot_start);
            return false;
        }
        if (!image.empty())
            avr_loadcode(bench.avr, image.data(), static_cast<uint32_t>(image.size()), 0);
    }

    bench.uart = reinterpret_cast<avr_uart_t*>(find_io("uart", '0'));
    if (!bench.uart) {
        std::fprintf(stderr, "avr-bench: %s has no USART0\n", options.mcu.c_str());
        return false;
    }
    // Polling sleep would slow an idle polled bootloader about 300 times.
    uint32_t flags = 0;
    avr_ioctl(bench.avr, AVR_IOCTL_UART_GET_FLAGS('0'), &flags);
    flags &= ~static_cast<uint32_t>(AVR_UART_FLAG_POLL_SLEEP | AVR_UART_FLAG_STDIO);
    avr_ioctl(bench.avr, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);
    bench.uart_in = avr_io_getirq(bench.avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_INPUT);
    avr_irq_register_notify(avr_io_getirq(bench.avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT),
                            uart_output, nullptr);

    if (!install_spm_model(options.spm_busy_us)) {
        std::fprintf(stderr, "avr-bench: %s has no self-programming module\n", options.mcu.c_str());
        return false;
    }
    return true;
}

// A host started before the board: its bytes reach a chip without power.
void stay_off(uint32_t ms) {
    int64_t until = now_ns() + static_cast<int64_t>(ms) * 1'000'000;
    for (int64_t left; (left = until - now_ns()) > 0 && !stop_signal;) {
        pollfd pfd{bench.master, POLLIN, 0};
        timespec wait{left / 1'000'000'000, left % 1'000'000'000};
        if (ppoll(&pfd, 1, &wait, nullptr) <= 0) continue;
        uint8_t buffer[4096];
        ssize_t n = read(bench.master, buffer, sizeof buffer);
        if (n > 0) bench.lost_power_off += static_cast<uint64_t>(n);
    }
}

// Sleeps while simulated time is ahead of the wall clock, waking early for
// host bytes. A simulation that falls behind (a busy machine, a late wake-up)
// makes up at most 20 ms at full speed; anything more is set aside, since a
// long burst faster than real time would shorten the firmware's waits.
void hold_to_real_time(int64_t start_ns) {
    int64_t sim_ns = static_cast<int64_t>(avr_cycles_to_nsec(bench.avr, bench.avr->cycle));
    int64_t wall_ns = now_ns() - start_ns - bench.lag_ns;
    int64_t ahead = sim_ns - wall_ns;
    if (ahead > AHEAD_LIMIT_NS) {
        pollfd pfd{bench.master, POLLIN, 0};
        timespec wait{ahead / 1'000'000'000, ahead % 1'000'000'000};
        ppoll(&pfd, 1, &wait, nullptr);
    } else if (-ahead > BEHIND_LIMIT_NS) {
        bench.lag_ns += -ahead - BEHIND_LIMIT_NS;
    }
}

const char* run(const Options& options, int64_t start_ns) {
    avr_t* avr = bench.avr;
    avr_cycle_count_t service_cycles = avr_usec_to_cycles(avr, SERVICE_INTERVAL_US);
    avr_cycle_count_t next_service = 0;
    for (;;) {
        int state = avr_run(avr);
        if (state == cpu_Done) return "the firmware stopped the CPU";
        if (state == cpu_Crashed) return "the firmware crashed";
        if (avr->pc < bench.boot_start) return "the bootloader started the application";
        if (avr->cycle < next_service) continue;
        next_service = avr->cycle + service_cycles;
        if (stop_signal) return "stopped by a signal";
        read_from_host();
        flush_to_host();
        if (options.real_time) hold_to_real_time(start_ns);
    }
}

void report(const char* reason, int64_t start_ns) {
    double sim_s = static_cast<double>(avr_cycles_to_nsec(bench.avr, bench.avr->cycle)) / 1e9;
    double wall_s = static_cast<double>(now_ns() - start_ns) / 1e9;
    std::printf("end: %s\n", reason);
    std::printf("pc: 0x%05X\n", bench.avr->pc);
    std::printf("simulated-seconds: %.3f\n", sim_s);
    std::printf("wall-seconds: %.3f\n", wall_s);
    std::printf("behind-real-time-seconds: %.3f\n", static_cast<double>(bench.lag_ns) / 1e9);
    std::printf("host-baud: %u\n", bench.host.baud);
    std::printf("firmware-baud: %u\n", bench.receiver_baud);
    std::printf("bytes-from-host: %llu\n", static_cast<unsigned long long>(bench.bytes_in));
    std::printf("bytes-to-host: %llu\n", static_cast<unsigned long long>(bench.bytes_out));
    std::printf("bytes-not-received: %zu\n", bench.line.size());
    std::printf("overruns: %llu\n", static_cast<unsigned long long>(bench.overruns));
    std::printf("framing-errors: %llu\n", static_cast<unsigned long long>(bench.framing_errors));
    std::printf("lost-power-off: %llu\n", static_cast<unsigned long long>(bench.lost_power_off));
    std::printf("lost-receiver-off: %llu\n",
                static_cast<unsigned long long>(bench.lost_receiver_off));
    std::printf("page-erases: %llu\n", static_cast<unsigned long long>(bench.page_erases));
    std::printf("page-writes: %llu\n", static_cast<unsigned long long>(bench.page_writes));
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    int early = parse_options(argc, argv, options);
    if (early >= 0) return early;

    avr_global_logger_set(log_to_stderr);
    if (!load_chip(options) || !open_pty(options.link)) return 1;

    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::printf("pty: %s\n", bench.slave_path.c_str());
    std::fflush(stdout);

    stay_off(options.power_on_after_ms);
    int64_t start_ns = now_ns();
    const char* reason = run(options, start_ns);
    flush_to_host();

    bool dumped = options.flash_out.empty() || write_flash(options.flash_out);
    report(reason, start_ns);
    std::fflush(stdout);
    if (!options.link.empty()) unlink(options.link.c_str());
    bench.pty.reset();
    avr_terminate(bench.avr);
    return dumped ? 0 : 1;
}
