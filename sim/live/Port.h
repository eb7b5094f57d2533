// The simulator's port: a pty of its own, set up as a serial port is found
// after boot.
#pragma once

#include <optional>
#include <string>

#include "sim/host/Pty.h"

namespace live {

// Both ends non-blocking; the slave at 9600 8N1, receiver on, no modem
// control, nothing echoed or translated. nullopt with the reason in `error`.
std::optional<host::Pty> OpenPort(std::string& error);

}  // namespace live
