// The Telnet side of a serial server's connection with the COM port option
// (RFC 2217): what the server's bytes mean, and the bytes to send it. No I/O:
// the port feeds it what came and sends what it gives. Memory stays bounded
// whatever the server sends: a subnegotiation keeps its first bytes only, and
// each refusal of an option is said once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace telnet {

constexpr uint8_t IAC = 255;
constexpr uint8_t DONT = 254;
constexpr uint8_t DO = 253;
constexpr uint8_t WONT = 252;
constexpr uint8_t WILL = 251;
constexpr uint8_t SB = 250;
constexpr uint8_t SE = 240;

constexpr uint8_t BINARY = 0;
constexpr uint8_t SUPPRESS_GO_AHEAD = 3;
constexpr uint8_t COM_PORT = 44;

// The client's COM port commands; the server answers each with its code + 100.
constexpr uint8_t SET_BAUDRATE = 1;
constexpr uint8_t SET_DATASIZE = 2;
constexpr uint8_t SET_PARITY = 3;
constexpr uint8_t SET_STOPSIZE = 4;
constexpr uint8_t SET_CONTROL = 5;
constexpr uint8_t PURGE_DATA = 12;
constexpr uint8_t SERVER_REPLY = 100;

constexpr uint8_t PARITY_NONE = 1;
constexpr uint8_t STOPSIZE_1 = 1;
constexpr uint8_t CONTROL_NO_FLOW_OUT = 1;
constexpr uint8_t CONTROL_DTR_ON = 8;
constexpr uint8_t CONTROL_DTR_OFF = 9;
constexpr uint8_t CONTROL_RTS_ON = 11;
constexpr uint8_t CONTROL_RTS_OFF = 12;
constexpr uint8_t CONTROL_NO_FLOW_IN = 14;
constexpr uint8_t PURGE_RECEIVE = 1;
constexpr uint8_t PURGE_TRANSMIT = 2;

// The longest subnegotiation kept; the server's answers are at most 5 bytes.
constexpr size_t SUBNEGOTIATION_LIMIT = 16;

enum class ComPortState { asked, accepted, refused };

class Session {
  public:
    // What the client says first: it will use the COM port option and send
    // binary, and asks the server to send binary too.
    static void append_greeting(std::vector<uint8_t>& out);
    // Data bytes for the line, every 0xFF doubled.
    static void append_data(std::vector<uint8_t>& out, const uint8_t* bytes, size_t count);
    // A COM port command with its value, every 0xFF in the value doubled.
    static void append_command(std::vector<uint8_t>& out, uint8_t command, const uint8_t* value,
                               size_t size);
    static void append_command(std::vector<uint8_t>& out, uint8_t command, uint8_t value) {
        append_command(out, command, &value, 1);
    }
    static void append_rate(std::vector<uint8_t>& out, uint32_t rate);

    // Reads what the server sent: the line's bytes go to data (at most
    // count of them, 0xFF undoubled), the answers to its negotiation to
    // replies.
    void feed(const uint8_t* bytes, size_t count, std::vector<uint8_t>& data,
              std::vector<uint8_t>& replies);

    ComPortState com_port() const { return com_port_; }
    // Counts the rate answers, so that a caller can tell a new one.
    uint32_t rate_answers() const { return rate_answers_; }
    // The rate of the last answer to SET-BAUDRATE.
    uint32_t reported_rate() const { return reported_rate_; }

  private:
    enum class State { data, command, option, subnegotiation, subnegotiation_command };

    // The byte after an IAC in the data.
    void command_byte(uint8_t byte, std::vector<uint8_t>& data);
    // The byte after an IAC inside a subnegotiation.
    void subnegotiation_command_byte(uint8_t byte);
    // Keeps a byte of the subnegotiation, up to the limit; past it, marks the
    // subnegotiation cut.
    void keep_subnegotiation_byte(uint8_t byte);
    void negotiate(uint8_t verb, uint8_t option, std::vector<uint8_t>& replies);
    // Says verb option unless it was said before: a server that repeats a
    // request gets one answer, not one per request.
    void say_once(uint8_t verb, uint8_t option, std::vector<uint8_t>& replies);
    void end_subnegotiation();

    State state_ = State::data;
    uint8_t verb_ = 0;
    std::vector<uint8_t> subnegotiation_; // at most SUBNEGOTIATION_LIMIT bytes
    bool subnegotiation_cut_ = false;
    ComPortState com_port_ = ComPortState::asked;
    uint32_t rate_answers_ = 0;
    uint32_t reported_rate_ = 0;
    // What was said of each option, per verb (DO, DONT, WONT).
    std::vector<bool> said_ = std::vector<bool>(3 * 256, false);
};

} // namespace telnet
