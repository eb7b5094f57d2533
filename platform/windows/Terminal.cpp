#include "platform/Terminal.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/Text.h"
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

// The tool's text is UTF-8 (a system message in the user's language among it).
// A console shows it as it is only through its 16-bit call, whatever its code
// page; a pipe or a file gets the bytes.
namespace {
// fwrite and fflush, as one: 0, or the C library's errno of the failure.
int WriteAllFlushed(std::FILE* file, std::string_view bytes) {
    errno = 0;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (std::fflush(file) != 0 || !written) return errno != 0 ? errno : EIO;
    return 0;
}
}  // namespace

int WriteStream(Stream stream, std::string_view text) {
    std::FILE* file = stream == Stream::Out ? stdout : stderr;
    std::fflush(file);
    const HANDLE handle = Handle(stream);
    DWORD mode = 0;
    if (::GetConsoleMode(handle, &mode)) {
        const std::u16string wide = Utf8ToUtf16(text);
        for (std::size_t done = 0; done < wide.size();) {
            DWORD written = 0;
            const auto chunk = static_cast<DWORD>(wide.size() - done < 16384 ? wide.size() - done : 16384);
            if (!::WriteConsoleW(handle, wide.data() + done, chunk, &written, nullptr) || written == 0) break;
            done += written;
        }
        return 0;  // a console keeps nothing: text it did not show is no lost result
    }
    return WriteAllFlushed(file, text);
}

int WriteBinary(Stream stream, std::string_view bytes) {
    std::FILE* file = stream == Stream::Out ? stdout : stderr;
    std::fflush(file);
    const int previous = ::_setmode(::_fileno(file), _O_BINARY);
    const int error = WriteAllFlushed(file, bytes);
    if (previous != -1) ::_setmode(::_fileno(file), previous);
    return error;
}

bool InputIsTerminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

void DiscardTypeAhead() {
    // The console's input events not read yet: keys typed ahead of the question.
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (::GetConsoleMode(input, &mode)) ::FlushConsoleInputBuffer(input);
}

bool ReadInputLine(std::string& line, const std::function<bool()>& stop) {
    line.clear();
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    for (;;) {
        if (stop()) return false;
        char c = 0;
        DWORD got = 0;
        if (!::ReadFile(input, &c, 1, &got, nullptr) || got == 0) {
            // Ctrl-C ends a console read with nothing read, and the handler,
            // on a thread of its own, may not have asked for the cancel yet.
            ::Sleep(50);
            if (stop()) return false;
            return !line.empty();
        }
        if (c == '\n') return true;
        if (c != '\r') line += c;
    }
}

}  // namespace platform
