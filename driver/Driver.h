// The reset tool: banner, command line, the search on both interface types, the
// reset, the pause and the exit code. Console output and the pause go through
// the platform, so a test can run the whole tool on the virtual world.
#pragma once

#include "platform/Platform.h"

// argv holds argc zero-terminated 16-bit strings, argv[0] the program's name.
// Returns the exit code: 0 after a reset, 1 otherwise.
int RunVantrel(int argc, const char16_t* const* argv, platform::Platform& os);
