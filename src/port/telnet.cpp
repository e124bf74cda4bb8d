#include "port/telnet.h"

namespace telnet {

void Session::append_greeting(std::vector<uint8_t>& out) {
    for (uint8_t option : {COM_PORT, BINARY})
        out.insert(out.end(), {IAC, WILL, option});
    out.insert(out.end(), {IAC, DO, BINARY});
}

void Session::append_data(std::vector<uint8_t>& out, const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        out.push_back(bytes[i]);
        if (bytes[i] == IAC) out.push_back(IAC);
    }
}

void Session::append_command(std::vector<uint8_t>& out, uint8_t command, const uint8_t* value,
                             size_t size) {
    out.insert(out.end(), {IAC, SB, COM_PORT, command});
    append_data(out, value, size);
    out.insert(out.end(), {IAC, SE});
}

void Session::append_rate(std::vector<uint8_t>& out, uint32_t rate) {
    const uint8_t value[4] = {static_cast<uint8_t>(rate >> 24), static_cast<uint8_t>(rate >> 16),
                              static_cast<uint8_t>(rate >> 8), static_cast<uint8_t>(rate)};
    append_command(out, SET_BAUDRATE, value, sizeof value);
}

void Session::feed(const uint8_t* bytes, size_t count, std::vector<uint8_t>& data,
                   std::vector<uint8_t>& replies) {
    for (size_t i = 0; i < count; ++i) {
        const uint8_t byte = bytes[i];
        switch (state_) {
        case State::data:
            if (byte == IAC)
                state_ = State::command;
            else
                data.push_back(byte);
            break;
        case State::command:
            command_byte(byte, data);
            break;
        case State::option:
            negotiate(verb_, byte, replies);
            state_ = State::data;
            break;
        case State::subnegotiation:
            if (byte == IAC)
                state_ = State::subnegotiation_command;
            else
                keep_subnegotiation_byte(byte);
            break;
        case State::subnegotiation_command:
            subnegotiation_command_byte(byte);
            break;
        }
    }
}

void Session::command_byte(uint8_t byte, std::vector<uint8_t>& data) {
    state_ = State::data;
    if (byte == IAC) {
        data.push_back(IAC);
    } else if (byte >= WILL) {
        verb_ = byte;
        state_ = State::option;
    } else if (byte == SB) {
        subnegotiation_.clear();
        subnegotiation_cut_ = false;
        state_ = State::subnegotiation;
    }
    // Anything else (NOP, GA, a stray SE...) says nothing to us.
}

void Session::subnegotiation_command_byte(uint8_t byte) {
    if (byte == SE) {
        end_subnegotiation();
        state_ = State::data;
        return;
    }
    if (byte == IAC)
        keep_subnegotiation_byte(IAC);
    else
        // IAC and anything but SE or IAC inside a subnegotiation: a server
        // that lost track; what came so far is dropped.
        subnegotiation_cut_ = true;
    state_ = State::subnegotiation;
}

void Session::keep_subnegotiation_byte(uint8_t byte) {
    if (subnegotiation_.size() < SUBNEGOTIATION_LIMIT)
        subnegotiation_.push_back(byte);
    else
        subnegotiation_cut_ = true;
}

void Session::negotiate(uint8_t verb, uint8_t option, std::vector<uint8_t>& replies) {
    switch (verb) {
    case DO:
        // The client said WILL to these at the start; the rest it will not do.
        if (option == COM_PORT) {
            com_port_ = ComPortState::accepted;
        } else if (option != BINARY) {
            say_once(WONT, option, replies);
        }
        break;
    case DONT:
        if (option == COM_PORT) com_port_ = ComPortState::refused;
        break;
    case WILL:
        // Binary was asked for; suppressing go-ahead is welcome; the rest not.
        if (option == SUPPRESS_GO_AHEAD)
            say_once(DO, option, replies);
        else if (option != BINARY)
            say_once(DONT, option, replies);
        break;
    default: // WONT: the server does not, and was not asked to but for binary.
        break;
    }
}

void Session::say_once(uint8_t verb, uint8_t option, std::vector<uint8_t>& replies) {
    const size_t slot = (verb == DO ? 0 : verb == DONT ? 1 : 2) * 256 + option;
    if (said_[slot]) return;
    said_[slot] = true;
    replies.insert(replies.end(), {IAC, verb, option});
}

void Session::end_subnegotiation() {
    const std::vector<uint8_t>& s = subnegotiation_;
    if (subnegotiation_cut_ || s.size() < 2 || s[0] != COM_PORT) return;
    // The answer to SET-BAUDRATE: the rate in 4 bytes, most significant
    // first. An answer of another size tells nothing.
    if (s[1] == SERVER_REPLY + SET_BAUDRATE && s.size() == 6) {
        reported_rate_ = static_cast<uint32_t>(s[2]) << 24 | static_cast<uint32_t>(s[3]) << 16 |
                         static_cast<uint32_t>(s[4]) << 8 | s[5];
        ++rate_answers_;
    }
}

} // namespace telnet
