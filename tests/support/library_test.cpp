// The support library on its own: a fault here would let the tests that use
// it pass or fail for the wrong reason, so its waits, endings, streams and
// terminals are checked against small programs of the shell.
#include "support/child_process.h"
#include "support/fd_io.h"
#include "support/files.h"
#include "support/pty.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Earlier contents are removed, so the checks on files see only this run's output.
fs::path fresh_dir(const std::string& name) {
    fs::path dir = fs::path(SUPPORT_TEST_TMP) / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Runs the script under /bin/sh -c. As the environment test shows, name=value entries set or
// replace variables, and the unset names are removed.
support::Child shell(const std::string& script, const support::Streams& streams,
                     const std::vector<std::string>& environment = {},
                     const std::vector<std::string>& unset = {}) {
    support::Program program;
    program.argv = {"/bin/sh", "-c", script};
    program.environment = environment;
    program.unset = unset;
    return support::start(program, streams);
}

// Only standard output is piped, so the ending carries what the child printed.
support::Streams piped() {
    support::Streams streams;
    streams.output_pipe = true;
    return streams;
}

TEST(ChildProcess, EndingsWithinTheirBound) {
    struct Case {
        const char* name;
        const char* script;
        double bound_s;
        double grace_s;
        int exit_code;
        const char* how;
        bool timed_out;
    };
    // In this table a signal death gives exit_code -2, and any time-out gives -1, even when the
    // child then exits 7 by itself within the grace. kill -TERM $$ makes the shell signal itself.
    const Case cases[] = {
        {"exit code", "exit 3", 10, 0, 3, "exit 3", false},
        {"signal", "kill -TERM $$", 10, 0, -2, "signal 15", false},
        {"killed at the bound", "exec sleep 30", 0.2, 0, -1, "killed after time-out", true},
        // SIGTERM first: the child ends by itself within the grace.
        {"ended in the grace", "sleep 30 & trap 'kill $!; exit 7' TERM; wait", 0.2, 5, -1, "exit 7",
         true},
        {"killed after the grace", "trap '' TERM; sleep 2", 0.2, 0.3, -1, "killed after time-out",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::Child child = shell(c.script, {});
        ASSERT_TRUE(child.running());
        const auto start = Clock::now();
        const support::Ending ending = support::wait(child, c.bound_s, c.grace_s);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_EQ(ending.exit_code(), c.exit_code);
        EXPECT_EQ(ending.how(), c.how);
        EXPECT_EQ(ending.timed_out, c.timed_out);
        // Allows 2 s over bound plus grace, so a wait that ignored its bound on a 30 s sleep fails
        // here.
        EXPECT_LT(seconds, c.bound_s + c.grace_s + 2);
        EXPECT_FALSE(child.running());
    }
}

TEST(ChildProcess, AProgramThatCannotStartIsNoChild) {
    const fs::path dir = fresh_dir("cannot_start");
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        fs::path run_in;
    };
    const Case cases[] = {
        {"no such program", {(dir / "missing").string()}, dir},
        {"no such folder", {"/bin/true"}, dir / "missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // spawn takes argv, a working directory and one output file. The second case is a real
        // program in a folder that does not exist.
        support::Child child = support::spawn(c.argv, c.run_in, dir / "out.txt");
        EXPECT_FALSE(child.running());
        // A child that never started must give -2 from wait_for.
        EXPECT_EQ(support::wait_for(child, 5), -2);
    }
}

TEST(ChildProcess, EnvironmentSettingsReplaceAndUnsetRemove) {
    setenv("SUPPORT_TEST_A", "parent", 1);
    setenv("SUPPORT_TEST_C", "parent", 1);
    // ${SUPPORT_TEST_C-unset} prints unset only when the variable is absent, so an empty value
    // would not pass as removed.
    support::Child child =
        shell("echo \"$SUPPORT_TEST_A|$SUPPORT_TEST_B|${SUPPORT_TEST_C-unset}\"", piped(),
              {"SUPPORT_TEST_A=child", "SUPPORT_TEST_B=new"}, {"SUPPORT_TEST_C"});
    const support::Ending ending = support::finish_child(child);
    EXPECT_EQ(ending.how(), "exit 0");
    EXPECT_EQ(ending.output, "child|new|unset\n");
    // The parent variables are cleared, so later tests see the environment as it was.
    unsetenv("SUPPORT_TEST_A");
    unsetenv("SUPPORT_TEST_C");
}

TEST(ChildProcess, StreamsGoWhereTheyAreSent) {
    const fs::path dir = fresh_dir("streams");
    support::Streams streams = piped();
    streams.input_pipe = true;
    streams.error_file = dir / "errors.txt";
    support::Child child = shell("cat; echo error >&2", streams);
    ASSERT_TRUE(support::write_all(child.input, "in and out", 10, 5));
    // Closing the input gives cat its end of file; without it the script would never reach the
    // echo to standard error.
    close(child.input);
    child.input = -1;
    const support::Ending ending = support::finish_child(child);
    EXPECT_EQ(ending.how(), "exit 0");
    EXPECT_EQ(ending.output, "in and out");
    EXPECT_EQ(support::read_file(dir / "errors.txt"), "error\n");

    // With spawn, standard output and standard error both go into the one file, in the order they
    // were written.
    support::Child to_file =
        support::spawn({"/bin/sh", "-c", "echo out; echo error >&2"}, dir, dir / "both.txt");
    EXPECT_EQ(support::wait_for(to_file, 10), 0);
    EXPECT_EQ(support::read_file(dir / "both.txt"), "out\nerror\n");
}

TEST(ChildProcess, AChildHoldsNoDescriptorOfTheParents) {
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    // High above the few descriptors a child is given; not close-on-exec.
    const int fd = fcntl(held[0], F_DUPFD, 50);
    ASSERT_GE(fd, 50);
    // /proc/self/fd shows whether the exec'd shell still has the descriptor.
    const std::string probe =
        "test -e /proc/self/fd/" + std::to_string(fd) + " && echo held || echo free";
    support::Child program = shell(probe, piped());
    EXPECT_EQ(support::finish_child(program).output, "free\n");
    // The forked body checks the same case without an exec: fcntl F_GETFD gives -1 on a closed
    // descriptor, so start_child must close it in the child too.
    support::Child body = support::start_child(
        [fd] { std::printf("%s\n", fcntl(fd, F_GETFD) == -1 ? "free" : "held"); });
    EXPECT_EQ(support::finish_child(body).output, "free\n");
    close(fd);
    close(held[0]);
    close(held[1]);
}

TEST(ChildProcess, AForkedBodyWaitsForItsParentsWord) {
    support::Child child = support::start_child([] {
        std::printf("ready\n");
        std::fflush(stdout);
        support::child_wait_for_parent();
        std::printf("told\n");
    });
    ASSERT_TRUE(support::read_until(child, "ready\n"));
    // This read must fail, because the child is still blocked in child_wait_for_parent until
    // tell_child.
    EXPECT_FALSE(support::read_until(child, "told", 200));
    support::tell_child(child);
    const support::Ending ending = support::finish_child(child);
    EXPECT_EQ(ending.how(), "exit 0");
    EXPECT_EQ(ending.output, "ready\ntold\n");
}

TEST(ChildProcess, WaitAnyGivesTheFirstToEnd) {
    support::Child slow = shell("exec sleep 2", {});
    support::Child quick = shell("exit 4", {});
    // quick exits at once while slow sleeps 2 s. wait_any returns the first to end and leaves the
    // other running.
    support::Ended first = support::wait_any({&slow, &quick}, 10);
    ASSERT_EQ(first.child, &quick);
    EXPECT_EQ(first.ending.exit_code(), 4);
    EXPECT_TRUE(slow.running());
    // When nothing ends within a short bound, the result holds a null child and slow keeps
    // running.
    EXPECT_EQ(support::wait_any({&slow}, 0.1).child, nullptr);
    EXPECT_TRUE(slow.running());
}

TEST(FdIo, AWriteToAFullPipeGivesUpAtItsBound) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    // Nothing reads fds[0], so write_all must run into its 0.2 s bound, and the 2 s check catches
    // a wait that ignored it. O_NONBLOCK is what makes the bound hold.
    const std::vector<char> bytes(1 << 20, 'x'); // more than a pipe holds
    const auto start = Clock::now();
    EXPECT_FALSE(support::write_all(fds[1], bytes.data(), bytes.size(), 0.2));
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 2.0);
    close(fds[0]);
    close(fds[1]);
}

TEST(Pty, ARawPairPassesEveryByteUnchanged) {
    // Raw settings, so the line discipline passes control bytes through as data.
    support::PtyPair pty({.raw = true});
    ASSERT_TRUE(pty.ok()) << pty.error;
    // A line end, an interrupt, a delete, a pause and an end-of-file: a
    // terminal's settings would change or swallow each of them.
    const std::string sent = "\r\x03\x7f\x13\x04\n";
    ASSERT_TRUE(support::write_all(pty.master, sent.data(), sent.size(), 5));
    std::string heard;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (heard.size() < sent.size() && Clock::now() < deadline) {
        pollfd ready{pty.slave, POLLIN, 0};
        char buffer[16];
        // A 100 ms poll lets the loop check the 5 s deadline again. A quiet poll counts as 0
        // bytes, and a failed read is dropped by the n > 0 test.
        ssize_t n = poll(&ready, 1, 100) == 1 ? read(pty.slave, buffer, sizeof buffer) : 0;
        if (n > 0) heard.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(heard, sent);
}

} // namespace
