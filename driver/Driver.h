// The reset tool: banner, command line, the search on both interface types, the
// reset, the pause and the exit code. Console output and the pause go through
// the platform, so a test can run the whole tool on the virtual world.
#pragma once

#include <cstdint>
#include <functional>

#include "device/Device.h"
#include "driver/Search.h"
#include "platform/Platform.h"

// argv holds argc zero-terminated 16-bit strings, argv[0] the program's name.
// Returns the exit code: 0 after a reset, 1 otherwise.
int RunVantrel(int argc, const char16_t* const* argv, platform::Platform& os);

// What the reset sequence did.
enum class ResetOutcome : std::uint8_t {
    Reset,           // the three reset commands were sent, the port put back
    NoDiveComputer,  // no dive computer answered on either interface type
    Failed,          // an error ended it ("An Error has Occurred!")
    Refused,         // the caller's check refused the computer found: no reset was sent
};

// The caller's last word on the computer that the search found: called with its
// interface type and its device (detection's identity read in IdentityRecord),
// after detection and immediately before the reset commands. False sends none:
// the sequence then says nothing more and closes the port. A check that throws
// ends the sequence as an error does.
using ResetCheck = std::function<bool(search::InterfaceKind type, const sAPI_Device& device)>;

// The reset sequence alone (the search on both interface types, the reset and
// its console lines and pause), as the companion's reset job runs it: without
// the banner and the usage text, and with the process's handling of
// interruptions left as the caller set it. Without a check, exactly what the
// reset tool does.
ResetOutcome RunResetSequence(const char16_t* portName, platform::Platform& os, const ResetCheck& check = nullptr);
