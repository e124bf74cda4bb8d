// The Telnet and RFC 2217 reader on whatever a server may send: option
// negotiation, subnegotiations cut short or never ended, runs of IAC, rate
// answers of any size, all cut into TCP segments anywhere.
#include "fuzz_input.h"
#include "fuzz_targets.h"

#include "port/telnet.h"

#include <vector>

namespace {

struct Read {
    std::vector<uint8_t> data;
    std::vector<uint8_t> replies;
    telnet::ComPortState com_port;
    uint32_t rate_answers;
    uint32_t rate;

    bool operator==(const Read&) const = default;
};

// Feeds the bytes in segments of the given sizes (cycled; 0 stands for 1).
Read read_in_segments(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& sizes) {
    telnet::Session session;
    Read read;
    size_t at = 0;
    for (size_t i = 0; at < bytes.size(); ++i) {
        size_t size = sizes.empty() ? bytes.size() : sizes[i % sizes.size()];
        size = std::min(std::max<size_t>(size, 1), bytes.size() - at);
        session.feed(bytes.data() + at, size, read.data, read.replies);
        at += size;
    }
    read.com_port = session.com_port();
    read.rate_answers = session.rate_answers();
    read.rate = session.reported_rate();
    return read;
}

} // namespace

std::string fuzz_telnet(const uint8_t* data, size_t size) {
    FuzzInput input{data, size};
    const std::vector<uint8_t> sizes = input.bytes(input.byte() % 8);
    const std::vector<uint8_t> server = input.rest();

    const Read whole = read_in_segments(server, {});
    const Read cut = read_in_segments(server, sizes);
    if (!(whole == cut)) return "the reading depends on where the segments end";
    if (whole.data.size() > server.size()) return "more data out than bytes in";
    // Each refusal or acceptance is said once: 3 verbs for 256 options.
    if (whole.replies.size() > 3 * 256 * 3) return "negotiation answers without bound";

    // The server's bytes as data: doubled by the writer, read back as they were.
    std::vector<uint8_t> doubled;
    telnet::Session::append_data(doubled, server.data(), server.size());
    if (read_in_segments(doubled, sizes).data != server) return "0xFF doubling does not round-trip";

    // A rate answer with any value, every 0xFF of it doubled.
    FuzzInput rate_input{data, size};
    const uint32_t rate = static_cast<uint32_t>(rate_input.word()) << 16 | rate_input.word();
    const uint8_t value[4] = {static_cast<uint8_t>(rate >> 24), static_cast<uint8_t>(rate >> 16),
                              static_cast<uint8_t>(rate >> 8), static_cast<uint8_t>(rate)};
    std::vector<uint8_t> answer;
    telnet::Session::append_command(answer, telnet::SERVER_REPLY + telnet::SET_BAUDRATE, value,
                                    sizeof value);
    const Read answered = read_in_segments(answer, sizes);
    if (answered.rate_answers != 1 || answered.rate != rate || !answered.data.empty())
        return "a rate answer is not read as sent";
    return {};
}
