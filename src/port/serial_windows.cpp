#include "platform/clock.h"
#include "platform/windows_internal.h"
#include "port/com_calls_windows.h"
#include "port/serial_port.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

ComCalls com_calls = {GetCommState,       SetCommState, GetCommTimeouts, SetCommTimeouts,
                      EscapeCommFunction, PurgeComm,    CloseHandle};

namespace {

// Writes handed to the driver and not yet finished. A driver may hold a
// write until its bytes are on their way; a few at once keep the line busy
// across the host's wake-ups.
constexpr size_t WRITE_SLOTS = 8;
// How long close() waits for writes still in the driver before dropping them.
constexpr int64_t CLOSE_WAIT_NS = 2'000'000'000;

// The console control handler ends the process on a thread of its own and
// must put the open port's settings back: this copy is all it sees of the
// port, guarded by the lock, so that it never uses a handle being closed.
struct RestoreOnExit {
    HANDLE handle = INVALID_HANDLE_VALUE;
    DCB state{};
    COMMTIMEOUTS timeouts{};
};
SRWLOCK restore_lock = SRWLOCK_INIT;
RestoreOnExit restore_on_exit;

void register_for_exit(const RestoreOnExit& restore) {
    AcquireSRWLockExclusive(&restore_lock);
    restore_on_exit = restore;
    ReleaseSRWLockExclusive(&restore_lock);
}

void unregister_for_exit() {
    AcquireSRWLockExclusive(&restore_lock);
    restore_on_exit.handle = INVALID_HANDLE_VALUE;
    ReleaseSRWLockExclusive(&restore_lock);
}

HANDLE new_event() {
    return CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

class ComPort final : public Port {
  public:
    ComPort(HANDLE handle, std::string name, const DCB& state, const COMMTIMEOUTS& timeouts)
        : handle_(handle), name_(std::move(name)), saved_state_(state), saved_timeouts_(timeouts) {
        wait_.hEvent = new_event();
        read_.hEvent = new_event();
        for (WriteSlot& slot : slots_)
            slot.overlapped.hEvent = new_event();
        register_for_exit({handle_, saved_state_, saved_timeouts_});
    }

    ~ComPort() override {
        close(lost_);
        CloseHandle(wait_.hEvent);
        CloseHandle(read_.hEvent);
        for (WriteSlot& slot : slots_)
            CloseHandle(slot.overlapped.hEvent);
    }

    ComPort(const ComPort&) = delete;
    ComPort& operator=(const ComPort&) = delete;

    const std::string& name() const override { return name_; }

    uint32_t configure(uint32_t line_rate) override {
        if (lost_) return 0;
        DCB state = saved_state_;
        state.DCBlength = sizeof state;
        state.BaudRate = line_rate;
        state.fBinary = TRUE;
        state.fParity = FALSE;
        state.ByteSize = 8;
        state.Parity = NOPARITY;
        state.StopBits = ONESTOPBIT;
        state.fOutxCtsFlow = FALSE;
        state.fOutxDsrFlow = FALSE;
        state.fDsrSensitivity = FALSE;
        state.fOutX = FALSE;
        state.fInX = FALSE;
        state.fTXContinueOnXoff = TRUE;
        state.fErrorChar = FALSE;
        state.fNull = FALSE;
        state.fAbortOnError = FALSE;
        state.fDtrControl = DTR_CONTROL_DISABLE;
        state.fRtsControl = RTS_CONTROL_DISABLE;
        if (!com_calls.set_comm_state(handle_, &state)) return configure_failed();
        // Some devices have no modem lines to drive (a pseudo-terminal under
        // wine, some virtual ports); for them the call is not supported.
        for (DWORD line : {CLRDTR, CLRRTS}) {
            if (!com_calls.escape_comm_function(handle_, line) &&
                GetLastError() != ERROR_NOT_SUPPORTED)
                return configure_failed();
        }
        // No time-outs: a read ends once it has all the bytes it asked for.
        // Reads ask for what is queued (ending at once) or, to wait, for one
        // byte. Both behave alike on Windows and under wine, where
        // WaitCommEvent ends at once on a device without modem lines and the
        // time-outs that make a read return at once keep an overlapped read
        // pending.
        COMMTIMEOUTS timeouts{0, 0, 0, 0, 0};
        if (!com_calls.set_comm_timeouts(handle_, &timeouts)) return configure_failed();
        if (!com_calls.purge_comm(handle_, PURGE_RXABORT | PURGE_RXCLEAR))
            return configure_failed();
        has_held_byte_ = false;
        DCB actual{};
        actual.DCBlength = sizeof actual;
        if (!com_calls.get_comm_state(handle_, &actual)) return configure_failed();
        return actual.BaudRate;
    }

    long write(const uint8_t* bytes, size_t count) override {
        if (lost_) return -1;
        if (count == 0) return 0;
        if (!finish_writes(false)) return -1;
        if (pending_ == WRITE_SLOTS) return 0;
        WriteSlot& slot = slots_[(first_ + pending_) % WRITE_SLOTS];
        // The driver reads the bytes while the write is pending: they stay in
        // the slot until it has finished.
        slot.bytes.assign(bytes, bytes + count);
        reset(slot.overlapped);
        DWORD written = 0;
        if (WriteFile(handle_, slot.bytes.data(), static_cast<DWORD>(count), &written,
                      &slot.overlapped))
            return static_cast<long>(written);
        DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) return lose(error);
        ++pending_;
        return static_cast<long>(count);
    }

    long read(uint8_t* buffer, size_t size) override {
        if (lost_) return -1;
        if (size == 0) return 0;
        size_t got = 0;
        if (has_held_byte_) {
            buffer[got++] = held_byte_;
            has_held_byte_ = false;
        }
        long queued = queued_input();
        if (queued <= 0 || got == size) return queued < 0 && got == 0 ? -1 : static_cast<long>(got);
        // Exactly what is queued, so that the read ends at once.
        DWORD wanted =
            static_cast<DWORD>(std::min<size_t>(size - got, static_cast<size_t>(queued)));
        reset(read_);
        DWORD n = 0;
        if (!ReadFile(handle_, buffer + got, wanted, &n, &read_)) {
            DWORD error = GetLastError();
            if (error == ERROR_IO_PENDING && !GetOverlappedResult(handle_, &read_, &n, TRUE))
                error = GetLastError();
            else if (error == ERROR_IO_PENDING)
                error = ERROR_SUCCESS;
            if (error != ERROR_SUCCESS) {
                lose(error);
                return got > 0 ? static_cast<long>(got) : -1;
            }
        }
        return static_cast<long>(got + n);
    }

    PortWait wait_readable(int64_t deadline_ns) override {
        if (lost_) return PortWait::lost;
        if (has_held_byte_) return PortWait::ready;
        long queued = queued_input();
        if (queued != 0) return queued < 0 ? PortWait::lost : PortWait::ready;
        // A read of one byte, held until read() hands it out: it ends when a
        // byte comes, and is called off at the deadline or an interrupt.
        reset(wait_);
        DWORD n = 0;
        if (ReadFile(handle_, &held_byte_, 1, &n, &wait_)) {
            has_held_byte_ = n == 1;
            return PortWait::ready;
        }
        if (DWORD error = GetLastError(); error != ERROR_IO_PENDING) {
            lose(error);
            return PortWait::lost;
        }
        for (;;) {
            HANDLE handles[2] = {interrupt_event(), wait_.hEvent};
            DWORD result = WaitForMultipleObjects(2, handles, FALSE, wait_ms_until(deadline_ns));
            if (result == WAIT_OBJECT_0 + 1) return finish_wait_read();
            if (result == WAIT_TIMEOUT && monotonic_ns() < deadline_ns) continue;
            if (result == WAIT_FAILED) lose(GetLastError());
            CancelIoEx(handle_, &wait_);
            PortWait waited = finish_wait_read();
            if (waited != PortWait::ready || has_held_byte_ || result == WAIT_OBJECT_0)
                return waited;
            return PortWait::deadline;
        }
    }

    PortWait wait_writable(int64_t deadline_ns) override {
        for (;;) {
            if (lost_ || !finish_writes(false)) return PortWait::lost;
            if (pending_ < WRITE_SLOTS) return PortWait::ready;
            if (monotonic_ns() >= deadline_ns) return PortWait::deadline;
            HANDLE handles[2] = {interrupt_event(), slots_[first_].overlapped.hEvent};
            DWORD result = WaitForMultipleObjects(2, handles, FALSE, wait_ms_until(deadline_ns));
            if (result == WAIT_OBJECT_0) return PortWait::ready;
            if (result == WAIT_FAILED) {
                lose(GetLastError());
                return PortWait::lost;
            }
        }
    }

    long queued_output() override {
        if (lost_ || !finish_writes(false)) return 0;
        COMSTAT status{};
        DWORD errors = 0;
        if (!ClearCommError(handle_, &errors, &status)) {
            lose(GetLastError());
            return 0;
        }
        // Drivers differ in whether the queue counts the writes still pending.
        return static_cast<long>(std::max<size_t>(status.cbOutQue, pending_bytes()));
    }

    // The reset pulse before the init string; false when the device has no
    // modem lines to drive (a pseudo-terminal under wine, some virtual ports).
    bool set_modem_lines(bool dtr, bool rts) override {
        if (lost_) return false;
        return com_calls.escape_comm_function(handle_, dtr ? SETDTR : CLRDTR) &&
               com_calls.escape_comm_function(handle_, rts ? SETRTS : CLRRTS);
    }

    void discard_output() override {
        if (lost_) return;
        com_calls.purge_comm(handle_, PURGE_TXABORT | PURGE_TXCLEAR);
        abandon_writes();
    }

    void close(bool lost) override {
        if (handle_ == INVALID_HANDLE_VALUE) return;
        lost = lost || lost_;
        unregister_for_exit();
        if (!lost) {
            int64_t give_up = monotonic_ns() + CLOSE_WAIT_NS;
            while (pending_ > 0 && finish_writes(false) && pending_ > 0 && monotonic_ns() < give_up)
                WaitForSingleObject(slots_[first_].overlapped.hEvent, wait_ms_until(give_up));
            lost = lost_;
        }
        if (pending_ > 0) {
            com_calls.purge_comm(handle_, PURGE_TXABORT | PURGE_TXCLEAR);
            abandon_writes();
        }
        if (!lost) {
            com_calls.set_comm_timeouts(handle_, &saved_timeouts_);
            com_calls.set_comm_state(handle_, &saved_state_);
        }
        com_calls.close_handle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

    std::string failure() const override { return failure_; }

  private:
    struct WriteSlot {
        OVERLAPPED overlapped{};
        std::vector<uint8_t> bytes;
    };

    static void reset(OVERLAPPED& overlapped) {
        HANDLE event = overlapped.hEvent;
        overlapped = OVERLAPPED{};
        overlapped.hEvent = event;
        ResetEvent(event);
    }

    long lose(DWORD error) {
        // Drivers report a device that went away in many ways (not ready, a
        // broken pipe, access denied, a bad command, an aborted operation,
        // device removed, a general failure, an invalid handle); any failure
        // of a read or write is as final as those.
        if (!lost_) failure_ = system_message(error);
        lost_ = true;
        return -1;
    }

    uint32_t configure_failed() {
        failure_ = system_message(GetLastError());
        return 0;
    }

    long queued_input() {
        COMSTAT status{};
        DWORD errors = 0;
        if (!ClearCommError(handle_, &errors, &status)) return lose(GetLastError());
        return static_cast<long>(status.cbInQue);
    }

    // Collects the one-byte read of a wait once it has ended or been called
    // off: a byte it took is held for read().
    PortWait finish_wait_read() {
        DWORD n = 0;
        if (GetOverlappedResult(handle_, &wait_, &n, TRUE)) {
            has_held_byte_ = n == 1;
            return lost_ ? PortWait::lost : PortWait::ready;
        }
        DWORD error = GetLastError();
        if (error != ERROR_OPERATION_ABORTED) lose(error);
        return lost_ ? PortWait::lost : PortWait::ready;
    }

    // Takes in the writes that have finished, oldest first (or waits for all
    // of them). Gives false once one failed: the device is lost.
    bool finish_writes(bool wait) {
        while (pending_ > 0) {
            DWORD written = 0;
            if (!GetOverlappedResult(handle_, &slots_[first_].overlapped, &written, wait)) {
                DWORD error = GetLastError();
                if (error == ERROR_IO_INCOMPLETE) return true;
                pop_write();
                lose(error);
                return false;
            }
            pop_write();
        }
        return !lost_;
    }

    // Ends the writes still pending without asking how they went: they were
    // dropped on purpose.
    void abandon_writes() {
        for (size_t i = 0; i < pending_; ++i)
            CancelIoEx(handle_, &slots_[(first_ + i) % WRITE_SLOTS].overlapped);
        while (pending_ > 0) {
            DWORD written = 0;
            GetOverlappedResult(handle_, &slots_[first_].overlapped, &written, TRUE);
            pop_write();
        }
    }

    void pop_write() {
        first_ = (first_ + 1) % WRITE_SLOTS;
        --pending_;
    }

    size_t pending_bytes() const {
        size_t bytes = 0;
        for (size_t i = 0; i < pending_; ++i)
            bytes += slots_[(first_ + i) % WRITE_SLOTS].bytes.size();
        return bytes;
    }

    HANDLE handle_;
    std::string name_;
    DCB saved_state_;
    COMMTIMEOUTS saved_timeouts_;
    bool lost_ = false;
    std::string failure_;

    OVERLAPPED wait_{}; // the one-byte read of a wait
    uint8_t held_byte_ = 0;
    bool has_held_byte_ = false;
    OVERLAPPED read_{};
    std::array<WriteSlot, WRITE_SLOTS> slots_{};
    size_t first_ = 0;
    size_t pending_ = 0;
};

PortOpen cannot_open(const std::string& name, DWORD error, const std::string& hint) {
    return failed_with("Cannot open " + name + ": " + system_message(error) + hint);
}

// The COM ports that the system knows, in number order.
std::vector<std::string> com_ports_present() {
    std::vector<char> names(1 << 16);
    DWORD length = 0;
    while ((length = QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()))) ==
               0 &&
           GetLastError() == ERROR_INSUFFICIENT_BUFFER && names.size() < (1u << 24))
        names.resize(names.size() * 2);
    std::vector<std::pair<unsigned long, std::string>> ports;
    for (const char* name = names.data(); length != 0 && *name != '\0';
         name += std::strlen(name) + 1) {
        const char* digits = name + 3;
        if (_strnicmp(name, "COM", 3) != 0 || *digits == '\0' ||
            std::strspn(digits, "0123456789") != std::strlen(digits))
            continue;
        ports.emplace_back(std::strtoul(digits, nullptr, 10), name);
    }
    std::sort(ports.begin(), ports.end());
    std::vector<std::string> listed;
    for (const auto& port : ports)
        listed.push_back(port.second);
    return listed;
}

// Lines after "Cannot open COMn: ..." for a port that does not exist: the
// ports there are, and how to name one.
std::string missing_port_hint(int com_number) {
    const std::string variable = "FLASHWIRE_COM" + std::to_string(com_number);
    const std::vector<std::string> ports = com_ports_present();
    if (ports.empty())
        return "\nNo serial ports found; once one is plugged in, choose it with set " + variable +
               "=COMn, then flashwire ...";
    std::string hint = "\nSerial ports present:";
    for (const std::string& port : ports)
        hint += "\n  " + port;
    return hint + "\nChoose one with " + variable + ", for example set " + variable + "=" +
           ports.back() + ", then flashwire ...";
}

} // namespace

void serial_restore_for_exit() {
    AcquireSRWLockExclusive(&restore_lock);
    if (restore_on_exit.handle != INVALID_HANDLE_VALUE) {
        com_calls.set_comm_timeouts(restore_on_exit.handle, &restore_on_exit.timeouts);
        com_calls.set_comm_state(restore_on_exit.handle, &restore_on_exit.state);
    }
    // Held until the process ends: the port must not close under the restore.
}

PortOpen open_serial_port(int com_number, const std::string& device) {
    std::string name = !device.empty() ? device : "COM" + std::to_string(com_number);
    // COM10 and above exist only in the device namespace; the prefix does for
    // every port.
    const std::string device_prefix = "\\\\.\\";
    std::string path = name.rfind(device_prefix, 0) == 0 ? name : device_prefix + name;

    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        bool busy = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
        bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        return cannot_open(name, error,
                           busy      ? " (in use by another program?)"
                           : missing ? missing_port_hint(com_number)
                                     : "");
    }
    DCB state{};
    state.DCBlength = sizeof state;
    COMMTIMEOUTS timeouts{};
    if (!com_calls.get_comm_state(handle, &state) ||
        !com_calls.get_comm_timeouts(handle, &timeouts)) {
        DWORD error = GetLastError();
        com_calls.close_handle(handle);
        return cannot_open(name, error, " (not a serial port?)");
    }
    return PortOpen(std::make_unique<ComPort>(handle, name, state, timeouts));
}
