// Port names arrive as 16-bit text; the file system wants UTF-8 bytes.
#pragma once

#include <optional>
#include <string>

namespace platform::posix {

// The UTF-8 form of the zero-terminated UTF-16 text, or nothing when the text
// holds an unpaired surrogate (no file name could carry it faithfully).
std::optional<std::string> Utf16ToUtf8(const char16_t* text);

}  // namespace platform::posix
