// The seam's Win32-shaped records and the real ones, side by side. The seam's
// records copy the Win32 layout member for member, but its DWORD is a 32-bit
// unsigned int where Windows says unsigned long, so they are distinct types:
// they are converted by value, never by pointer cast.
#pragma once

// The seam first: <windows.h> defines many of its constant names as macros.
#include "platform/Platform.h"

#include "platform/windows/LeanWindows.h"

namespace platform::win32 {

// Every member survives, the reserved ones (wReserved, wReserved1, fDummy2)
// included: the port's own values go back to it unchanged.
::DCB ToWin32(const platform::DCB& dcb) noexcept;
platform::DCB FromWin32(const ::DCB& dcb) noexcept;

::COMMTIMEOUTS ToWin32(const platform::COMMTIMEOUTS& timeouts) noexcept;
platform::COMMTIMEOUTS FromWin32(const ::COMMTIMEOUTS& timeouts) noexcept;

platform::COMSTAT FromWin32(const ::COMSTAT& status) noexcept;

}  // namespace platform::win32
