// SIGINT and SIGTERM set the flag and nothing else. SA_RESTART is left out, but
// the port layer resumes an interrupted read or wait with the time left, so the
// exchange under way still runs to its end.
#include "platform/Cancel.h"

#include <signal.h>

namespace platform {

namespace {

// One byte, written by the handler and read by the program between calls that
// the compiler cannot see through: a byte store is indivisible on every machine
// this builds for.
std::uint8_t cancelFlag = 0;
bool installed = false;

extern "C" void OnCancelSignal(int) { *static_cast<volatile std::uint8_t*>(&cancelFlag) = 1; }

}  // namespace

void InstallCancelHandler() {
    if (installed) return;
    installed = true;
    struct sigaction action{};
    action.sa_handler = OnCancelSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

std::uint8_t* CancelFlag() { return &cancelFlag; }

}  // namespace platform
