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
    static QuietLock* const kLock = new (storage) QuietLock();
    return *kLock;
}
const bool kLockMadeEarly = (Lock(), true);

struct SavedPort {
    ::HANDLE handle;
    ::DCB dcb;
    ::COMMTIMEOUTS timeouts;
    ::DWORD eventMask;
};
constexpr int kPorts = 64;
SavedPort ports[kPorts];  // a null handle is a free entry; changed under the lock

std::atomic<int> handlerMode{-1};  // -1: the system's business; else an Interruption
std::atomic<bool> cancelSeen{false};
std::atomic<::HANDLE> cancelEvent{nullptr};
std::atomic<bool> registered{false};
// Each thread's own holds: the critical section nests per thread, and a
// thread releases only what it took.
thread_local int holds = 0;

void PutEveryPortBack() noexcept {
    for (SavedPort& port : ports) {
        if (port.handle == nullptr) {
            continue;
        }
        ::SetCommMask(port.handle, port.eventMask);
        ::SetCommTimeouts(port.handle, &port.timeouts);
        ::SetCommState(port.handle, &port.dcb);  // the modem lines as its control modes set them
        ::CloseHandle(port.handle);
        port.handle = nullptr;
    }
}

}  // namespace

Quiet::Quiet() noexcept { ::EnterCriticalSection(&Lock().section); }
Quiet::~Quiet() { ::LeaveCriticalSection(&Lock().section); }

void HandleConsoleControl(platform::Interruption how) noexcept {
    cancelSeen = false;
    handlerMode = static_cast<int>(how);
    if (!registered.exchange(true)) {
        ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    }
}

bool CancelRequested() noexcept { return cancelSeen; }

void SetEventOnCancelRequest(::HANDLE event) noexcept { cancelEvent = event; }

void HoldConsoleControl() noexcept {
    ::EnterCriticalSection(&Lock().section);
    ++holds;
}

void ReleaseConsoleControl() noexcept {
    if (holds > 0) {
        --holds;
        ::LeaveCriticalSection(&Lock().section);  // a handler that waited goes on here
    }
}

void RememberPort(::HANDLE port, const ::DCB& dcb, const ::COMMTIMEOUTS& timeouts, ::DWORD eventMask) noexcept {
    for (SavedPort& saved : ports) {
        if (saved.handle == nullptr) {
            saved = SavedPort{port, dcb, timeouts, eventMask};
            return;
        }
    }
}

void ForgetPort(::HANDLE port) noexcept {
    for (SavedPort& saved : ports) {
        if (saved.handle == port) {
            saved.handle = nullptr;
        }
    }
}

void PutPortsBackForAbnormalEnd() noexcept {
    ::EnterCriticalSection(&Lock().section);  // never left: the process ends
    PutEveryPortBack();
}

::BOOL WINAPI OnConsoleControl(::DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    const int mode = handlerMode;
    if (mode < 0) {
        return FALSE;
    }
    if (mode == static_cast<int>(platform::Interruption::RequestCancel) && event != CTRL_CLOSE_EVENT &&
        !cancelSeen.exchange(true)) {
        if (const ::HANDLE waiting = cancelEvent; waiting != nullptr) {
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
