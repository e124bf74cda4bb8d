// The emulated target's reset fault: the byte it comes on is lost, the
// bootloader waits for the init string again, and the flash keeps its data.
#include "emulator/emulated_target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes feed(EmulatedTarget& target, const Bytes& bytes) {
    Bytes out;
    for (uint8_t b : bytes) {
        std::vector<TargetReply> replies;
        target_receive(target, b, 0, replies);
        for (const TargetReply& r : replies)
            out.push_back(r.byte);
    }
    return out;
}

TEST(TargetReset, RestartsAsleepWithTheFlashKept) {
    const Bytes wake = {'T', 'o', 'v', 'u', 0xFF};
    TargetSettings settings;
    settings.buffer_size = 4;
    settings.block_write_ns = 0;
    // Wake (5), program command and block (6), end of data (2): the reset
    // comes on the 14th byte, the lead byte of the next command.
    settings.reset_at_host_byte = 14;
    EmulatedTarget target;
    target_reset(target, settings);

    EXPECT_EQ(feed(target, wake), Bytes{0xA6});
    EXPECT_EQ(feed(target, {0xA5, 0x04, 1, 2, 3, 4}), Bytes{0xA9});
    EXPECT_EQ(feed(target, {0xA5, 0x80}), Bytes{0xAA});
    // Asleep: a command is no command, and the next one neither.
    EXPECT_EQ(feed(target, {0xA5, 0x00, 0xA5, 0x00}), Bytes{});
    ASSERT_FALSE(target.log.empty());
    EXPECT_EQ(target.log.back(), "fault: reset at host byte 14 (0xA5)");
    EXPECT_EQ(feed(target, wake), Bytes{0xA6});
    EXPECT_EQ(feed(target, {0xA5, 0x07, 1, 2, 3, 4, 0xA5, 0x80}), (Bytes{0xA9, 0xAA}));
    EXPECT_EQ(Bytes(target.flash.begin(), target.flash.begin() + 5), (Bytes{1, 2, 3, 4, 0xFF}));
}

} // namespace
