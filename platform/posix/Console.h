// The console of the POSIX build: text to a stdio stream, and the pause.
#pragma once

#include <cstdio>
#include <string_view>

namespace platform::posix {

// Writes all of text to the stream, resuming after interrupted writes. False
// when the stream failed; the console has nobody to report that to.
bool WriteAll(std::FILE* stream, std::string_view text) noexcept;

// Waits for one key on the descriptor. On a terminal, what was typed before the
// wait is discarded, the terminal is switched to non-canonical input without
// echo, and one key is read whole (its first byte and what follows it at once:
// an escape sequence is one key); the terminal is put back afterwards, and also
// when a signal ends the process meanwhile. Anything else gives one byte. End
// of input, an error, or a cancel request (Interruption::RequestCancel) ends the
// wait, so neither a closed input nor a program that was asked to stop is held.
void WaitForKey(int fd) noexcept;

// The pause: the prompt, a flush, one key from input, then the line break that
// the key press leaves on the console.
void Pause(int input, std::FILE* output) noexcept;

}  // namespace platform::posix
