/*
 * Runs one program-and-verify session of a host program against flashwire-target and judges it.
 * run_once writes the image as a HEX file, start_peer brings up the target (and ser2net in front
 * of it for a network transport), then flashwire is started with FLASHWIRE_COM1 naming the port
 * and is timed until its exit is collected. After the target and server have ended, the logs are
 * read, read_counts pulls the byte counts and pause timings from the target's log, and failure_of
 * checks everything in a fixed order, ending with the saved flash. bound_for gives the time bound
 * a run is allowed.
 */
#include "bench_run.h"

#include "bench_image.h"

#include "support/files.h"
#include "support/hex_text.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

namespace fs = std::filesystem;

// Every byte past the image must be erased (0xFF); with a 3-byte image, offsets 3 up to flash_size
// must all read 0xFF. A file of any other length counts as no image, and only the first differing
// offset is reported.
std::string expected_flash_failure(const fs::path& dir, const std::vector<uint8_t>& image,
                                   uint32_t flash_size) {
    std::string flash = support::read_file(dir / "flash.bin");
    if (flash.size() != flash_size) return "the target saved no flash image";
    for (size_t i = 0; i < flash.size(); ++i) {
        uint8_t want = i < image.size() ? image[i] : 0xFF;
        if (static_cast<uint8_t>(flash[i]) != want) {
            char where[80];
            std::snprintf(where, sizeof where, "the target's flash differs at 0x%05zX", i);
            return where;
        }
    }
    // An empty string is the sign that the flash matches.
    return "";
}

double shown_elapsed(const std::string& output) {
    const std::string label = "Elapsed time: ";
    size_t at = output.find(label);
    // The number is read right after the label; without the label the result is -1.
    return at == std::string::npos ? -1 : std::atof(output.c_str() + at + label.size());
}

namespace {

// flashwire-target on its pty, and ser2net in front of it when the case
// goes through the network; port is the name flashwire is given.
struct Peer {
    support::Child target;
    support::Child server;
    std::string port;
    std::string failure;
};

// The order matters: the target must announce its pty before ser2net can be put in front of it. On
// any failure the target is killed and reaped here, so the caller gets either a working peer or no
// process.
Peer start_peer(const std::vector<std::string>& target_command, const fs::path& dir,
                const std::string& transport) {
    Peer peer;
    peer.target = support::spawn(target_command, dir, dir / "target.log");
    if (!peer.target.running()) {
        peer.failure = "flashwire-target did not start";
        return peer;
    }
    boost(peer.target);
    peer.port = support::announced_port(dir / "target.log", 5);
    if (peer.port.empty()) {
        peer.failure = "flashwire-target announced no pty";
    } else if (!transport.empty()) {
        // peer.port is both the pty ser2net serves and where its own name is written, so flashwire
        // is given ser2net's address instead of the pty.
        peer.server = start_ser2net(transport, peer.port, dir, peer.port);
        if (!peer.server.running()) peer.failure = "ser2net did not start (is it installed?)";
    }
    if (!peer.failure.empty()) {
        kill(peer.target.pid, SIGKILL);
        wait_child(peer.target, 5);
    }
    return peer;
}

// The byte counts and the pauses of the host's line that the target logged.
bool read_counts(Run& run) {
    unsigned long long host_bytes = 0;
    unsigned long long target_bytes = 0;
    unsigned long long echoes = 0;
    // All three counts must parse for the run to count; otherwise they stay 0.
    size_t counts = run.target_log.find("line: ");
    bool counted =
        counts != std::string::npos &&
        std::sscanf(run.target_log.c_str() + counts,
                    "line: %llu bytes from the host, %llu bytes to the host, %llu echoes",
                    &host_bytes, &target_bytes, &echoes) == 3;
    run.host_bytes = host_bytes;
    run.target_bytes = target_bytes;
    run.echo_bytes = echoes;
    size_t timing = run.target_log.find("timing: ");
    // Each name is searched only after the "timing: " line, and five slash-separated fields must
    // parse, e.g. " turn 120/35.5/0.2/3.1/4.0" gives count 120, sum 35.5 ms, median 0.2 ms,
    // longest 3.1 ms and 4.0 ms over 1 ms.
    auto pauses = [&](const char* name, Pauses& p) {
        size_t at = timing == std::string::npos ? timing : run.target_log.find(name, timing);
        return at != std::string::npos &&
               std::sscanf(run.target_log.c_str() + at + std::strlen(name), "%lld/%lf/%lf/%lf/%lf",
                           &p.count, &p.sum_ms, &p.median_ms, &p.longest_ms, &p.over_1ms_ms) == 5;
    };
    run.timed = pauses(" turn ", run.turn) && pauses(" starve ", run.starve);
    // Counts and timing are reported apart so failure_of can name which one is missing.
    return counted;
}

// Why the run does not count, or empty when it worked and the flash holds the image.
std::string failure_of(const Run& run, int host_code, const std::string& host_output,
                       int target_code, bool counted, const fs::path& dir,
                       const std::vector<uint8_t>& image, uint32_t flash_size) {
    // The first check that fails gives the message; the flash is compared only when every earlier
    // check passed.
    if (host_code != 0)
        return "flashwire ended with " + std::to_string(host_code) + ": " + host_output;
    if (host_output.find("CRC: o.k.") == std::string::npos)
        return "flashwire did not confirm the CRC: " + host_output;
    if (target_code != 0) return "flashwire-target ended with " + std::to_string(target_code);
    if (!counted) return "flashwire-target logged no byte counts";
    if (!run.timed) return "flashwire-target logged no timing";
    if (run.target_log.find(": match") == std::string::npos)
        return "the target did not confirm the verify";
    return expected_flash_failure(dir, image, flash_size);
}

} // namespace

// One program-and-verify run of host against the target; the wall time runs
// from just before the host is started to the moment its exit is collected.
Run run_once(const std::string& host, const std::vector<std::string>& target_command, uint32_t rate,
             const std::vector<uint8_t>& image, const fs::path& dir, double bound_s,
             uint32_t flash_size, const std::string& transport) {
    Run run;
    fs::create_directories(dir);
    bench::write_file(dir / "image.hex", support::hex_text(image));
    // A flash.bin left over from an earlier run in the same folder must not pass the flash check.
    fs::remove(dir / "flash.bin");
    Peer peer = start_peer(target_command, dir, transport);
    if (!peer.failure.empty()) {
        run.failure = peer.failure;
        return run;
    }

    const std::vector<std::string> host_args{host, "/B" + std::to_string(rate),
                                             "/P" + (dir / "image.hex").string(),
                                             "/V" + (dir / "image.hex").string()};
    double start = now_s();
    support::Child flashwire =
        support::spawn(host_args, dir, dir / "flashwire.out", {"FLASHWIRE_COM1=" + peer.port});
    // A host killed at the bound gives -1 and so fails the run.
    int host_code = wait_child(flashwire, bound_s, run.cpu_s);
    run.wall_s = now_s() - start;

    // The target is collected only after the host, then ser2net is stopped; the logs are read
    // afterwards so they are complete.
    int target_code = wait_child(peer.target, 10);
    if (peer.server.running()) {
        kill(peer.server.pid, SIGTERM);
        wait_child(peer.server, 5);
    }
    run.target_log = support::read_file(dir / "target.log");
    std::string host_output = support::read_file(dir / "flashwire.out");
    run.shown_elapsed_s = shown_elapsed(host_output);
    const bool counted = read_counts(run);
    run.failure =
        failure_of(run, host_code, host_output, target_code, counted, dir, image, flash_size);
    return run;
}

// Ideal wall time of a case at a guess of the target's bytes, for the bound.
double bound_for(const Case& c) {
    // Ten bits per byte on the line, plus each block's write time, tripled and 30 s added. For
    // size 65536, buffer 256, rate 115200, 5000 µs: bytes ≈ 134405, line time ≈ 11.67 s, 256
    // blocks × 5 ms = 1.28 s, bound ≈ 3 × 12.95 + 30 ≈ 68.8 s.
    double bytes = 2.0 * c.size * 1.02 + 200 + 2.0 * c.size / c.buffer;
    return 3 * (bytes * 10.0 / c.rate + c.size / c.buffer * c.write_us * 1e-6) + 30;
}

} // namespace bench
