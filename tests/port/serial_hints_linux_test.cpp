// The lines after "Cannot open ...": the serial devices there are (a scratch
// /dev), the processes that hold a device (a pseudo-terminal held with the
// lock by a child, found through the real /proc and through a scratch one),
// and who may open it; and that a pseudo-terminal has no modem lines.
#include "support/linux/platform_test_support.h"
#include "port/open_port.h"
#include "port/serial_hints_linux.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The exact lines that busy_device_hints adds after a holder named ModemManager. They are compared
// whole, so any change to the wording has to be made here as well.
const std::string MODEM_MANAGER_HINT =
    "ModemManager takes new USB serial adapters for a while to probe them for a modem; stop it "
    "with \"sudo systemctl stop ModemManager\", or keep it off this adapter with a udev rule that "
    "sets ENV{ID_MM_DEVICE_IGNORE}=\"1\"";

// Returns an empty directory under the system temp directory. Its name carries this process id and
// the given name, so concurrent test processes get different directories. Anything left there from
// an earlier run with the same pid and name is removed first.
fs::path scratch(const std::string& name) {
    fs::path dir =
        fs::temp_directory_path() / ("flashwire-hints-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Creates the parent directories, then writes a regular file holding a single newline.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path).put('\n');
}

// Ends every line with a newline, the last one included, so a result compares with a whole
// expected text. An empty list gives an empty string.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// COM n set to the device for the length of a test.
struct ComDevice {
    // "FLASHWIRE_COM" followed by the number, e.g. FLASHWIRE_COM2 for com 2. It is kept so the
    // destructor unsets the same name.
    std::string variable;
    ComDevice(int com, const std::string& device)
        : variable("FLASHWIRE_COM" + std::to_string(com)) {
        // The third argument 1 overwrites any value already set. The open_port calls below find
        // the device for COM n through this variable.
        setenv(variable.c_str(), device.c_str(), 1);
    }
    ~ComDevice() { unsetenv(variable.c_str()); }
};

// A child that holds the device open with the lock that terminal programs
// take, under a name of its own, until told to go.
struct Holder {
    Child child;
    explicit Holder(const std::string& device) {
        child = start_child([device] {
            // O_NOCTTY keeps the pseudo-terminal from becoming the child's controlling terminal.
            int fd = open(device.c_str(), O_RDWR | O_NOCTTY);
            // The nonblocking exclusive flock fails at once if the device is already locked. The
            // failure line differs from "holding", so the parent's wait for "holding\n" fails and
            // shows what the child printed.
            if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
                std::printf("cannot hold %s\n", device.c_str());
                // Flushed so the line reaches the parent now, while the child is still alive,
                // rather than at exit.
                std::fflush(stdout);
                return;
            }
            // Sets the name that /proc/<pid>/comm reports, which the hints print in brackets after
            // the pid.
            prctl(PR_SET_NAME, "hint-holder");
            // Printed only after the lock is taken and the name is set, so the parent never checks
            // a half-prepared child.
            std::printf("holding\n");
            std::fflush(stdout);
            // Blocks, keeping the descriptor and the lock, until the parent's tell_child.
            child_wait_for_parent();
        });
    }
    // Tells the child to go, then reaps it, so the device is free again before the test ends.
    ~Holder() {
        tell_child(child);
        finish_child(child);
    }
};

TEST(SerialHints, MissingDeviceListsTheSerialDevicesThereAre) {
    struct Case {
        const char* name;
        std::vector<std::string> files;                         // made under the scratch /dev
        std::vector<std::pair<std::string, std::string>> links; // by-id name, target
        int com;
        std::string expected; // {dev} stands for the scratch /dev
    };
    // In the first case a bare ttyUSB with no number, ttyS* and console are not counted. In the
    // second, adapters appear in numeric order (1, 2, 10) and then ttyACM0, with ttyS0 left out.
    // The by-id names are sorted by name, whatever their creation order, and the example uses the
    // lowest ttyUSB. In the third, with no ttyUSB or ttyACM present, the example uses the by-id
    // name instead.
    const Case cases[] = {
        {"nothing there",
         {"ttyS0", "ttyS1", "ttyUSB", "console"},
         {},
         2,
         "No USB serial devices found (nothing in {dev}/serial/by-id, no {dev}/ttyUSB* or "
         "{dev}/ttyACM*); once one is plugged in, choose it with FLASHWIRE_COM2={dev}/ttyUSB0 "
         "flashwire ...\n"},
        {"adapters, in number order, and their stable names",
         {"ttyUSB10", "ttyUSB2", "ttyUSB1", "ttyACM0", "ttyS0"},
         {{"usb-Acme_Widget_B-if00-port0", "../../ttyUSB2"},
          {"usb-Acme_Widget_A-if00-port0", "../../ttyUSB1"}},
         1,
         "Serial devices present:\n"
         "  {dev}/serial/by-id/usb-Acme_Widget_A-if00-port0 -> {dev}/ttyUSB1\n"
         "  {dev}/serial/by-id/usb-Acme_Widget_B-if00-port0 -> {dev}/ttyUSB2\n"
         "  {dev}/ttyUSB1\n  {dev}/ttyUSB2\n  {dev}/ttyUSB10\n  {dev}/ttyACM0\n"
         "Choose one with FLASHWIRE_COM1, for example FLASHWIRE_COM1={dev}/ttyUSB1 flashwire "
         "...\n"},
        {"only a stable name, to a device of another kind",
         {"ttyXR0"},
         {{"usb-Acme_Bridge-if00", "../../ttyXR0"}},
         4,
         "Serial devices present:\n"
         "  {dev}/serial/by-id/usb-Acme_Bridge-if00 -> {dev}/ttyXR0\n"
         "Choose one with FLASHWIRE_COM4, for example "
         "FLASHWIRE_COM4={dev}/serial/by-id/usb-Acme_Bridge-if00 flashwire ...\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh scratch /dev for each case, so the files of one case do not carry into the next.
        const fs::path dev = scratch("dev");
        for (const std::string& file : c.files)
            touch(dev / file);
        for (const auto& [name, target] : c.links) {
            fs::create_directories(dev / "serial" / "by-id");
            // The targets are relative, two levels up from the by-id directory into the scratch
            // /dev. The expected text shows them resolved to full paths.
            fs::create_symlink(target, dev / "serial" / "by-id" / name);
        }
        std::string expected = c.expected;
        // Replaces each five-character "{dev}" with the scratch path. Each search starts from the
        // front, which ends because the path itself contains no "{dev}".
        for (size_t at; (at = expected.find("{dev}")) != std::string::npos;)
            expected.replace(at, 5, dev.string());
        // The /dev root comes first and the /proc root second, as in the other calls below.
        EXPECT_EQ(joined(missing_device_hints(c.com, SystemRoots{dev.string(), "/proc"})),
                  expected);
        fs::remove_all(dev);
    }
}

TEST(SerialHints, BusyDeviceNamesTheProcessesThatHoldIt) {
    // The slave name is what the child opens; this process keeps a descriptor on the slave as
    // well.
    Pty pty;
    ASSERT_GE(pty.master, 0);
    Holder holder(pty.name);
    // On failure, the child's printed output is shown.
    ASSERT_TRUE(read_until(holder.child, "holding\n")) << holder.child.seen;

    // The real /proc: the child, and this process, which holds the slave side too.
    const std::string hints = joined(busy_device_hints(pty.name));
    // Searched for rather than compared whole, since the real /proc may list other holders besides
    // these two.
    EXPECT_NE(
        hints.find("Held open by process " + std::to_string(holder.child.pid) + " (hint-holder)\n"),
        std::string::npos)
        << hints;
    // This process's name is not fixed, so only the text up to the opening bracket is matched.
    EXPECT_NE(hints.find("Held open by process " + std::to_string(getpid()) + " ("),
              std::string::npos)
        << hints;
    // No holder here is named ModemManager, so its hint must not appear.
    EXPECT_EQ(hints.find("ModemManager"), std::string::npos) << hints;

    // The whole message, as the port's opening gives it.
    ComDevice com(1, pty.name);
    // The child's lock makes this open fail.
    const PortOpen opened = open_port(1);
    ASSERT_EQ(opened.value, nullptr);
    // The hint lines follow the first line, joined by newlines, with the final newline dropped.
    // The message therefore has no trailing newline.
    EXPECT_EQ(opened.message, "Cannot open " + pty.name + ": in use by another program\n" +
                                  hints.substr(0, hints.size() - 1));

    // A scratch /proc: a modem manager among the holders, a process with
    // other files open, one whose files cannot be seen, and names that are
    // no process.
    const fs::path proc = scratch("proc");
    // Process 4242 holds the pty on descriptor 7 and /dev/null on descriptor 1, and is named
    // ModemManager. It is listed, and the ModemManager hint follows it.
    fs::create_directories(proc / "4242" / "fd");
    fs::create_symlink(pty.name, proc / "4242" / "fd" / "7");
    fs::create_symlink("/dev/null", proc / "4242" / "fd" / "1");
    std::ofstream(proc / "4242" / "comm") << "ModemManager\n";
    // Process 17 holds only /dev/null, so it is not listed.
    fs::create_directories(proc / "17" / "fd");
    fs::create_symlink("/dev/null", proc / "17" / "fd" / "0");
    std::ofstream(proc / "17" / "comm") << "other\n";
    // Process 23 has no fd directory, so its files cannot be read; it is skipped without a line.
    fs::create_directories(proc / "23");
    // "self" is not a number, so it is not taken as a process even though it links to the pty.
    fs::create_directories(proc / "self" / "fd");
    fs::create_symlink(pty.name, proc / "self" / "fd" / "3");
    EXPECT_EQ(joined(busy_device_hints(pty.name, SystemRoots{"/dev", proc.string()})),
              "Held open by process 4242 (ModemManager)\n" + MODEM_MANAGER_HINT + "\n");

    // With 4242 gone, no visible process holds the pty. That gives the single unseen-holder line
    // rather than an empty list.
    fs::remove_all(proc / "4242");
    EXPECT_EQ(joined(busy_device_hints(pty.name, SystemRoots{"/dev", proc.string()})),
              "No process that holds it could be seen (it may run as another user)\n");
    // Not a device: nothing to compare with.
    EXPECT_TRUE(busy_device_hints(proc.string(), SystemRoots{"/dev", proc.string()}).empty());
    fs::remove_all(proc);
}

TEST(SerialHints, AccessNamesOwnerGroupAndWhetherTheGroupHelps) {
    const fs::path dir = scratch("access");
    const fs::path device = dir / "ttyUSB0";
    // The file is owned by this user and this user's primary group, so the expected names come
    // from the user and group databases.
    touch(device);
    const passwd* user = getpwuid(getuid());
    const group* own_group = getgrgid(getgid());
    ASSERT_NE(user, nullptr);
    ASSERT_NE(own_group, nullptr);
    const std::string owner = user->pw_name;
    const std::string group_name = own_group->gr_name;
    struct Case {
        mode_t mode;
        std::string expected;
    };
    // At 0660 the group may read and write, so joining the group is suggested. At 0640 the group
    // may only read, and at 0600 it has no access, so only the owner is named. The mode is printed
    // in ls form.
    const Case cases[] = {
        {0660, device.string() + " belongs to user " + owner + " and group " + group_name +
                   " (-rw-rw----); join the group with \"sudo usermod -aG " + group_name +
                   " $USER\", then log in again"},
        {0640, device.string() + " belongs to user " + owner + " and group " + group_name +
                   " (-rw-r-----); only " + owner + " may open it"},
        {0600, device.string() + " belongs to user " + owner + " and group " + group_name +
                   " (-rw-------); only " + owner + " may open it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        chmod(device.c_str(), c.mode);
        EXPECT_EQ(joined(access_hints(device.string())), c.expected + "\n");
    }
    // A path that does not exist gives no access hints at all.
    EXPECT_TRUE(access_hints((dir / "gone").string()).empty());
    fs::remove_all(dir);
}

TEST(SerialHints, MissingDeviceMessageAsTheOpeningGivesIt) {
    // The directory does not exist, so the open fails with "No such file or directory" on any
    // machine.
    const std::string device = "/nonexistent/flashwire-test-device";
    ComDevice com(3, device);
    const PortOpen opened = open_port(3);
    ASSERT_EQ(opened.value, nullptr);
    const std::string first_line = "Cannot open " + device + ": No such file or directory\n";
    // rfind with position 0 looks only at the start, so a result of 0 means first_line is a
    // prefix.
    ASSERT_EQ(opened.message.rfind(first_line, 0), 0u) << opened.message;
    // What follows depends on the machine's devices; its last line tells
    // how to choose one for COM3.
    const std::string last_line = opened.message.substr(opened.message.rfind('\n') + 1);
    // With no roots given, the hints look in the real /dev, so the example path lies under /dev/.
    EXPECT_NE(last_line.find("FLASHWIRE_COM3=/dev/"), std::string::npos) << opened.message;
    // missing_device_hints(3) without roots must give the lines open_port used. The final newline
    // is dropped, as in the busy case.
    EXPECT_EQ(
        opened.message,
        first_line +
            joined(missing_device_hints(3)).substr(0, joined(missing_device_hints(3)).size() - 1));
}

TEST(SerialPort, PseudoTerminalHasNoModemLines) {
    Pty pty;
    ASSERT_GE(pty.master, 0);
    ComDevice com(1, pty.name);
    PortOpen opened = open_port(1);
    // Opening a pseudo-terminal succeeds; on failure the message is shown.
    ASSERT_NE(opened.value, nullptr) << opened.message;
    // set_modem_lines reports false both for a raised line and for both lines lowered.
    EXPECT_FALSE(opened.value->set_modem_lines(true, false));
    EXPECT_FALSE(opened.value->set_modem_lines(false, false));
    opened.value->close(false);
}

} // namespace
