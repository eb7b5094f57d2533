// What the command-line tool needs to know about its standard streams.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace platform {

enum class Stream { Out, Err };

// Whether the stream is a terminal (a console on Windows).
bool IsTerminal(Stream stream);
// Columns of the terminal behind the stream, 0 when unknown or not a terminal.
int TerminalWidth(Stream stream);
// Whether colour may be used on the stream: it is a terminal that shows escape
// sequences and NO_COLOR is not set (to anything).
bool ColourAllowed(Stream stream);
// Whether escape sequences that move the cursor (redrawing several lines) work
// on the stream: a terminal that is not "dumb"; on Windows a console that takes
// them once asked to. Unlike colour, NO_COLOR does not turn this off.
bool CursorMovesAllowed(Stream stream);
// Writes the bytes and flushes them: 0, or the errno of the failure.
int WriteStream(Stream stream, std::string_view text);
// The same for bytes that are no text (a memory image): on Windows the stream
// does not turn 0x0A into 0x0D 0x0A meanwhile.
int WriteBinary(Stream stream, std::string_view bytes);

// Whether standard input is a terminal (a console on Windows): someone who can
// answer a question.
bool InputIsTerminal();
// Throws away what was typed on standard input's terminal (console) and not
// read yet, so that the answer to a question is one typed after it was asked.
// Input that is no terminal (a pipe, a file) is left as it is.
void DiscardTypeAhead();
// One line of standard input into `line`, without its line end. False at the
// end of the input or on an error with nothing read, and as soon as `stop`
// holds: it is asked several times a second while the line is awaited, so a
// cancel request ends the wait.
bool ReadInputLine(std::string& line, const std::function<bool()>& stop);

}  // namespace platform
