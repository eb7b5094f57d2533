// The console control handler runs on a thread of its own; it sets an event
// that the waiting thread waits on.
#include "platform/CancelWait.h"

#include <mutex>

#include "platform/windows/ConsoleControl.h"

namespace platform {

namespace {

std::mutex eventsMutex;
::HANDLE cancelEvent = nullptr;  // manual reset: once set, it stays set
::HANDLE wakeEvent = nullptr;    // automatic reset: one wake ends one wait

// Made once and kept for the life of the process.
bool MakeEvents() {
    const std::lock_guard<std::mutex> lock(eventsMutex);
    if (cancelEvent != nullptr && wakeEvent != nullptr) return true;
    if (cancelEvent == nullptr) cancelEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (wakeEvent == nullptr) wakeEvent = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (cancelEvent == nullptr || wakeEvent == nullptr) return false;
    win32::SetEventOnCancelRequest(cancelEvent);
    return true;
}

}  // namespace

bool WaitForCancelRequest() {
    if (!MakeEvents()) return win32::CancelRequested();
    // Looked at after the event is known to the handler, so an earlier request is seen here.
    if (win32::CancelRequested()) return true;
    const ::HANDLE both[2] = {cancelEvent, wakeEvent};
    const ::DWORD which = ::WaitForMultipleObjects(2, both, FALSE, INFINITE);
    return which == WAIT_OBJECT_0 || win32::CancelRequested();
}

void WakeCancelWait() {
    if (MakeEvents()) ::SetEvent(wakeEvent);
}

}  // namespace platform
