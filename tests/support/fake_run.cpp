/*
 * Builds a test run the way a new process builds one, then hands out the connection request and
 * the target-name lookup made from it. Call start_fake_run first. The lambdas of the other two
 * hold the run by reference, so they read its options, init bytes, board and paths when they are
 * called, and the run must outlive them.
 */
#include "support/fake_run.h"

#include "platform/process.h"
#include "support/fake_platform.h"
#include "target_list/target_list.h"

#include <stdexcept>

void start_fake_run(RunContext& run, Arguments arguments) {
    // Destroyed before fake::reset, so the old line closes while its own platform state is still
    // there.
    run.link.line.reset();
    fake::reset();
    // The run is replaced as a whole, so no option, board or port is left over from an earlier
    // test.
    run = RunContext{};
    run.arguments = std::move(arguments);
    run.options = parse_options(run.arguments);
    // The fake port is the polled UART in virtual time: one byte at a time.
    run.options.link.pacing = Pacing::byte_at_a_time;
    run.program_path = program_path();
    run.open_port = [](const LinkOptions& options, const EmulatedBoard&) {
        return fake::open_port(options);
    };
    // The quiet port keeps this opening out of the records, so configure_count and the close time
    // show only what the code under test does.
    run.link.line = std::make_unique<Line>(fake::make_quiet_port(), Pacing::byte_at_a_time);
    const Result<> configured = run.link.line->configure(115200);
    if (!configured.ok()) throw std::runtime_error(configured.message);
}

ConnectRequest connect_request(RunContext& run) {
    return ConnectRequest{
        run.options.link, run.init.bytes,
        [&run](const LinkOptions& options) { return run.open_port(options, run.board); },
        run.options.connect_timeout_ns, run.options.reset};
}

TargetNamer target_namer(const RunContext& run) {
    return [&run](uint32_t signature) {
        return lookup_target_name(signature, run.program_path, run.other_target_lists);
    };
}
