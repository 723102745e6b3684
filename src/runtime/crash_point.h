// A test's way to kill the daemon at a chosen step of a multi-step update, as
// kill -9 would, without timing: the end-to-end crash tests name the step in
// the environment variable QUENLIX_CRASH_POINT and restart the daemon to see
// what the step left behind. Unset (as in every deployment) it does nothing.
#pragma once

#include <string_view>

// Ends the process with SIGKILL when QUENLIX_CRASH_POINT equals `name`.
// The variable is read once, at the first call; any thread may call it.
void crash_point(std::string_view name);
