#include "platform/Terminal.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

#include "platform/windows/LeanWindows.h"

namespace platform {

namespace {
HANDLE Handle(Stream stream) { return ::GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE); }
}  // namespace

bool IsTerminal(Stream stream) {
    DWORD mode = 0;
    return ::GetConsoleMode(Handle(stream), &mode) != 0;
}

int TerminalWidth(Stream stream) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(Handle(stream), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

bool ColourAllowed(Stream stream) {
    if (std::getenv("NO_COLOR") != nullptr) return false;
    const HANDLE handle = Handle(stream);
    DWORD mode = 0;
    if (!::GetConsoleMode(handle, &mode)) return false;
    // Escape sequences only where the console can be asked to show them.
    return ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

bool CursorMovesAllowed(Stream stream) {
    const HANDLE handle = Handle(stream);
    DWORD mode = 0;
    if (!::GetConsoleMode(handle, &mode)) return false;
    return ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void WriteStream(Stream stream, std::string_view text) {
    std::FILE* file = stream == Stream::Out ? stdout : stderr;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fflush(file);
}

void WriteBinary(Stream stream, std::string_view bytes) {
    std::FILE* file = stream == Stream::Out ? stdout : stderr;
    std::fflush(file);
    const int previous = ::_setmode(::_fileno(file), _O_BINARY);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fflush(file);
    if (previous != -1) ::_setmode(::_fileno(file), previous);
}

}  // namespace platform
