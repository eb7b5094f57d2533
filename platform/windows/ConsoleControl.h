// The console's control events on Windows (Ctrl+C, Ctrl+Break, closing the
// console window): what is put back before the process ends by one.
//
// The system runs the handler on a thread of its own while the program's
// threads go on (one per port when several ports are used at once), so all
// take one lock, the "quiet" lock: a program's thread for each call that
// changes a port or the table of open ports, for each console write, and for
// the whole of a held section (holds are counted per thread); the handler
// before it puts the ports back. Once it has them back (line settings, with the modem lines their
// control modes set; time-outs; event mask) and closed, the handler keeps the
// lock and ends the process as the system's own handler would
// (STATUS_CONTROL_C_EXIT); meanwhile the program's threads stop at their next
// port change or console write, so nothing more reaches a port or the console.
#pragma once

#include "platform/Platform.h"

#include "platform/windows/LeanWindows.h"

namespace platform::win32 {

// Holds the quiet lock for as long as it lives (it nests).
class Quiet {
public:
    Quiet() noexcept;
    ~Quiet();
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;
};

// Registers the handler (once) and says what an event does from now on.
void HandleConsoleControl(platform::Interruption how) noexcept;
bool CancelRequested() noexcept;
// From now on a cancel request also sets `event` (platform/CancelWait.h).
void SetEventOnCancelRequest(::HANDLE event) noexcept;
void HoldConsoleControl() noexcept;
void ReleaseConsoleControl() noexcept;

// A port just opened, with what it was found with; and a handle being closed.
// Both under the quiet lock.
void RememberPort(::HANDLE port, const ::DCB& dcb, const ::COMMTIMEOUTS& timeouts, ::DWORD eventMask) noexcept;
void ForgetPort(::HANDLE port) noexcept;

// Before an abnormal end (abort, std::terminate): takes the quiet lock for
// good and puts every remembered port back and closes it, as the handler does.
void PutPortsBackForAbnormalEnd() noexcept;

// What the system calls on a control event. TRUE when the event was taken as a
// cancel request, FALSE for an event it leaves to the system (logoff, shutdown,
// or before HandleConsoleControl); otherwise it does not return.
::BOOL WINAPI OnConsoleControl(::DWORD event);

}  // namespace platform::win32
