#include "platform/posix/Console.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

#include "platform/Platform.h"

namespace platform::posix {
namespace {

// What the signal handler needs to put the terminal back. Only one wait runs at a
// time (KeyWaitMutex), so these belong to that wait.
constexpr int RestoredSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int SignalCount = sizeof RestoredSignals / sizeof RestoredSignals[0];
termios SavedTerminal;
int SavedTerminalFd = -1;
struct sigaction PreviousActions[SignalCount];
bool Installed[SignalCount];
volatile std::sig_atomic_t SignalSeen = 0;
std::mutex KeyWaitMutex;

int IndexOf(int signal) noexcept {
    for (int i = 0; i < SignalCount; ++i) {
        if (RestoredSignals[i] == signal) {
            return i;
        }
    }
    return -1;
}

// Puts the terminal back, gives the signal its previous action and raises it
// again, so that it does what it would have done without the pause (only
// async-signal-safe calls here).
extern "C" void RestoreTerminalOnSignal(int signal) {
    int saved = errno;
    ::tcsetattr(SavedTerminalFd, TCSANOW, &SavedTerminal);
    int index = IndexOf(signal);
    if (index >= 0) {
        ::sigaction(signal, &PreviousActions[index], nullptr);
        Installed[index] = false;
    }
    SignalSeen = 1;
    ::raise(signal);
    errno = saved;
}

void InstallHandlers() noexcept {
    for (int i = 0; i < SignalCount; ++i) {
        Installed[i] = false;
        if (::sigaction(RestoredSignals[i], nullptr, &PreviousActions[i]) != 0 ||
            PreviousActions[i].sa_handler == SIG_IGN) {
            continue;  // an ignored signal stays ignored
        }
        struct sigaction action {};
        action.sa_handler = RestoreTerminalOnSignal;
        sigemptyset(&action.sa_mask);
        for (int other : RestoredSignals) {
            sigaddset(&action.sa_mask, other);
        }
        action.sa_flags = 0;  // no SA_RESTART: the read must see the signal
        Installed[i] = ::sigaction(RestoredSignals[i], &action, nullptr) == 0;
    }
}

void RemoveHandlers() noexcept {
    for (int i = 0; i < SignalCount; ++i) {
        if (Installed[i]) {
            ::sigaction(RestoredSignals[i], &PreviousActions[i], nullptr);
            Installed[i] = false;
        }
    }
}

// One byte, or end of input, or an error; EINTR goes on waiting unless a signal
// that the pause handled arrived.
void ReadOneByte(int fd) noexcept {
    for (;;) {
        unsigned char key = 0;
        ssize_t result = ::read(fd, &key, 1);
        if (result >= 0 || errno != EINTR || SignalSeen) {
            return;
        }
    }
}

}  // namespace

bool WriteAll(std::FILE* stream, std::string_view text) noexcept {
    while (!text.empty()) {
        std::size_t written = std::fwrite(text.data(), 1, text.size(), stream);
        text.remove_prefix(written);
        if (text.empty()) {
            break;
        }
        if (!std::ferror(stream) || errno != EINTR) {
            return false;
        }
        std::clearerr(stream);
    }
    return true;
}

void WaitForKey(int fd) noexcept {
    std::lock_guard<std::mutex> lock(KeyWaitMutex);
    termios original{};
    if (::tcgetattr(fd, &original) != 0) {
        ReadOneByte(fd);
        return;
    }
    termios oneKey = original;
    oneKey.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    oneKey.c_cc[VMIN] = 1;
    oneKey.c_cc[VTIME] = 0;

    SavedTerminal = original;
    SavedTerminalFd = fd;
    SignalSeen = 0;
    InstallHandlers();
    if (::tcsetattr(fd, TCSANOW, &oneKey) == 0) {
        ReadOneByte(fd);
        ::tcsetattr(fd, TCSANOW, &original);
    } else {
        ReadOneByte(fd);
    }
    RemoveHandlers();
}

void Pause(int input, std::FILE* output) noexcept {
    WriteAll(output, PausePrompt);
    std::fflush(output);
    WaitForKey(input);
    WriteAll(output, "\n");
    std::fflush(output);
}

}  // namespace platform::posix
