// The last error of the POSIX seam: an errno (or one of the layer's own codes,
// such as kOwnTerminalRefused), kept per thread as GetLastError reports it.
#pragma once

#include "platform/Platform.h"

namespace platform::posix {

// Sets the calling thread's last error and gives FALSE, for `return Fail(e);`.
BOOL Fail(int error) noexcept;

// The calling thread's last error.
DWORD LastError() noexcept;

}  // namespace platform::posix
