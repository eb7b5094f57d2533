// DTR and RTS on a POSIX port: reading them, setting one, and setting what a
// DCB's control modes decide. A port without modem lines (a pty) answers the
// line ioctls with ENOTTY or EINVAL.
#pragma once

#include <optional>

#include "platform/Platform.h"
#include "platform/posix/LineSettings.h"

namespace platform::posix {

// ENOTTY and EINVAL from a modem-line ioctl mean the port has no modem lines.
bool NoModemLines(int error) noexcept;

// The TIOCM_* bits of the lines, or nothing where the port has none.
ModemLines ReadModemLines(int fd) noexcept;

// Sets each of DTR and RTS that the modes decide; a port without modem lines is
// left alone. 0 or the errno of the first failing ioctl.
int ApplyControlModes(int fd, std::optional<bool> dtr, std::optional<bool> rts) noexcept;

// What the DCB's control modes set DTR and RTS to; nothing where they leave the
// line to the handshake.
std::optional<bool> DtrFor(const DCB& dcb) noexcept;
std::optional<bool> RtsFor(const DCB& dcb) noexcept;

}  // namespace platform::posix
