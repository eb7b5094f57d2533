#include "platform/windows/ConsoleControl.h"

#include <atomic>
#include <new>

namespace platform::win32 {
namespace {

// Made before main runs and never destroyed: the handler may come at any time.
struct QuietLock {
    ::CRITICAL_SECTION section;
    QuietLock() noexcept { ::InitializeCriticalSection(&section); }
};
// In static storage, so that making it cannot fail for want of memory.
QuietLock& Lock() noexcept {
    alignas(QuietLock) static unsigned char storage[sizeof(QuietLock)];
    static QuietLock* const lock = new (storage) QuietLock();
    return *lock;
}
const bool LockMadeEarly = (Lock(), true);

struct SavedPort {
    ::HANDLE Handle;
    ::DCB Dcb;
    ::COMMTIMEOUTS Timeouts;
    ::DWORD EventMask;
};
constexpr int kPorts = 16;
SavedPort Ports[kPorts];  // a null Handle is a free entry; changed under the lock

std::atomic<int> Mode{-1};  // -1: the system's business; else an Interruption
std::atomic<bool> CancelSeen{false};
std::atomic<::HANDLE> CancelEvent{nullptr};
std::atomic<bool> Registered{false};
int Holds = 0;  // the program's thread only

void PutEveryPortBack() noexcept {
    for (SavedPort& port : Ports) {
        if (port.Handle == nullptr) {
            continue;
        }
        ::SetCommMask(port.Handle, port.EventMask);
        ::SetCommTimeouts(port.Handle, &port.Timeouts);
        ::SetCommState(port.Handle, &port.Dcb);  // the modem lines as its control modes set them
        ::CloseHandle(port.Handle);
        port.Handle = nullptr;
    }
}

}  // namespace

Quiet::Quiet() noexcept { ::EnterCriticalSection(&Lock().section); }
Quiet::~Quiet() { ::LeaveCriticalSection(&Lock().section); }

void HandleConsoleControl(platform::Interruption how) noexcept {
    CancelSeen = false;
    Mode = static_cast<int>(how);
    if (!Registered.exchange(true)) {
        ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    }
}

bool CancelRequested() noexcept { return CancelSeen; }

void SetEventOnCancelRequest(::HANDLE event) noexcept { CancelEvent = event; }

void HoldConsoleControl() noexcept {
    ::EnterCriticalSection(&Lock().section);
    ++Holds;
}

void ReleaseConsoleControl() noexcept {
    if (Holds > 0) {
        --Holds;
        ::LeaveCriticalSection(&Lock().section);  // a handler that waited goes on here
    }
}

void RememberPort(::HANDLE port, const ::DCB& dcb, const ::COMMTIMEOUTS& timeouts, ::DWORD eventMask) noexcept {
    for (SavedPort& saved : Ports) {
        if (saved.Handle == nullptr) {
            saved = SavedPort{port, dcb, timeouts, eventMask};
            return;
        }
    }
}

void ForgetPort(::HANDLE port) noexcept {
    for (SavedPort& saved : Ports) {
        if (saved.Handle == port) {
            saved.Handle = nullptr;
        }
    }
}

::BOOL WINAPI OnConsoleControl(::DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    const int mode = Mode;
    if (mode < 0) {
        return FALSE;
    }
    if (mode == static_cast<int>(platform::Interruption::RequestCancel) && event != CTRL_CLOSE_EVENT &&
        !CancelSeen.exchange(true)) {
        if (const ::HANDLE waiting = CancelEvent; waiting != nullptr) {
            ::SetEvent(waiting);
        }
        return TRUE;  // the program ends its work itself; a second event does not wait
    }
    ::EnterCriticalSection(&Lock().section);  // never left: the process ends
    PutEveryPortBack();
    // What the system's own handler does, said here so that every Windows
    // (and Wine, whose handler exits with 0) ends with the status of Ctrl+C.
    ::ExitProcess(static_cast<::UINT>(STATUS_CONTROL_C_EXIT));
}

}  // namespace platform::win32
