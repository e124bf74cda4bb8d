// The COM port's settings and modem lines, seen through the calls it makes.
// The port is opened on the null device, whose handle takes any I/O; the
// calls that would change a real port's settings go to a recorder standing
// in for a device that another program left with DTR and RTS on and flow
// control set.
#include "port/com_calls_windows.h"
#include "port/open_port.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Device {
    DCB state{};
    COMMTIMEOUTS timeouts{};
    // The rate the device runs at whatever it is asked (0: the one asked).
    DWORD fixed_rate = 0;
    DWORD escape_error = 0; // EscapeCommFunction fails with this (0: succeeds)
    bool state_readable = true;

    std::vector<DCB> states_set;
    std::vector<DWORD> escapes;
    std::vector<DWORD> purges;
    int handles_closed = 0;
};

Device device;

BOOL WINAPI get_state(HANDLE, LPDCB state) {
    if (!device.state_readable) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    *state = device.state;
    return TRUE;
}

BOOL WINAPI set_state(HANDLE, LPDCB state) {
    device.states_set.push_back(*state);
    device.state = *state;
    if (device.fixed_rate != 0) device.state.BaudRate = device.fixed_rate;
    return TRUE;
}

BOOL WINAPI get_timeouts(HANDLE, LPCOMMTIMEOUTS timeouts) {
    *timeouts = device.timeouts;
    return TRUE;
}

BOOL WINAPI set_timeouts(HANDLE, LPCOMMTIMEOUTS timeouts) {
    device.timeouts = *timeouts;
    return TRUE;
}

BOOL WINAPI escape(HANDLE, DWORD function) {
    device.escapes.push_back(function);
    if (device.escape_error == 0) return TRUE;
    SetLastError(device.escape_error);
    return FALSE;
}

BOOL WINAPI purge(HANDLE, DWORD flags) {
    device.purges.push_back(flags);
    return TRUE;
}

BOOL WINAPI close_handle(HANDLE handle) {
    ++device.handles_closed;
    return CloseHandle(handle);
}

DCB left_by_another_program() {
    DCB state{};
    state.DCBlength = sizeof state;
    state.BaudRate = 9600;
    state.fBinary = TRUE;
    state.fParity = TRUE;
    state.ByteSize = 7;
    state.Parity = EVENPARITY;
    state.StopBits = TWOSTOPBITS;
    state.fOutxCtsFlow = TRUE;
    state.fOutxDsrFlow = TRUE;
    state.fDsrSensitivity = TRUE;
    state.fOutX = TRUE;
    state.fInX = TRUE;
    state.fDtrControl = DTR_CONTROL_ENABLE;
    state.fRtsControl = RTS_CONTROL_HANDSHAKE;
    state.XonChar = 0x11;
    state.XoffChar = 0x13;
    return state;
}

bool same_state(const DCB& a, const DCB& b) {
    return a.BaudRate == b.BaudRate && a.fParity == b.fParity && a.ByteSize == b.ByteSize &&
           a.Parity == b.Parity && a.StopBits == b.StopBits && a.fOutxCtsFlow == b.fOutxCtsFlow &&
           a.fOutxDsrFlow == b.fOutxDsrFlow && a.fDsrSensitivity == b.fDsrSensitivity &&
           a.fOutX == b.fOutX && a.fInX == b.fInX && a.fDtrControl == b.fDtrControl &&
           a.fRtsControl == b.fRtsControl;
}

class ComPortTest : public testing::Test {
  protected:
    void SetUp() override {
        saved_calls = com_calls;
        com_calls = {get_state, set_state, get_timeouts, set_timeouts, escape, purge, close_handle};
        reset_device();
    }
    void TearDown() override { com_calls = saved_calls; }

    static void reset_device() {
        device = Device{};
        device.state = left_by_another_program();
        device.timeouts = {50, 10, 500, 5, 200};
        name_port("NUL");
    }

    static void name_port(const char* name) { _putenv_s("FLASHWIRE_COM4", name); }

    ComCalls saved_calls{};
};

TEST_F(ComPortTest, ConfigureSetsARawLineWithDtrAndRtsOff) {
    PortOpen opened = open_port(4);
    ASSERT_NE(opened.value, nullptr) << opened.message;
    EXPECT_EQ(opened.value->name(), "NUL");
    EXPECT_EQ(opened.value->configure(115200), 115200u);

    ASSERT_EQ(device.states_set.size(), 1u);
    const DCB& set = device.states_set[0];
    EXPECT_EQ(set.BaudRate, 115200u);
    EXPECT_EQ(set.ByteSize, 8);
    EXPECT_EQ(set.Parity, NOPARITY);
    EXPECT_EQ(set.StopBits, ONESTOPBIT);
    EXPECT_FALSE(set.fParity);
    EXPECT_FALSE(set.fOutxCtsFlow);
    EXPECT_FALSE(set.fOutxDsrFlow);
    EXPECT_FALSE(set.fDsrSensitivity);
    EXPECT_FALSE(set.fOutX);
    EXPECT_FALSE(set.fInX);
    EXPECT_EQ(set.fDtrControl, static_cast<DWORD>(DTR_CONTROL_DISABLE));
    EXPECT_EQ(set.fRtsControl, static_cast<DWORD>(RTS_CONTROL_DISABLE));
    // Both lines are lowered, and nothing ever raises one.
    EXPECT_EQ(device.escapes, (std::vector<DWORD>{CLRDTR, CLRRTS}));
    // No time-outs: a read ends when it has what it asked for, as the
    // port's waits need.
    EXPECT_EQ(device.timeouts.ReadIntervalTimeout, 0u);
    EXPECT_EQ(device.timeouts.ReadTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(device.timeouts.ReadTotalTimeoutConstant, 0u);
    // What came in before the line was set is dropped.
    ASSERT_FALSE(device.purges.empty());
    EXPECT_TRUE(device.purges.back() & PURGE_RXCLEAR);
    opened.value->close(false);
}

TEST_F(ComPortTest, CloseRestoresTheSettingsFoundAtOpen) {
    const DCB original = device.state;
    const COMMTIMEOUTS original_timeouts = device.timeouts;
    PortOpen opened = open_port(4);
    ASSERT_NE(opened.value, nullptr) << opened.message;
    ASSERT_EQ(opened.value->configure(38400), 38400u);
    ASSERT_FALSE(same_state(device.state, original));

    opened.value->close(false);
    EXPECT_TRUE(same_state(device.state, original));
    EXPECT_EQ(device.timeouts.ReadIntervalTimeout, original_timeouts.ReadIntervalTimeout);
    EXPECT_EQ(device.timeouts.ReadTotalTimeoutConstant, original_timeouts.ReadTotalTimeoutConstant);
    EXPECT_EQ(device.timeouts.WriteTotalTimeoutConstant,
              original_timeouts.WriteTotalTimeoutConstant);
    EXPECT_EQ(device.handles_closed, 1);
    // A second close, and the destructor, leave the closed handle alone.
    opened.value->close(false);
    opened.value.reset();
    EXPECT_EQ(device.handles_closed, 1);
}

TEST_F(ComPortTest, ALostDeviceGetsNoSettingsOnClose) {
    PortOpen opened = open_port(4);
    ASSERT_NE(opened.value, nullptr) << opened.message;
    ASSERT_EQ(opened.value->configure(115200), 115200u);
    size_t states_before = device.states_set.size();
    opened.value->close(true);
    EXPECT_EQ(device.states_set.size(), states_before);
    EXPECT_EQ(device.handles_closed, 1);
}

TEST_F(ComPortTest, TheRateIsTheOneTheDeviceReportsBack) {
    // As a driver that keeps its rate when asked for one it cannot make.
    device.fixed_rate = 115200;
    PortOpen opened = open_port(4);
    ASSERT_NE(opened.value, nullptr) << opened.message;
    EXPECT_EQ(opened.value->configure(250000), 115200u);
    opened.value->close(false);
}

TEST_F(ComPortTest, ModemLinesThatCannotBeDrivenAreNoError) {
    struct Case {
        DWORD error;
        bool configures;
    };
    for (Case c : {Case{ERROR_NOT_SUPPORTED, true}, Case{ERROR_GEN_FAILURE, false}}) {
        reset_device();
        device.escape_error = c.error;
        PortOpen opened = open_port(4);
        ASSERT_NE(opened.value, nullptr) << opened.message;
        uint32_t rate = opened.value->configure(115200);
        EXPECT_EQ(rate != 0, c.configures) << "error " << c.error;
        if (!c.configures) {
            EXPECT_FALSE(opened.value->failure().empty());
        }
        opened.value->close(false);
    }
}

TEST_F(ComPortTest, TheResetPulseDrivesTheLinesItNames) {
    struct Case {
        bool dtr, rts;
        std::vector<DWORD> escapes; // after the two that configure sends
    };
    const Case cases[] = {
        {true, false, {SETDTR, CLRRTS}},
        {false, true, {CLRDTR, SETRTS}},
        {true, true, {SETDTR, SETRTS}},
        {false, false, {CLRDTR, CLRRTS}},
    };
    for (const Case& c : cases) {
        reset_device();
        PortOpen opened = open_port(4);
        ASSERT_NE(opened.value, nullptr) << opened.message;
        ASSERT_EQ(opened.value->configure(115200), 115200u);
        device.escapes.clear();
        EXPECT_TRUE(opened.value->set_modem_lines(c.dtr, c.rts));
        EXPECT_EQ(device.escapes, c.escapes) << "dtr " << c.dtr << " rts " << c.rts;
        opened.value->close(false);
    }
    // A device without modem lines: the pulse is reported as not given.
    reset_device();
    PortOpen opened = open_port(4);
    ASSERT_NE(opened.value, nullptr) << opened.message;
    device.escape_error = ERROR_NOT_SUPPORTED;
    ASSERT_EQ(opened.value->configure(115200), 115200u);
    EXPECT_FALSE(opened.value->set_modem_lines(true, false));
    opened.value->close(false);
}

TEST_F(ComPortTest, OpenErrorsNameThePortAsTheUserNamedIt) {
    struct Case {
        const char* name;
        bool state_readable;
        const char* starts;
        const char* ends;
    };
    const Case cases[] = {
        // No host maps a port this high: the name does not exist.
        {"COM250", true, "Cannot open COM250: ", ""},
        {"\\\\.\\COM250", true, "Cannot open \\\\.\\COM250: ", ""},
        // A device that is no serial port.
        {"NUL", false, "Cannot open NUL: ", " (not a serial port?)"},
    };
    for (const Case& c : cases) {
        name_port(c.name);
        device.state_readable = c.state_readable;
        device.handles_closed = 0;
        PortOpen opened = open_port(4);
        EXPECT_EQ(opened.value, nullptr) << c.name;
        // The first line as on Linux; for a port that does not exist, lines
        // of hints follow it.
        const std::string first = opened.message.substr(0, opened.message.find('\n'));
        EXPECT_EQ(first.rfind(c.starts, 0), 0u) << opened.message;
        std::string ends = c.ends;
        EXPECT_GT(first.size(), std::string(c.starts).size() + ends.size()) << opened.message;
        EXPECT_EQ(first.compare(first.size() - ends.size(), ends.size(), ends), 0)
            << opened.message;
        // The system's message, its line end trimmed.
        EXPECT_EQ(first.find('\r'), std::string::npos) << opened.message;
        EXPECT_NE(first.back(), ' ') << opened.message;
        if (c.state_readable) {
            EXPECT_NE(opened.message.find("\nChoose one with FLASHWIRE_COM4"), std::string::npos)
                << opened.message;
        } else {
            EXPECT_EQ(first, opened.message)
                << "a port that is there but no serial port gets no hints";
        }
        if (!c.state_readable) {
            EXPECT_EQ(device.handles_closed, 1);
        }
    }
}

TEST_F(ComPortTest, TheDevicePrefixIsAddedOnlyWhenMissing) {
    for (const char* name : {"NUL", "\\\\.\\NUL"}) {
        name_port(name);
        PortOpen opened = open_port(4);
        ASSERT_NE(opened.value, nullptr) << name << ": " << opened.message;
        EXPECT_EQ(opened.value->name(), name);
        opened.value->close(false);
    }
}

} // namespace
