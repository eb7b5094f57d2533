#include "platform/posix/Console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "platform/Platform.h"
#include "platform/posix/PosixPlatform.h"
#include "platform/posix/Signals.h"

namespace platform::posix {
namespace {

std::mutex keyWaitMutex;  // one pause at a time: the signal table holds one terminal

// How long the bytes of one key (an escape sequence, a UTF-8 character) may lie
// apart: a terminal sends them together, a person types two keys further apart.
constexpr int kKeyBytesWithinMs = 20;
constexpr int kMaxKeyBytes = 64;

// One byte, or end of input, or an error. A signal goes on waiting unless it
// asked the program to cancel; the wait is a poll() so that it sees the signal
// even where a read would be resumed by the system.
bool ReadOneByte(int fd) noexcept {
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, -1) < 0) {
            if (errno == EINTR && !CancelRequested()) {
                continue;
            }
            return false;
        }
        unsigned char key = 0;
        ssize_t result = ::read(fd, &key, 1);
        if (result == 1) {
            return true;
        }
        if (result == 0 || (errno != EINTR && errno != EAGAIN) || CancelRequested()) {
            return false;
        }
    }
}

// The first byte of a key, then whatever else of it follows at once, so that
// an arrow key's escape sequence is taken whole and nothing of it is left for
// the next program to read.
void ReadKey(int fd) noexcept {
    if (!ReadOneByte(fd)) {
        return;
    }
    for (int taken = 1; taken < kMaxKeyBytes;) {
        pollfd entry{fd, POLLIN, 0};
        int ready = ::poll(&entry, 1, kKeyBytesWithinMs);
        if (ready < 0 && errno == EINTR && !CancelRequested()) {
            continue;
        }
        if (ready <= 0 || (entry.revents & POLLIN) == 0) {
            return;
        }
        unsigned char rest[kMaxKeyBytes];
        ssize_t got = ::read(fd, rest, static_cast<std::size_t>(kMaxKeyBytes - taken));
        if (got <= 0) {
            return;
        }
        taken += static_cast<int>(got);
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
    std::lock_guard<std::mutex> lock(keyWaitMutex);
    termios original{};
    if (::tcgetattr(fd, &original) != 0) {
        ReadOneByte(fd);
        return;
    }
    termios oneKey = original;
    oneKey.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    oneKey.c_cc[VMIN] = 1;
    oneKey.c_cc[VTIME] = 0;

    // Whatever signal ends the process during the wait, the terminal is put back.
    const HandlersForNow handlers;
    bool switched = false;
    {
        const SignalsHeld held;
        RememberTerminal(fd, original);
        switched = ::tcsetattr(fd, TCSANOW, &oneKey) == 0;
        // Keys typed while the tool was busy were not meant for the prompt.
        ::tcflush(fd, TCIFLUSH);
    }
    if (switched) {
        ReadKey(fd);
    } else {
        ReadOneByte(fd);
    }
    const SignalsHeld held;
    if (switched) {
        ::tcsetattr(fd, TCSANOW, &original);
    }
    ForgetTerminal();
}

void Pause(int input, std::FILE* output) noexcept {
    WriteAll(output, kPausePrompt);
    std::fflush(output);
    WaitForKey(input);
    WriteAll(output, "\n");
    std::fflush(output);
}

void PosixPlatform::ConsoleWrite(std::string_view text) { WriteAll(stdout, text); }

void PosixPlatform::ConsoleFlush() { std::fflush(stdout); }

// There is no PAUSE command here; the pause is ours, with the same prompt.
void PosixPlatform::Pause() { posix::Pause(STDIN_FILENO, stdout); }

void PosixPlatform::ErrorLine(std::string_view text) {
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace platform::posix
