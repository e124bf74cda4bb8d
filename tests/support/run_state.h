// Puts every process-wide record of a run back to its start value, so that
// each test starts as a fresh process would.
#pragma once

#include <string>
#include <vector>

void reset_run_state(std::vector<std::string> arguments = {"flashwire"});
