/*
 * Keeps one error number per thread, zero until Fail first stores a code there, and reads it back.
 */
#include "platform/posix/LastError.h"

#include "platform/posix/PosixPlatform.h"

namespace platform::posix {
namespace {

thread_local DWORD last = 0;

}  // namespace

BOOL Fail(int error) noexcept {
    last = static_cast<DWORD>(error);
    return kFalse;
}

DWORD LastError() noexcept { return last; }

DWORD PosixPlatform::GetLastError() { return LastError(); }

}  // namespace platform::posix
