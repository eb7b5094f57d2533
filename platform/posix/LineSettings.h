// Line settings between the DCB that the layers above speak and the termios of
// the port. Pure functions of their arguments, so that every mapping can be
// checked without a device.
#pragma once

#include <sys/ioctl.h>
#include <termios.h>

#include <optional>

#include "platform/Platform.h"

namespace platform::posix {

// Parity schemes beyond the three that the seam names.
constexpr BYTE MARKPARITY = 3;
constexpr BYTE SPACEPARITY = 4;
constexpr BYTE ONE5STOPBITS = 1;

// The modem-line bits as TIOCMGET reports them, or nothing for a port that has no
// modem lines (a pseudo-terminal answers those ioctls with ENOTTY or EINVAL).
using ModemLines = std::optional<int>;

// The termios speed for a rate in bits per second, or nothing if the rate has no
// termios speed here.
std::optional<speed_t> SpeedFor(DWORD baudRate) noexcept;
// The rate of a termios speed; 0 for one this table does not know.
DWORD BaudRateOf(speed_t speed) noexcept;

// Whether the port passes bytes through untouched: raw input and output, receiver
// on, modem status ignored, reads returning at once. This is what fBinary reports,
// so that the DCB of a port found in any other mode (say, a login terminal's)
// never equals a DCB that asks for raw mode.
bool IsRawMode(const termios& settings) noexcept;

// The DCB for the port's termios and modem lines. The members that termios has no
// place for (the reserved members, the limits and special characters, the error
// and abort flags, and the control modes when the lines are unknown) are taken
// from kept, which holds what was last applied.
DCB DcbFromTermios(const termios& settings, const ModemLines& lines, const DCB& kept) noexcept;

// The raw-mode termios that the DCB asks for, built on base: only the bits that
// raw mode and the DCB decide are changed, the rest of base (HUPCL among them)
// stays as it was. 0, or EINVAL for what termios cannot express: non-binary
// mode, a rate without a termios speed, DSR flow control and sensitivity,
// DTR handshake, RTS toggle, CTS flow one way only, error-character replacement,
// null stripping, 1.5 stop bits, or the same XON and XOFF character with software
// flow control on.
int RawTermiosFor(const DCB& dcb, const termios& base, termios* out) noexcept;

// Whether the port holds every field that RawTermiosFor decides as it was asked
// to: tcsetattr reports success when only part of a change was applied.
bool AppliedAsAsked(const termios& asked, const termios& got) noexcept;

// Whether the two are the same in every flag, control character and speed.
bool SameTermios(const termios& a, const termios& b) noexcept;

// Whether two DCBs ask for the same, member by member; DCBlength is no setting.
bool SameLineSettings(const DCB& a, const DCB& b) noexcept;

// The members that termios cannot hold, as a freshly opened port has them: the
// control modes enabled (opening a terminal raises DTR and RTS), the rest zero.
DCB InitialKeptSettings() noexcept;

}  // namespace platform::posix
