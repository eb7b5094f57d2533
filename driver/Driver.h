// The reset tool: banner, command line, the search on both interface types, the
// reset, the pause and the exit code. Console output and the pause go through
// the platform, so a test can run the whole tool on the virtual world.
#pragma once

#include "platform/Platform.h"

// argv holds argc zero-terminated 16-bit strings, argv[0] the program's name.
// Returns the exit code: 0 after a reset, 1 otherwise.
int RunVantrel(int argc, const char16_t* const* argv, platform::Platform& os);

// The reset sequence alone (the search on both interface types, the reset and
// its console lines and pause), as the companion's reset job runs it: without
// the banner and the usage text, and with the process's handling of
// interruptions left as the caller set it. Returns 0 after a reset, 1 otherwise.
int RunResetSequence(const char16_t* portName, platform::Platform& os);
