// The Telnet and RFC 2217 reader and writer of the network ports: the
// server's bytes however TCP cuts them, its negotiation and its answers.
#include "port/telnet.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using telnet::ComPortState;

// One case: segments fed in order to a fresh Session, and everything it must produce across all of
// them. Fields left out expect no data, no replies, the COM port option still asked, and no rate
// answer.
struct Reading {
    const char* name;
    std::vector<Bytes> segments; // as they come off the connection
    Bytes data = {};
    Bytes replies = {};
    ComPortState com_port = ComPortState::asked;
    uint32_t rate_answers = 0;
    uint32_t rate = 0;
};

TEST(TelnetReader, ReadsTheServerHoweverItsBytesAreCut) {
    // IAC SB for option 44 with subcommand 101, the rate answer, followed by 1000 more bytes and
    // no IAC SE.
    Bytes endless{0xFF, 0xFA, 44, 101};
    endless.resize(endless.size() + 1000, 0x07);
    // A DO for option 24, sent twice, draws one WONT 24. WILL 1 draws DONT 1, and WILL 3, sent
    // twice, draws one DO 3. In the rate case, undoubling gives the value bytes 00 FF 01 00, read
    // high byte first as 0x00FF0100. Answers of 3 or 5 value bytes leave the count and the rate at
    // 0.
    const Reading cases[] = {
        {"doubled 0xFF split between segments", {{'a', 0xFF}, {0xFF, 0xA5}}, {'a', 0xFF, 0xA5}},
        {"a run of IAC", {{0xFF, 0xFF, 0xFF}, {0xFF, 0xFF}, {0xFF, 'z'}}, {0xFF, 0xFF, 0xFF, 'z'}},
        {"the option accepted", {{0xFF, 0xFD}, {44, 'x'}}, {'x'}, {}, ComPortState::accepted},
        {"the option refused", {{0xFF, 0xFE, 44}}, {}, {}, ComPortState::refused},
        {"a request for another option, refused once",
         {{0xFF, 0xFD, 24, 0xFF, 0xFD, 24}, {0xFF, 0xFB, 1, 0xFF, 0xFB, 3, 0xFF, 0xFB, 3}},
         {},
         {0xFF, 0xFC, 24, 0xFF, 0xFE, 1, 0xFF, 0xFD, 3}},
        {"the rate answer, its 0xFF doubled, cut anywhere",
         {{0xFF, 0xFA, 44}, {101, 0x00, 0xFF}, {0xFF, 0x01, 0x00, 0xFF}, {0xF0, 'k'}},
         {'k'},
         {},
         ComPortState::asked,
         1,
         0x00FF0100},
        {"rate answers of 3 and 5 bytes tell nothing",
         {{0xFF, 0xFA, 44, 101, 0, 1, 0xC2, 0xFF, 0xF0},
          {0xFF, 0xFA, 44, 101, 0, 1, 0xC2, 0, 0, 0xFF, 0xF0}}},
        {"a subnegotiation that never ends keeps 16 bytes, and the data after its end comes",
         {endless, {0xFF, 0xF0, 'A'}},
         {'A'}},
    };
    for (const Reading& c : cases) {
        SCOPED_TRACE(c.name);
        telnet::Session session;
        Bytes data, replies;
        // Data and replies accumulate over all segments, so the results must not depend on where a
        // segment boundary falls.
        for (const Bytes& segment : c.segments)
            session.feed(segment.data(), segment.size(), data, replies);
        EXPECT_EQ(data, c.data);
        EXPECT_EQ(replies, c.replies);
        EXPECT_EQ(session.com_port(), c.com_port);
        EXPECT_EQ(session.rate_answers(), c.rate_answers);
        EXPECT_EQ(session.reported_rate(), c.rate);
    }
}

// append_data doubles each 0xFF. append_rate writes IAC SB 44 1, then the four rate bytes high
// byte first with each 0xFF doubled, then IAC SE: 0xFF00FF02 becomes FF FF 00 FF FF 02.
TEST(TelnetWriter, DoublesEvery0xFFOfDataAndOfACommandValue) {
    Bytes out;
    const Bytes data{0xFF, 0xA5, 0xFF, 0xFF};
    telnet::Session::append_data(out, data.data(), data.size());
    telnet::Session::append_rate(out, 0xFF00FF02);
    EXPECT_EQ(out, (Bytes{0xFF, 0xFF, 0xA5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFA, 44, 1, 0xFF, 0xFF,
                          0x00, 0xFF, 0xFF, 0x02, 0xFF, 0xF0}));
}

} // namespace
