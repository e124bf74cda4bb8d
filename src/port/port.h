// What the line needs from the thing at its far end: a serial device of the
// operating system, the built-in emulated target, or a test's fake. The port
// is picked once, when the line opens; everything that is not a call into the
// device (pacing, gathering, when to flush, echo handling) lives above it, in
// the line, written once for every port. No call blocks unless it says so.
#pragma once

#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

enum class PortWait {
    ready,    // readable (or writable) now, or a signal cut the wait short
    deadline, // the deadline passed first
    lost,     // the device is gone; failure() tells why
};

class Port {
  public:
    virtual ~Port() = default;

    // The name that messages show: "/dev/ttyUSB0", "COM3".
    virtual const std::string& name() const = 0;
    // Raw 8N1, receiver on, no flow control, DTR and RTS off, at line_rate
    // bit/s; drops whatever has come in. Gives the rate the device reports
    // back, or 0 when it cannot be set (failure() tells why).
    virtual uint32_t configure(uint32_t line_rate) = 0;
    // Hands bytes to the device: how many it took (0 when its queue is full),
    // or -1 when the device is lost.
    virtual long write(const uint8_t* bytes, size_t count) = 0;
    // What has come in: how many bytes were read (0 when none), or -1 when
    // the device is lost.
    virtual long read(uint8_t* buffer, size_t size) = 0;
    // Blocks until input is waiting, the CLOCK_MONOTONIC deadline passes, or
    // a signal asks the run to end.
    virtual PortWait wait_readable(int64_t deadline_ns) = 0;
    // Blocks until the device takes output again, or the deadline passes.
    virtual PortWait wait_writable(int64_t deadline_ns) = 0;
    // Bytes the device still holds for output; 0 when it cannot tell.
    virtual long queued_output() = 0;
    // Drops output the device still holds (a device that takes no more).
    virtual void discard_output() = 0;
    // Asserts (true) or releases (false) DTR and RTS; false when the device
    // has no modem lines, as a pseudo-terminal, a TCP stream or the emulated
    // target.
    virtual bool set_modem_lines(bool dtr, bool rts) = 0;
    // Puts back the settings found when the port opened and closes it. A lost
    // device gets no settings and no wait.
    virtual void close(bool lost) = 0;
    // The reason of the last failure, in the system's words.
    virtual std::string failure() const = 0;
};

// A port as it opens: the port, or the text to show why it could not be had
// ("Cannot open /dev/ttyS0: ...", and lines of hints).
using PortOpen = ResultWith<std::unique_ptr<Port>>;
