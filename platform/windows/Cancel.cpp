// Ctrl-C, Ctrl-Break and closing the console set the flag. The handler runs on
// a thread of its own; returning TRUE keeps the process alive so the tool can
// finish the exchange under way and put the port back. (For a closing console
// Windows ends the process a few seconds later whatever the handler does.)
#include "platform/Cancel.h"

#include "platform/windows/LeanWindows.h"

namespace platform {

namespace {

std::uint8_t cancelFlag = 0;
bool installed = false;

BOOL WINAPI OnConsoleControl(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            *static_cast<volatile std::uint8_t*>(&cancelFlag) = 1;
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void InstallCancelHandler() {
    if (installed) return;
    installed = true;
    ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

std::uint8_t* CancelFlag() { return &cancelFlag; }

}  // namespace platform
