#include "platform/Terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {
int Fd(Stream stream) { return stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO; }
}  // namespace

bool IsTerminal(Stream stream) { return ::isatty(Fd(stream)) == 1; }

int TerminalWidth(Stream stream) {
    struct winsize size{};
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

void WriteStream(Stream stream, std::string_view text) {
    std::FILE* file = stream == Stream::Out ? stdout : stderr;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fflush(file);
}

void WriteBinary(Stream stream, std::string_view bytes) { WriteStream(stream, bytes); }

}  // namespace platform
