// What the POSIX port asks of its device, recorded through the table of
// device-control calls: a pseudo-terminal has no modem lines, no serial flags
// and no real rate, so only a recording shows that DTR and RTS are cleared and
// never raised, that the serial flags go back exactly as they were found, and
// that the settings are put back only once the bytes written had their line
// time.
#include "link/line.h"
#include "platform/clock.h"
#include "support/linux/platform_test_support.h"
#include "port/device_control_linux.h"
#include "port/open_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ioctl.h>
#include <vector>

namespace {

struct Call {
    std::string what;
    int64_t at_ns;
    unsigned long request = 0;
    int lines = 0;
    serial_struct serial{};
};

std::vector<Call> calls;
uint32_t rate_reported = 0; // 0: what the device itself reports
const PosixDeviceControl real_control = posix_device_control;

serial_struct found_serial() {
    serial_struct serial{};
    serial.type = 4;
    serial.line = 7;
    serial.flags = 0x1000 | 0x0040; // low latency not among them
    serial.xmit_fifo_size = 16;
    serial.baud_base = 921600;
    return serial;
}

const PosixDeviceControl recorder = {
    [](int fd) {
        calls.push_back({"save", monotonic_ns()});
        return real_control.save_settings(fd);
    },
    [](int fd, uint32_t rate) {
        calls.push_back({"set_raw", monotonic_ns()});
        uint32_t actual = real_control.set_raw(fd, rate);
        return rate_reported != 0 ? rate_reported : actual;
    },
    [](int fd) {
        calls.push_back({"restore", monotonic_ns()});
        real_control.restore_settings(fd);
    },
    [](int, unsigned long request, int lines) {
        calls.push_back({"modem_lines", monotonic_ns(), request, lines});
        return 0;
    },
    [](int, serial_struct& serial) {
        serial = found_serial();
        calls.push_back({"get_serial", monotonic_ns(), 0, 0, serial});
        return 0;
    },
    [](int, const serial_struct& serial) {
        calls.push_back({"set_serial", monotonic_ns(), 0, 0, serial});
        return 0;
    },
    [](int fd, int bound_ms) {
        calls.push_back({"drain", monotonic_ns()});
        real_control.drain(fd, bound_ms);
    },
};

struct Case {
    const char* name;
    uint32_t rate;
    int bytes;              // written just before the line closes
    uint32_t rate_reported; // 0: as asked
};

class DeviceControl : public testing::TestWithParam<Case> {};

TEST_P(DeviceControl, ModemLinesSerialFlagsAndWhenTheSettingsGoBack) {
    const Case& c = GetParam();
    Pty pty;
    ASSERT_FALSE(pty.name.empty());
    setenv("FLASHWIRE_COM1", pty.name.c_str(), 1);
    calls.clear();
    rate_reported = c.rate_reported;
    posix_device_control = recorder;

    PortOpen opened = open_port(1);
    ASSERT_TRUE(opened.value) << opened.message;
    Line line(std::move(opened.value));
    Result<> configured = line.configure(c.rate);
    EXPECT_EQ(configured.ok(), c.rate_reported == 0) << configured.message;
    const int64_t byte_ns = 10'000'000'000LL / c.rate;
    int64_t first_write = monotonic_ns();
    for (int i = 0; i < c.bytes; ++i) {
        while (!line.ready_to_send())
            line.wait_send();
        line.write(static_cast<uint8_t>(i));
    }
    line.close();
    posix_device_control = real_control;

    int raised = 0;
    int cleared = 0;
    for (const Call& call : calls) {
        if (call.what != "modem_lines") continue;
        if (call.request == TIOCMBIS) ++raised;
        if (call.request == TIOCMBIC && call.lines == (TIOCM_DTR | TIOCM_RTS)) ++cleared;
    }
    EXPECT_EQ(raised, 0) << "DTR or RTS raised";
    // Once as the first call on the port, against the kernel's raise at open;
    // once after the rate, against the raise on leaving rate 0.
    EXPECT_EQ(cleared, 2);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().what, "modem_lines");
    EXPECT_EQ(calls.front().request, TIOCMBIC);

    // Low latency asked for at open, the flags found put back at the end.
    std::vector<serial_struct> set;
    for (const Call& call : calls)
        if (call.what == "set_serial") set.push_back(call.serial);
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set[0].flags, found_serial().flags | ASYNC_LOW_LATENCY);
    serial_struct expected = found_serial();
    EXPECT_EQ(std::memcmp(&set[1], &expected, sizeof expected), 0)
        << "the serial flags went back as 0x" << std::hex << set[1].flags;

    int restores = 0;
    int64_t restored_at = 0;
    for (const Call& call : calls) {
        if (call.what != "restore") continue;
        ++restores;
        restored_at = call.at_ns;
    }
    ASSERT_EQ(restores, 1);
    // The transmitter empties before the settings change, on a line that
    // was set up.
    auto drain = std::find_if(calls.begin(), calls.end(),
                              [](const Call& call) { return call.what == "drain"; });
    if (c.rate_reported == 0) {
        ASSERT_NE(drain, calls.end());
        EXPECT_LE(drain->at_ns, restored_at);
    }
    // Every byte handed over leaves the wire before the rate changes back.
    EXPECT_GE(restored_at - first_write, c.bytes * byte_ns)
        << "settings put back " << (restored_at - first_write) / 1000 << " us after the first of "
        << c.bytes << " bytes at " << c.rate << " bit/s";
    char drained[4096];
    while (read(pty.master, drained, sizeof drained) > 0) {
    }
}

const Case cases[] = {
    {"low_rate", 300, 8, 0},
    // The run ends with bytes still gathered and more on their way, as when
    // a run is aborted in the middle of a stream.
    {"mid_stream", 2400, 150, 0},
    {"rate_refused", 115200, 0, 100000},
};

INSTANTIATE_TEST_SUITE_P(Ports, DeviceControl, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
