/*
 * Simulates the serial port, clock and console for unit tests in virtual time, all kept in one
 * global State. The link code runs against FakePort and the platform functions, and time moves
 * only when that code waits, sleeps or reads a key. Each written byte takes ten bit times on the
 * wire and is recorded; it may fire a scripted reply, an echo or a model, and these queue bytes
 * into a sorted arrival list that reads and waits consume. Tests script the peer, keys and
 * interrupt through the fake:: functions before running the code, and reset clears everything
 * between tests.
 */
#include "support/fake_platform.h"

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/format_text.h"
#include "platform/process.h"
#include "port/open_port.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <deque>

namespace fake {
namespace {

// One byte due to be readable at at_us, the moment its last bit has arrived.
struct Incoming {
    double at_us;
    uint8_t byte;
};

// A reply queued once the bytes sent so far end with trigger; used marks a rule that is not
// repeated as spent.
struct Rule {
    Bytes trigger;
    Bytes reply;
    double delay_ticks;
    bool repeat;
    bool used;
};

struct Key {
    double at_tick;
    int key;
};

struct State {
    double now_us = 0;
    double tx_free_us = 0;            // when the wire is free for the next byte
    double rx_line_free_us = -1e18;   // the target's line is idle at start
    uint32_t baud = 115200;           // the line rate the port was set to
    uint32_t requested_baud = 115200; // the rate the link asked for
    int com_number = 0;               // the port the link asked for
    int configures = 0;
    bool echo = false;
    std::deque<Incoming> incoming; // sorted by arrival
    std::vector<Rule> rules;
    std::function<void(uint8_t)> model;
    Bytes sent;
    std::string console;
    std::deque<Key> keys;
    std::string program_path = "/nonexistent/dir/flashwire";
    // -1 means no interrupt was requested.
    double interrupt_tick = -1;
    long received = 0;
    double last_activity_us = 0; // the logic last took or sent a byte
    double longest_wait_us = 0;
    double closed_at_us = -1; // the port was closed then; -1 while open
    double last_sent_us = -1;
    double last_print_us = -1;
    bool closed_lost = false;
    bool input_ended = false;
    bool has_modem_lines = true;
    std::vector<ModemLines> modem_line_calls;
};

// Every fake function and the port share this one instance, so each test must start with reset.
State state;

double byte_us() {
    // Ten bit times per byte: at 115200 baud that is about 86.8 µs.
    return 10.0 * 1e6 / state.baud;
}
double tick_us(double ticks) {
    return ticks * 1e6 / TICKS_PER_SECOND;
}

void insert_incoming(double at_us, uint8_t byte) {
    // A byte cannot overtake the one before it on the target's wire.
    double start = std::max(at_us, state.rx_line_free_us);
    // A byte arrives one byte time after it starts: two bytes queued at 0 at 115200 arrive at
    // about 86.8 and 173.6 µs.
    double arrive = start + byte_us();
    state.rx_line_free_us = arrive;
    // upper_bound places the byte after any others with the same arrival time, so equal times keep
    // their order.
    auto pos = std::upper_bound(state.incoming.begin(), state.incoming.end(), arrive,
                                [](double t, const Incoming& in) { return t < in.at_us; });
    state.incoming.insert(pos, Incoming{arrive, byte});
}

void queue_from(double start_us, const Bytes& bytes) {
    // All bytes get the same start; the line-free time spaces them one byte time apart.
    for (uint8_t b : bytes)
        insert_incoming(start_us, b);
}

bool ends_with(const Bytes& stream, const Bytes& tail) {
    // An empty tail always matches.
    return tail.size() <= stream.size() &&
           std::equal(tail.begin(), tail.end(), stream.end() - static_cast<long>(tail.size()));
}

} // namespace

void reset() {
    // Every field returns to its default, including the rules, the model and the interrupt.
    state = State{};
}

void note_open(int com_number, uint32_t requested_baud) {
    state.com_number = com_number;
    state.requested_baud = requested_baud;
}

double last_sent_at_ticks() {
    // Before any byte is sent the result is negative.
    return state.last_sent_us * TICKS_PER_SECOND / 1e6;
}

double last_print_at_ticks() {
    return state.last_print_us * TICKS_PER_SECOND / 1e6;
}

double port_closed_at_ticks() {
    return state.closed_at_us < 0 ? -1 : state.closed_at_us * TICKS_PER_SECOND / 1e6;
}

double now_ticks() {
    return state.now_us * TICKS_PER_SECOND / 1e6;
}
void advance_ticks(double ticks) {
    state.now_us += tick_us(ticks);
}

void peer_send(const Bytes& bytes, double delay_ticks) {
    // One byte time is taken off because insert_incoming adds one, so the first byte arrives
    // exactly delay ticks from now and the rest follow one byte time apart.
    queue_from(state.now_us + tick_us(delay_ticks) - byte_us(), bytes);
}

void peer_on(const Bytes& trigger, const Bytes& reply, double delay_ticks, bool repeat) {
    state.rules.push_back(Rule{trigger, reply, delay_ticks, repeat, false});
}

void peer_model(std::function<void(uint8_t)> model) {
    state.model = std::move(model);
}
void peer_echo(bool on) {
    state.echo = on;
}

const Bytes& sent() {
    return state.sent;
}
std::string console() {
    return state.console;
}
int opened_com_number() {
    return state.com_number;
}
uint32_t configured_baud() {
    return state.requested_baud;
}
int configure_count() {
    return state.configures;
}
long received_count() {
    return state.received;
}
double longest_wait_ticks() {
    return state.longest_wait_us * TICKS_PER_SECOND / 1e6;
}

void press_key_at(double tick, int key) {
    state.keys.push_back(Key{tick, key});
}
void request_interrupt_at(double tick) {
    state.interrupt_tick = tick;
}
void end_console_input() {
    state.input_ended = true;
}

void remove_modem_lines() {
    state.has_modem_lines = false;
}
const std::vector<ModemLines>& modem_line_calls() {
    return state.modem_line_calls;
}

std::string hex(const Bytes& bytes) {
    std::string out;
    char piece[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(piece, sizeof piece, "%02X", bytes[i]);
        if (i) out += ' ';
        out += piece;
    }
    return out;
}

} // namespace fake

using fake::state;

namespace {

double interrupt_us() {
    return state.interrupt_tick >= 0 ? fake::tick_us(state.interrupt_tick) : -1;
}

// Moves virtual time on to until_us, or to the moment a signal comes in
// between, which cuts every wait short.
void pass_time_until(double until_us) {
    const double signal_us = interrupt_us();
    // Only a signal still ahead cuts the wait short; one already passed leaves until_us as it is.
    if (signal_us > state.now_us) until_us = std::min(until_us, signal_us);
    // max keeps time from ever moving back.
    state.now_us = std::max(state.now_us, until_us);
    // The longest wait is the silence since the logic last took or sent a byte.
    state.longest_wait_us = std::max(state.longest_wait_us, state.now_us - state.last_activity_us);
}

// The line of the unit tests: an ideal UART at the configured rate, a
// scripted peer behind it, virtual time.
class FakePort final : public Port {
  public:
    // A quiet port neither counts its configure calls nor records its closing.
    explicit FakePort(bool quiet_in) : quiet(quiet_in) {}

    const std::string& name() const override { return port_name; }

    uint32_t configure(uint32_t line_rate) override {
        // A rate of 0 means 115200.
        state.baud = line_rate == 0 ? 115200 : line_rate;
        if (!quiet) ++state.configures;
        // Bytes already received are discarded.
        state.incoming.erase(
            std::remove_if(state.incoming.begin(), state.incoming.end(),
                           [](const fake::Incoming& in) { return in.at_us <= state.now_us; }),
            state.incoming.end());
        return state.baud;
    }

    long write(const uint8_t* bytes, size_t count) override {
        for (size_t i = 0; i < count; ++i)
            put_on_wire(bytes[i]);
        return static_cast<long>(count);
    }

    long read(uint8_t* buffer, size_t size) override {
        size_t n = 0;
        // Only bytes whose arrival time has come are handed out, in arrival order.
        while (n < size && !state.incoming.empty() &&
               state.incoming.front().at_us <= state.now_us) {
            buffer[n++] = state.incoming.front().byte;
            state.incoming.pop_front();
            ++state.received;
            state.last_activity_us = state.now_us;
        }
        return static_cast<long>(n);
    }

    PortWait wait_readable(int64_t deadline_ns) override {
        // Nanoseconds to microseconds, rounded up, so reaching until meets the deadline.
        double until = std::ceil(static_cast<double>(deadline_ns) / 1000.0);
        // The wait stops at the next arrival; a byte that has already arrived leaves time
        // unchanged and gives ready.
        if (!state.incoming.empty()) until = std::min(until, state.incoming.front().at_us);
        pass_time_until(until);
        // ready whenever time stopped before the deadline, for a byte or for an interrupt.
        return state.now_us * 1000.0 >= static_cast<double>(deadline_ns) ? PortWait::deadline
                                                                         : PortWait::ready;
    }

    // Writes never block; the wire's schedule lives in tx_free_us.
    PortWait wait_writable(int64_t) override { return PortWait::ready; }

    long queued_output() override {
        double ahead = state.tx_free_us - state.now_us;
        // The bytes not yet fully sent, rounded up; the 1e-9 stops an exact multiple such as 2.0
        // byte times from rounding up to 3 through float error.
        return ahead > 0 ? static_cast<long>(std::ceil(ahead / fake::byte_us() - 1e-9)) : 0;
    }

    void discard_output() override {}

    bool set_modem_lines(bool dtr, bool rts) override {
        state.modem_line_calls.push_back(fake::ModemLines{fake::now_ticks(), dtr, rts});
        // The call is recorded even when the port reports it has no modem lines.
        return state.has_modem_lines;
    }

    void close(bool lost) override {
        if (quiet) return;
        state.closed_at_us = state.now_us;
        state.closed_lost = lost;
    }

    std::string failure() const override { return {}; }

  private:
    static void put_on_wire(uint8_t byte) {
        // A byte starts once both now and the previous byte are done, so a burst of writes piles
        // up ahead of the clock.
        double start = std::max(state.now_us, state.tx_free_us);
        double done = start + fake::byte_us();
        state.tx_free_us = done;
        state.sent.push_back(byte);
        state.last_activity_us = state.now_us;
        state.last_sent_us = state.now_us;
        // The echo arrives as the byte finishes, if the return line is free by then.
        if (state.echo) fake::insert_incoming(done - fake::byte_us(), byte);
        for (auto& rule : state.rules) {
            // Rules are tried in order and at most one fires for each byte sent.
            if (rule.used && !rule.repeat) continue;
            if (!fake::ends_with(state.sent, rule.trigger)) continue;
            rule.used = true;
            // The reply's first byte arrives delay ticks after this byte's last bit.
            fake::queue_from(done + fake::tick_us(rule.delay_ticks) - fake::byte_us(), rule.reply);
            break;
        }
        if (state.model) {
            double saved = state.now_us;
            state.now_us = done; // the model answers from the moment the byte has arrived
            state.model(byte);
            // Time is put back so that the model's replies do not move the logic's clock.
            state.now_us = saved;
        }
    }

    bool quiet;
    std::string port_name = "/dev/fake";
};

} // namespace

namespace fake {

std::unique_ptr<Port> make_port() {
    return std::make_unique<FakePort>(false);
}

std::unique_ptr<Port> make_quiet_port() {
    return std::make_unique<FakePort>(true);
}

PortOpen open_port(const LinkOptions& options) {
    // These are what opened_com_number and configured_baud later return.
    note_open(options.com_number, options.baud_rate);
    return PortOpen(make_port());
}

} // namespace fake

// Unlike fake::open_port, this records neither port number nor rate.
PortOpen open_port(int) {
    return PortOpen(fake::make_port());
}

int64_t monotonic_ns() {
    // The -1e-6 keeps a whole nanosecond count, stored with float error, from rounding up by one.
    return static_cast<int64_t>(std::ceil(state.now_us * 1000.0 - 1e-6));
}

int64_t tick_time_ns(int32_t tick) {
    return static_cast<int64_t>(std::ceil(fake::tick_us(tick) * 1000.0));
}

void sleep_until_ns(int64_t deadline_ns) {
    double until = static_cast<double>(deadline_ns) / 1000.0;
    if (until > state.now_us) pass_time_until(until);
}

int32_t tick_count() {
    // The +1e-9 makes a time exactly on a tick count as that tick despite float error.
    return static_cast<int32_t>(std::floor(state.now_us * TICKS_PER_SECOND / 1e6 + 1e-9));
}

void wait_until_tick(int32_t tick) {
    // Unlike sleep_until_ns, this sets time directly: it neither stops at an interrupt nor updates
    // the longest wait.
    state.now_us = std::max(state.now_us, std::ceil(fake::tick_us(tick)));
}

void console_print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    state.console += format_text(format, args);
    va_end(args);
    // The time of the latest print, returned by last_print_at_ticks.
    state.last_print_us = state.now_us;
}

void console_fresh_line() {
    if (!state.console.empty() && state.console.back() != '\n') state.console += '\n';
}

bool console_key_pressed() {
    // A key counts as pressed only once its tick has been reached.
    return !state.keys.empty() && state.keys.front().at_tick <= fake::now_ticks();
}

int console_read_key() {
    if (state.keys.empty()) return -1;
    fake::Key key = state.keys.front();
    state.keys.pop_front();
    // Reading a key waits for it: virtual time jumps to the key's tick.
    if (key.at_tick > fake::now_ticks()) state.now_us = fake::tick_us(key.at_tick);
    return key.key;
}

bool console_input_ended() {
    // Input has ended only once every scripted key has been taken.
    return state.input_ended && state.keys.empty();
}

void platform_start() {}

void signals_defer_to_run() {}

bool interrupt_requested() {
    // True from the requested tick on, and it stays true.
    return state.interrupt_tick >= 0 && fake::now_ticks() >= state.interrupt_tick;
}

std::string program_path() {
    return state.program_path;
}

std::vector<std::string> other_target_lists(const std::string&) {
    return {};
}
