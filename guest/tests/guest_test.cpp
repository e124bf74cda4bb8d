#include "guest.h"
#include <gtest/gtest.h>
#include <cstdio>
using namespace guest;
TEST(GuestExplore, Ftdi) {
    Guest g(Driver::ftdi, GUEST_TEST_TMP "/explore");
    ASSERT_TRUE(g.ready()) << g.console_log();
    printf("boot %.2f s\n", g.boot_seconds());
    auto a = g.run("stty -F /dev/ttyUSB0 -g; cat /sys/bus/usb-serial/devices/ttyUSB0/latency_timer; ls /sys/class/tty/ttyUSB0/device/ -la; readlink /sys/class/tty/ttyUSB0/device/driver");
    printf("%s rc=%d\n", a.text().c_str(), a.exit_code);
    auto r = g.run("FLASHWIRE_COM1=/dev/ttyUSB0 FLASHWIRE_CONNECT_TIMEOUT=5 flashwire /B9600", Target{{"--baud=9600"}});
    printf("%s rc=%d bytes=%zu\n%s\n", r.text().c_str(), r.exit_code, r.from_guest.size(), r.target_log.c_str());
    g.power_off();
    for (auto& e : g.trace()) if (e.time >= r.start - 0.001 && e.time <= r.end) printf("%.6f %s %s\n", e.time - r.start, e.name.c_str(), e.args.c_str());
    if (!r.from_guest.empty()) printf("first byte %.6f last %.6f\n", r.from_guest.front().time - r.start, r.from_guest.back().time - r.start);
}
