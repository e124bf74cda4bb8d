#include "platform/clock.h"
#include "platform/console.h"
#include "platform/process.h"
#include "support/linux/platform_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>
#include <unistd.h>

namespace {

// The handshake's pattern: one byte out, one look at the receiver, again and
// again. Looks that find nothing are spaced a byte time apart; that must
// neither keep our bytes from the line nor hide the answer once it comes.
TEST(ReceiverLook, LooksBetweenBytesStillSendThemAndSeeTheAnswer) {
    for (uint32_t rate : {2400u, 115200u}) {
        SCOPED_TRACE(rate);
        Pty pty;
        ASSERT_GE(pty.master, 0);
        Child child = start_link_child([&](SerialLink& link) {
            start_platform_with_com1(pty.name);
            open_link_or_end(link, rate);
            console_print("ready\n");
            child_wait_for_parent();
            int32_t start = tick_count();
            while (tick_count() - start < 55) {
                send_byte(link, 'x');
                if (link.line->has_byte()) {
                    console_print("answer %d\n", link.line->read());
                    return;
                }
            }
            console_print("no answer\n");
        });
        ASSERT_TRUE(read_until(child, "ready\n"));
        tell_child(child);
        // Our bytes reach the line although the sender only ever looks.
        bool heard = false;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!heard && std::chrono::steady_clock::now() < until) {
            pollfd input{pty.master, POLLIN, 0};
            char byte = 0;
            heard = poll(&input, 1, 50) > 0 && read(pty.master, &byte, 1) == 1 && byte == 'x';
        }
        EXPECT_TRUE(heard);
        const char answer = static_cast<char>(0xA6);
        ASSERT_EQ(write(pty.master, &answer, 1), 1);
        ChildEnd end = finish_child(child);
        EXPECT_EQ(end.how(), "exit 0");
        EXPECT_NE(end.output.find("answer 166\n"), std::string::npos) << end.output;
    }
}

} // namespace
