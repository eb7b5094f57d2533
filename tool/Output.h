// How the tool writes for people and for programs: colour only where the stream
// allows it, numbers in hex one way everywhere, and JSON text that is valid
// whatever bytes a name holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tool/Environment.h"
#include "tool/Json.h"

namespace tool {

// Text in colour when the stream allows it: "\x1b[1;31m" + text + "\x1b[0m".
std::string Coloured(Environment& env, platform::Stream stream, std::string_view sgr, std::string_view text);

// An error on stderr: "vantrel-tool: " (in red where colour is allowed), the
// text and a line break.
void ErrorLine(Environment& env, std::string_view text);

// At least `digits` hex digits, upper case ("1A2B"), or lower case for the USB
// ids that the system tools show so ("0403").
std::string HexDigits(std::uint32_t value, int digits, bool lowerCase = false);
// "0x1A2B".
std::string Hex(std::uint32_t value, int digits);
// The bytes in hex, upper case, one blank apart: "05 00 03 01 90 28"; or with
// another separator ("" gives "050003019028"), or in lower case.
std::string HexBytes(const std::uint8_t* bytes, std::size_t count, std::string_view between = " ",
                     bool lowerCase = false);

// One line of JSON text (no line break). A string that is not valid UTF-8 (a
// POSIX port or file name may be any bytes) has each invalid byte replaced by
// U+FFFD: the output is always valid JSON, and writing it never throws for it.
std::string JsonText(const Json& value);

}  // namespace tool
