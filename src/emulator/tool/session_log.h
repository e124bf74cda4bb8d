// What flashwire-target logs: its first line, a line for each command served,
// and at the end what crossed the line and how the session ended.
#pragma once

#include "emulator/tool/session.h"

#include <string>

// "[seconds] text", unless the log is quiet.
void log_line(const Session& session, const std::string& text);
// Logs the lines the target has written since the last call, and drops them.
void print_target_log(Session& session);
// The first line (the pty's variable or the device served), then what the
// target waits for.
void announce(const Session& session);
void log_session_end(const Session& session, Ending ending);
