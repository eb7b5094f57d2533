// What the process sets up before anything else: nothing on Windows. A closed
// standard handle is never handed out again to a port, and writing to a console
// that went away fails without ending the process.
//
// An abnormal end: the C runtime's abort() calls a SIGABRT handler before it
// ends the process (exit code 3), and std::terminate ends by abort; the
// terminate handler puts the ports back too, for a runtime whose terminate
// does not go through abort's signal.
#include <csignal>
#include <cstdlib>
#include <exception>

#include "platform/Platform.h"
#include "platform/windows/ConsoleControl.h"

namespace platform {

namespace {

extern "C" void OnAbort(int) { win32::PutPortsBackForAbnormalEnd(); }

[[noreturn]] void OnTerminate() {
    win32::PutPortsBackForAbnormalEnd();
    std::abort();
}

}  // namespace

void PrepareProcess() noexcept {}

void PutPortsBackOnAbnormalEnd() noexcept {
    std::signal(SIGABRT, OnAbort);
    std::set_terminate(OnTerminate);
}

}  // namespace platform
