#include "platform/Terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {
int Fd(Stream stream) { return stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO; }
}  // namespace

bool IsTerminal(Stream stream) { return ::isatty(Fd(stream)) == 1; }

int TerminalWidth(Stream stream) {
    struct winsize size {};
    if (!IsTerminal(stream) || ::ioctl(Fd(stream), TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

bool ColourAllowed(Stream stream) {
    if (std::getenv("NO_COLOR") != nullptr) return false;
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::string_view(term) == "dumb") return false;
    return IsTerminal(stream);
}

bool CursorMovesAllowed(Stream stream) {
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::string_view(term) == "dumb") return false;
    return IsTerminal(stream);
}

int WriteStream(Stream stream, std::string_view text) {
    std::FILE* file = stream == Stream::Out ? stdout : stderr;
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    if (std::fflush(file) != 0 || !written) return errno != 0 ? errno : EIO;
    return 0;
}

int WriteBinary(Stream stream, std::string_view bytes) { return WriteStream(stream, bytes); }

bool InputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

void DiscardTypeAhead() {
    // Input received and not read yet, the terminal's line being edited included.
    if (InputIsTerminal()) ::tcflush(STDIN_FILENO, TCIFLUSH);
}

bool ReadInputLine(std::string& line, const std::function<bool()>& stop) {
    line.clear();
    constexpr int kAskEveryMs = 100;
    for (;;) {
        if (stop()) return false;
        // poll is never resumed after a signal, so an interruption ends the wait at once.
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&input, 1, kAskEveryMs);
        if (ready < 0 && errno != EINTR) return !line.empty();
        if (ready <= 0) continue;
        // A byte at a time: nothing beyond the line is taken from the input.
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return !line.empty();
        if (c == '\n') return true;
        if (c != '\r') line += c;
    }
}

}  // namespace platform
