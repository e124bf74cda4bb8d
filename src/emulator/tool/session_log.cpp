/*
 * Formats and prints the tool's log. log_line stamps each line with the seconds since the session
 * started and prints nothing when the options ask for quiet. Every other function here goes
 * through log_line, except the first line of announce, which is printed directly so that it
 * appears even when quiet. print_target_log drains the lines the target has queued.
 * log_session_end writes the byte counts, then the optional timing summaries, then why the session
 * ended.
 */
#include "emulator/tool/session_log.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <vector>

namespace {

// count/sum/median/longest/sum of those over 1 ms, the times in ms.
std::string summary(const Pauses& pauses) {
    // The copy is sorted so that the median is the middle element; with an even count, index
    // size/2 picks the upper of the two middle values, e.g. 4 pauses give sorted[2].
    std::vector<int64_t> sorted = pauses.ns;
    std::sort(sorted.begin(), sorted.end());
    int64_t sum = 0;
    int64_t long_sum = 0;
    for (int64_t p : sorted) {
        sum += p;
        // Only pauses strictly above 1 000 000 ns count toward the last field; one of exactly 1 ms
        // does not.
        if (p > 1'000'000) long_sum += p;
    }
    auto ms = [](int64_t t) { return static_cast<double>(t) / 1e6; };
    char text[128];
    std::snprintf(text, sizeof text, "%zu/%.3f/%.3f/%.3f/%.3f", sorted.size(), ms(sum),
                  ms(sorted.empty() ? 0 : sorted[sorted.size() / 2]),
                  ms(sorted.empty() ? 0 : sorted.back()), ms(long_sum));
    return text;
}

const char* ending_reason(Ending ending) {
    switch (ending) {
    case Ending::closing_sequence:
        return "closing sequence";
    case Ending::host_closed:
        return "the host closed the line";
    case Ending::signal:
        // The two stop signals are told apart by asking which one arrived: SIGINT reads as
        // interrupted, any other as terminated.
        return stop_signal_received() == SIGINT ? "interrupted" : "terminated";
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
    log_line(session, text + (" turn " + summary(t.turn)) + " starve " + summary(t.starve) +
                          " late " + summary(t.late) +
                          " (count/sum/median/longest/sum of those over 1 ms, in ms)");
}

} // namespace

void log_line(const Session& session, const std::string& text) {
    if (session.options.quiet) return;
    // Seconds since the session start, three decimals in a field 9 wide, e.g. 1.5 s prints as "[
    // 1.500]".
    double seconds = static_cast<double>(now_ns() - session.start_ns) / 1e9;
    std::printf("[%9.3f] %s\n", seconds, text.c_str());
    std::fflush(stdout);
}

void print_target_log(Session& session) {
    for (const std::string& text : session.target.log)
        log_line(session, text);
    // Clearing after logging means each queued line is printed once, however often this is called.
    session.target.log.clear();
}

void announce(const Session& session) {
    if (session.tty.pty)
        std::printf("FLASHWIRE_COM1=%s\n", session.tty.path.c_str());
    else
        std::printf("serving %s\n", session.tty.path.c_str());
    std::fflush(stdout);

    const ToolOptions& options = session.options;
    log_line(session, std::string("waiting for the init string at ") +
                          (options.unpaced ? std::string("full speed (no line model)")
                                           : std::to_string(options.baud_rate) + " bit/s") +
                          (session.target.settings.one_wire ? ", one-wire line" : ""));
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
