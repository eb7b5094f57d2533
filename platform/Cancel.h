// A cancel request from the user: Ctrl-C or a request to terminate (SIGINT and
// SIGTERM on POSIX, the console control handler on Windows). The handler only
// sets a flag; the tool reads it between exchanges, and the device reads the
// same byte (its CancelFlag) after a failed detection attempt. Nothing is ended
// by the handler itself, so the port is always put back.
#pragma once

#include <cstdint>

namespace platform {

// Installs the handler (once; later calls do nothing).
void InstallCancelHandler();
// The flag: 1 once a cancel was requested, 0 before. Lives as long as the program.
std::uint8_t* CancelFlag();

}  // namespace platform
