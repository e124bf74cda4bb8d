// A run on the fake platform, made as a new process makes it, for the tests
// and the fuzzers; and the two things the main sequence hands the exchanges
// (the connection request and the target list lookup), made from the run as
// the main sequence makes them.
#pragma once

#include "control/run.h"

// Makes run afresh with these arguments: the fake platform back at tick 0,
// the options parsed (no environment), the init string "Tovu", the fake port
// as the port that the options choose, and a line already open on the fake
// port at 115200 bit/s, for tests that start in the middle of a run
// (connect_target and open_link open their own). The line of the run that was
// there closes first, in its own virtual time.
void start_fake_run(RunContext& run, Arguments arguments = {"flashwire"});

ConnectRequest connect_request(RunContext& run);
TargetNamer target_namer(const RunContext& run);
