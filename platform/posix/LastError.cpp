#include "platform/posix/LastError.h"

#include "platform/posix/PosixPlatform.h"

namespace platform::posix {
namespace {

thread_local DWORD Last = 0;

}  // namespace

BOOL Fail(int error) noexcept {
    Last = static_cast<DWORD>(error);
    return kFalse;
}

DWORD LastError() noexcept { return Last; }

DWORD PosixPlatform::GetLastError() { return LastError(); }

}  // namespace platform::posix
