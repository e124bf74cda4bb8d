// flashwire on real kernel serial drivers: the 8250 (guest ttyS1, an emulated
// 16550) and ftdi_sio (guest ttyUSB0, an emulated FT232B), each in one boot of
// a QEMU guest that runs the whole job below in sequence. The tests then read
// the job's answers, flashwire-target's flash dumps and QEMU's trace of the
// device: the rate the driver programmed, every modem line change and, on the
// 16550, every byte written to the transmitter.
#include "guest.h"
#include "support/child_process.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using guest::Driver;
using guest::Guest;
using guest::RelayedByte;
using guest::RunResult;
using guest::Target;
using guest::TraceEvent;

constexpr uint32_t FLASH_SIZE = 32256; // flashwire-target's default

// The runs of flashwire in a job, in order. Every one is checked for the rate,
// the modem lines and the order of the closing bytes and the restore.
struct FlashRun {
    const char* name;
    uint32_t baud;     // flashwire's /B
    size_t image_size; // programmed and verified; 0: connect only
    const char* reset; // FLASHWIRE_RESET, or nullptr
    // The device's settings left with rate 0 (B0) before the run: open()
    // then raises no line, but leaving B0 for a rate raises both. It runs
    // after the settings are compared with those found.
    bool left_at_b0 = false;
};

const FlashRun FLASH_RUNS[] = {
    {"program and verify at 115200", 115200, 8192, nullptr},
    {"program and verify at 9600", 9600, 1024, nullptr},
    {"connect at 57600", 57600, 0, nullptr},
    {"connect at 38400", 38400, 0, nullptr},
    {"connect at 2400", 2400, 0, nullptr},
    {"connect at 300", 300, 0, nullptr},
    // Five times: see ResetGivesOnePulseBeforeTheInitString.
    {"reset pulse on DTR", 115200, 0, "dtr:50"},
    {"reset pulse on DTR", 115200, 0, "dtr:50"},
    {"reset pulse on DTR", 115200, 0, "dtr:50"},
    {"reset pulse on DTR", 115200, 0, "dtr:50"},
    {"reset pulse on DTR", 115200, 0, "dtr:50"},
    {"connect, device left at B0", 115200, 0, nullptr, true},
};

constexpr double RESET_PULSE_MS = 50;
constexpr double RESET_TOLERANCE_MS = 5;
// ftdi_sio's divisor has 14 bits of 3 MHz: 184 bit/s is the lowest whole rate.
constexpr uint32_t FTDI_REFUSED_BAUD = 150;
constexpr double UNPLUG_BOUND_SECONDS = 3;
// The device is found at this rate, 7 data bits and even parity: what the runs
// must put back.
constexpr uint32_t FOUND_BAUD = 19200;
constexpr size_t UNPLUG_AFTER_BYTES = 1500;

struct ModemChange {
    double time;
    bool dtr;
    bool rts;
};

struct RateChange {
    double time;
    double rate;
};

// What the trace shows of the line, from the guest's boot on.
struct LineTrace {
    std::vector<ModemChange> modem;  // every change of DTR or RTS, with both after it
    std::vector<RateChange> rates;   // every rate the driver programmed
    std::vector<double> settings;    // every write of the line's settings
    std::vector<RelayedByte> sent;   // bytes written to the 16550's transmitter
    std::vector<RateChange> latency; // the FT232B's latency timer, in ms
};

unsigned hex_after(const std::string& text, const std::string& key) {
    size_t at = text.find(key);
    return at == std::string::npos ? 0 : std::stoul(text.substr(at + key.size()), nullptr, 16);
}

LineTrace read_line_trace(Driver driver, const std::vector<TraceEvent>& events) {
    LineTrace line;
    bool dtr = false;
    bool rts = false;
    auto modem = [&](double time, bool new_dtr, bool new_rts) {
        if (new_dtr == dtr && new_rts == rts) return;
        dtr = new_dtr;
        rts = new_rts;
        line.modem.push_back({time, dtr, rts});
    };
    unsigned line_control = 0;
    for (const TraceEvent& event : events) {
        if (driver == Driver::uart8250 && event.name == "serial_write") {
            unsigned address = hex_after(event.args, "addr 0x");
            unsigned value = hex_after(event.args, "val 0x");
            bool divisor_latch = line_control & 0x80;
            if (address == 0 && !divisor_latch)
                line.sent.push_back({event.time, static_cast<uint8_t>(value)});
            if (address == 3) line_control = value;
            if (address == 3 || (address <= 1 && divisor_latch))
                line.settings.push_back(event.time);
            if (address == 4) modem(event.time, value & 1, value & 2);
        } else if (event.name == "serial_update_parameters" ||
                   event.name == "usb_serial_set_baud") {
            size_t at =
                event.args.find(event.name == "usb_serial_set_baud" ? "baud rate " : "baudrate=");
            if (at != std::string::npos)
                line.rates.push_back(
                    {event.time,
                     std::strtod(event.args.c_str() + event.args.find_first_of("0123456789", at),
                                 nullptr)});
        } else if (event.name == "usb_serial_set_data" ||
                   event.name == "usb_serial_set_flow_control") {
            line.settings.push_back(event.time);
        } else if (event.name == "usb_serial_handle_control") {
            unsigned request = hex_after(event.args, "control 0x");
            unsigned value = hex_after(event.args, "value 0x");
            // SET_MODEM_CTRL: the high byte says which lines change, the low one to what.
            if (request == 0x4001)
                modem(event.time, (value & 0x100) ? (value & 1) : dtr,
                      (value & 0x200) ? (value & 2) : rts);
            if (request == 0x4009) line.latency.push_back({event.time, static_cast<double>(value)});
            if (request == 0x4003) line.settings.push_back(event.time);
        }
    }
    return line;
}

struct FlashRunResult {
    FlashRun plan;
    RunResult run;
    std::vector<uint8_t> image;
    fs::path flash_out;
};

struct Job {
    Driver driver;
    std::string device;
    bool booted = false;
    double boot_seconds = 0;
    std::string console;
    RunResult found;
    std::vector<FlashRunResult> runs;
    RunResult refused;
    RunResult unplugged;
    double unplugged_at = 0;
    RunResult after;
    int qemu_exit = -1;
    LineTrace trace;
};

std::vector<uint8_t> random_image(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> image(size);
    for (uint8_t& byte : image)
        byte = static_cast<uint8_t>(random());
    return image;
}

std::string image_name(size_t size) {
    return "/images/" + std::to_string(size) + ".hex";
}

std::string flashwire_command(const std::string& device, uint32_t baud, size_t image_size,
                              const char* reset) {
    std::string command = "FLASHWIRE_COM1=" + device + " FLASHWIRE_CONNECT_TIMEOUT=20 ";
    if (reset) command += "FLASHWIRE_RESET=" + std::string(reset) + " ";
    command += "flashwire /B" + std::to_string(baud);
    if (image_size > 0) command += " /P" + image_name(image_size) + " /V" + image_name(image_size);
    return command;
}

// The images of the flash runs as HEX files in files/images, for the guest.
void write_images(const fs::path& files) {
    fs::remove_all(files);
    fs::create_directories(files / "images");
    for (const FlashRun& plan : FLASH_RUNS)
        if (plan.image_size > 0)
            support::write_hex(
                files / image_name(plan.image_size).substr(1),
                random_image(plan.image_size, static_cast<unsigned>(plan.image_size)));
}

// On ftdi_sio: the adapter pulled once the guest has sent UNPLUG_AFTER_BYTES
// of a transfer.
void unplug_mid_transfer(Guest& guest, Job& job) {
    const size_t size = FLASH_RUNS[0].image_size;
    Target target{{"--baud=115200"}};
    job.unplugged =
        guest.run(flashwire_command(job.device, 115200, size, nullptr), target, 30,
                  [&](const RunResult& so_far) {
                      if (job.unplugged_at == 0 && so_far.from_guest.size() >= UNPLUG_AFTER_BYTES) {
                          job.unplugged_at = guest::realtime_now();
                          guest.monitor("device_del adapter");
                      }
                  });
}

// The whole job of one boot: the device's settings as found (made unusual
// first, so that a restore that misses one shows), the flashwire runs, on
// ftdi_sio a rate below the adapter's range, the settings after, and on
// ftdi_sio last the adapter pulled mid-transfer.
std::unique_ptr<Job> run_job(Driver driver) {
    auto job = std::make_unique<Job>();
    job->driver = driver;
    const fs::path dir = fs::path(GUEST_TEST_TMP) / (driver == Driver::ftdi ? "ftdi" : "8250");
    const fs::path files = dir.string() + "-files";
    write_images(files);

    Guest guest(driver, dir, files);
    job->booted = guest.ready();
    job->boot_seconds = guest.boot_seconds();
    job->device = guest.device();
    if (!job->booted) {
        job->console = guest.console_log();
        return job;
    }
    const std::string& device = job->device;
    job->found = guest.run("stty -F " + device + " " + std::to_string(FOUND_BAUD) +
                           " cs7 parenb && port-state " + device);

    int index = 0;
    auto flash_run = [&](const FlashRun& plan) {
        FlashRunResult result{plan, {}, {}, dir / ("flash-" + std::to_string(++index) + ".bin")};
        if (plan.image_size > 0)
            result.image = random_image(plan.image_size, static_cast<unsigned>(plan.image_size));
        Target target{
            {"--baud=" + std::to_string(plan.baud), "--flash-out=" + result.flash_out.string()}};
        if (plan.left_at_b0) guest.run("stty -F " + device + " 0");
        result.run =
            guest.run(flashwire_command(device, plan.baud, plan.image_size, plan.reset), target);
        job->runs.push_back(std::move(result));
    };
    for (const FlashRun& plan : FLASH_RUNS)
        if (!plan.left_at_b0) flash_run(plan);
    if (driver == Driver::ftdi)
        job->refused = guest.run(flashwire_command(device, FTDI_REFUSED_BAUD, 0, nullptr), {});
    job->after = guest.run("port-state " + device);
    for (const FlashRun& plan : FLASH_RUNS)
        if (plan.left_at_b0) flash_run(plan);

    if (driver == Driver::ftdi) unplug_mid_transfer(guest, *job);
    job->console = guest.console_log();
    job->qemu_exit = guest.power_off();
    job->trace = read_line_trace(driver, guest.trace());
    return job;
}

double time_of(double time) {
    return time;
}
template <typename T> double time_of(const T& event) {
    return event.time;
}

template <typename T> std::vector<T> within(const std::vector<T>& events, double from, double to) {
    std::vector<T> found;
    for (const T& event : events)
        if (time_of(event) >= from && time_of(event) <= to) found.push_back(event);
    return found;
}

// The bytes of a run as they left the guest: the 16550's transmitter as the
// trace shows it, or, for the adapter, as they reached the relay.
std::vector<RelayedByte> bytes_sent(const Job& job, const RunResult& run) {
    if (job.driver == Driver::uart8250) return within(job.trace.sent, run.start, run.end);
    return run.from_guest;
}

uint32_t announced_rate(const RunResult& run) {
    const std::string text = run.text();
    size_t at = text.find(" at ");
    return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(text.substr(at + 4)));
}

std::string elapsed_line(const RunResult& run) {
    for (const std::string& line : run.output)
        if (line.rfind("Elapsed time", 0) == 0) return line;
    return "no elapsed time";
}

// From each answer of the target that the guest waits for to the guest's next
// byte: the guest's share of a turnaround, the relay's own time included.
double median_turnaround_ms(const RunResult& run) {
    std::vector<double> turnarounds;
    size_t next = 0;
    for (size_t i = 0; i < run.to_guest.size(); ++i) {
        if (i + 1 < run.to_guest.size() && run.to_guest[i + 1].time == run.to_guest[i].time)
            continue; // not the last byte of its chunk
        while (next < run.from_guest.size() && run.from_guest[next].time <= run.to_guest[i].time)
            ++next;
        if (next == run.from_guest.size()) break;
        turnarounds.push_back((run.from_guest[next].time - run.to_guest[i].time) * 1000);
    }
    if (turnarounds.empty()) return 0;
    std::nth_element(turnarounds.begin(), turnarounds.begin() + turnarounds.size() / 2,
                     turnarounds.end());
    return turnarounds[turnarounds.size() / 2];
}

std::string describe(const FlashRunResult& result) {
    return std::string(result.plan.name) + " (exit code " + std::to_string(result.run.exit_code) +
           "):\n" + result.run.text() + "flashwire-target:\n" + result.run.target_log;
}

struct Uart8250 {
    static constexpr Driver driver = Driver::uart8250;
};
struct Ftdi {
    static constexpr Driver driver = Driver::ftdi;
};

template <typename T> class GuestDriver : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!job) job = run_job(T::driver);
    }
    void SetUp() override {
        ASSERT_TRUE(job->booted) << "the guest did not come up:\n" << job->console;
    }
    static std::unique_ptr<Job> job;
};
template <typename T> std::unique_ptr<Job> GuestDriver<T>::job;

struct DriverNames {
    template <typename T> static std::string GetName(int) {
        return T::driver == Driver::ftdi ? "ftdi" : "8250";
    }
};
using Drivers = ::testing::Types<Uart8250, Ftdi>;
TYPED_TEST_SUITE(GuestDriver, Drivers, DriverNames);

TYPED_TEST(GuestDriver, ProgramsAndVerifiesByteExact) {
    const Job& job = *this->job;
    for (const FlashRunResult& result : job.runs) {
        if (result.image.empty()) continue;
        SCOPED_TRACE(describe(result));
        ASSERT_EQ(result.run.exit_code, 0);
        EXPECT_NE(result.run.text().find("CRC: o.k."), std::string::npos);
        std::string dump = support::read_file(result.flash_out);
        ASSERT_EQ(dump.size(), FLASH_SIZE);
        std::string expected(result.image.begin(), result.image.end());
        expected.resize(FLASH_SIZE, '\xFF');
        EXPECT_TRUE(dump == expected) << "the flash differs from the image";
        std::printf("%s: %s: %s; turnaround at the host %.2f ms (median)\n", job.device.c_str(),
                    result.plan.name, elapsed_line(result.run).c_str(),
                    median_turnaround_ms(result.run));
    }
}

TYPED_TEST(GuestDriver, ProgramsTheAnnouncedRate) {
    const Job& job = *this->job;
    for (const FlashRunResult& result : job.runs) {
        SCOPED_TRACE(describe(result));
        ASSERT_EQ(result.run.exit_code, 0);
        const uint32_t announced = announced_rate(result.run);
        ASSERT_GT(announced, 0u);
        std::vector<RelayedByte> sent = bytes_sent(job, result.run);
        ASSERT_FALSE(sent.empty());
        // The rate in force when the first byte went out.
        std::vector<RateChange> before = within(job.trace.rates, 0, sent.front().time);
        ASSERT_FALSE(before.empty());
        const double programmed = before.back().rate;
        std::printf("%s: %s announced %u bit/s, programmed %.1f bit/s (%+.2f%%)\n",
                    job.device.c_str(), result.plan.name, announced, programmed,
                    100 * (programmed - announced) / announced);
        EXPECT_LE(std::abs(programmed - announced), 0.02 * announced);
    }
}

TYPED_TEST(GuestDriver, ModemLinesOffFromTheFirstCallToTheEnd) {
    const Job& job = *this->job;
    for (const FlashRunResult& result : job.runs) {
        if (result.plan.reset) continue;
        SCOPED_TRACE(describe(result));
        std::vector<RelayedByte> sent = bytes_sent(job, result.run);
        ASSERT_FALSE(sent.empty());
        std::vector<ModemChange> changes =
            within(job.trace.modem, result.run.start, result.run.end);
        // The kernel raises both lines at open, before flashwire can make a
        // call; from flashwire's first call on they are off.
        auto off = std::find_if(changes.begin(), changes.end(),
                                [](const ModemChange& c) { return !c.dtr && !c.rts; });
        ASSERT_NE(off, changes.end()) << "the lines were never cleared";
        EXPECT_LT(off->time, sent.front().time) << "the lines were cleared after the first byte";
        for (auto later = off; later != changes.end(); ++later)
            EXPECT_FALSE(later->dtr || later->rts)
                << "a line rose " << (later->time - off->time) * 1000 << " ms after it was cleared";
        if (off != changes.begin())
            std::printf("%s: %s: DTR/RTS up for %.2f ms, raised by the %s\n", job.device.c_str(),
                        result.plan.name, (off->time - std::prev(off)->time) * 1000,
                        result.plan.left_at_b0 ? "rate call" : "kernel at open()");
    }
}

// Every run gives exactly one pulse on DTR alone, and it ends before the first
// init byte. Its width is the guest's sleep and, on the adapter, a USB control
// request, both under TCG: when the host is busy QEMU's threads may be off the
// core as the sleep ends, which can only lengthen a pulse (56-74 ms, and once
// 128 ms, were seen at a load average of 10-12 on two cores). So no pulse may
// be shorter than the bound, and the narrowest of the runs must be within it.
TYPED_TEST(GuestDriver, ResetGivesOnePulseBeforeTheInitString) {
    const Job& job = *this->job;
    double narrowest_ms = 1e9;
    for (const FlashRunResult& result : job.runs) {
        if (!result.plan.reset) continue;
        SCOPED_TRACE(describe(result));
        ASSERT_EQ(result.run.exit_code, 0);
        std::vector<RelayedByte> sent = bytes_sent(job, result.run);
        ASSERT_FALSE(sent.empty());
        std::vector<ModemChange> changes =
            within(job.trace.modem, result.run.start, result.run.end);
        auto off = std::find_if(changes.begin(), changes.end(),
                                [](const ModemChange& c) { return !c.dtr && !c.rts; });
        ASSERT_NE(off, changes.end());
        std::vector<ModemChange> after(std::next(off), changes.end());
        ASSERT_EQ(after.size(), 2u) << "not one pulse";
        EXPECT_TRUE(after[0].dtr && !after[0].rts);
        EXPECT_TRUE(!after[1].dtr && !after[1].rts);
        const double width_ms = (after[1].time - after[0].time) * 1000;
        std::printf("%s: DTR pulse of %.2f ms, %.2f ms before the first init byte\n",
                    job.device.c_str(), width_ms, (sent.front().time - after[1].time) * 1000);
        EXPECT_GE(width_ms, RESET_PULSE_MS - RESET_TOLERANCE_MS);
        EXPECT_LT(after[1].time, sent.front().time);
        narrowest_ms = std::min(narrowest_ms, width_ms);
    }
    EXPECT_NEAR(narrowest_ms, RESET_PULSE_MS, RESET_TOLERANCE_MS);
}

TYPED_TEST(GuestDriver, LeftAtB0TheLinesRiseOnlyWithTheRate) {
    const Job& job = *this->job;
    for (const FlashRunResult& result : job.runs) {
        if (!result.plan.left_at_b0) continue;
        SCOPED_TRACE(describe(result));
        ASSERT_EQ(result.run.exit_code, 0);
        const double announced = announced_rate(result.run);
        std::vector<RateChange> rates = within(job.trace.rates, result.run.start, result.run.end);
        auto rate_set = std::find_if(rates.begin(), rates.end(), [&](const RateChange& r) {
            return std::abs(r.rate - announced) <= 0.02 * announced;
        });
        ASSERT_NE(rate_set, rates.end());
        std::vector<ModemChange> changes =
            within(job.trace.modem, result.run.start, result.run.end);
        for (const ModemChange& change : changes) {
            if (!change.dtr && !change.rts) continue;
            EXPECT_GE(change.time, rate_set->time)
                << "a line rose " << (rate_set->time - change.time) * 1000
                << " ms before the rate was set";
        }
    }
}

TYPED_TEST(GuestDriver, ClosingBytesLeaveBeforeTheSettingsChange) {
    const Job& job = *this->job;
    for (const FlashRunResult& result : job.runs) {
        SCOPED_TRACE(describe(result));
        std::vector<RelayedByte> sent = bytes_sent(job, result.run);
        ASSERT_FALSE(sent.empty());
        std::vector<double> restore =
            within(job.trace.settings, sent.front().time, result.run.end + 1);
        ASSERT_FALSE(restore.empty()) << "no restore after the session";
        std::printf("%s: %s: last byte out %.2f ms before the settings change\n",
                    job.device.c_str(), result.plan.name,
                    (restore.front() - sent.back().time) * 1000);
        EXPECT_LT(sent.back().time, restore.front());
    }
}

TYPED_TEST(GuestDriver, SettingsAndLowLatencyBackAsFound) {
    const Job& job = *this->job;
    ASSERT_EQ(job.found.exit_code, 0) << job.found.text();
    ASSERT_EQ(job.after.exit_code, 0) << job.after.text();
    ASSERT_EQ(job.found.output.size(), 1u) << job.found.text();
    EXPECT_EQ(job.after.output, job.found.output);
    if (job.driver == Driver::ftdi) {
        // ftdi_sio's low latency is the chip's latency timer at 1 ms.
        const RunResult& run = job.runs.front().run;
        std::vector<RateChange> latency = within(job.trace.latency, run.start, run.end);
        ASSERT_EQ(latency.size(), 2u);
        EXPECT_EQ(latency[0].rate, 1);
        EXPECT_NE(latency[1].rate, 1);
    }
}

using GuestFtdi = GuestDriver<Ftdi>;

TEST_F(GuestFtdi, RefusesARateBelowTheAdaptersRange) {
    const RunResult& run = job->refused;
    ASSERT_EQ(run.exit_code, 1) << run.text();
    ASSERT_FALSE(run.output.empty());
    EXPECT_EQ(run.output.back(), "Cannot set " + job->device + " to " +
                                     std::to_string(FTDI_REFUSED_BAUD) +
                                     " bit/s: its driver, ftdi_sio, runs no lower than 184 bit/s")
        << run.text();
    // The adapter never ran at another rate than the one it was found at.
    for (const RateChange& rate : within(job->trace.rates, run.start, run.end))
        EXPECT_NEAR(rate.rate, FOUND_BAUD, 0.02 * FOUND_BAUD);
}

TEST_F(GuestFtdi, AdapterPulledMidTransferEndsTheRun) {
    const RunResult& run = job->unplugged;
    ASSERT_GT(job->unplugged_at, 0) << "the transfer never got going:\n" << run.text();
    ASSERT_EQ(run.exit_code, 1) << run.text();
    std::printf("unplugged: flashwire ended %.2f s after device_del\n",
                run.end - job->unplugged_at);
    EXPECT_LT(run.end - job->unplugged_at, UNPLUG_BOUND_SECONDS);
    const std::string lost = "Lost connection to " + job->device + ": ";
    ASSERT_FALSE(run.output.empty());
    EXPECT_EQ(run.output.back().rfind(lost, 0), 0u) << run.text();
    EXPECT_EQ(std::count_if(
                  run.output.begin(), run.output.end(),
                  [&](const std::string& line) { return line.find(lost) != std::string::npos; }),
              1)
        << run.text();
}

} // namespace
