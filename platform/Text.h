// Conversions between the seam's 16-bit text and UTF-8, the same on every
// platform: port names become file names, command-line bytes become arguments,
// names go into readable traces.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The UTF-8 form of the UTF-16 text, or nothing when the text holds an unpaired
// surrogate (no file name could carry it faithfully).
std::optional<std::string> Utf16ToUtf8(std::u16string_view text);

// The same for any text: an unpaired surrogate is written in the three-byte form
// its value would take, so nothing is lost where the text is only shown.
std::string Utf16ToUtf8KeepingLoneSurrogates(std::u16string_view text);

// Decodes UTF-8 into UTF-16. Every byte sequence that is not well-formed UTF-8
// (stray continuation bytes, overlong forms, surrogates, values beyond
// U+10FFFF, a sequence cut short) becomes one U+FFFD per maximal ill-formed
// part, so any argument whatsoever converts.
std::u16string Utf8ToUtf16(std::string_view text);

// The inverse of Utf16ToUtf8KeepingLoneSurrogates: the three-byte form of a
// surrogate decodes to that surrogate, so such text comes back unit for unit;
// anything else is decoded as Utf8ToUtf16 does.
std::u16string Utf8ToUtf16KeepingLoneSurrogates(std::string_view text);

// File names on POSIX are bytes, not text. These two carry any bytes through
// UTF-16 and back unchanged: well-formed UTF-8 decodes as above, and every
// byte of an ill-formed part becomes the lone surrogate U+DC00 + byte (always
// U+DC80 to U+DCFF, since ASCII is never ill-formed), one unit per byte.
std::u16string BytesToUtf16(std::string_view bytes);
// The inverse: lone surrogates U+DC80 to U+DCFF become their byte again. Any
// other unpaired surrogate stands for no byte, and the text is refused.
std::optional<std::string> Utf16ToBytes(std::u16string_view text);

// A name (of a port, of a file, an argument) as a line for people shows it,
// so that a terminal shows the name and is not driven by it. A name of
// printable text without a single quote is shown as it is. Any other is quoted
// as ls's shell-escape quoting does, which a shell reads back as the name: in
// single quotes, each single quote as '\'' and each byte that is no printable
// text (controls, DEL, C1 controls, U+2028 and U+2029, bytes that are not
// UTF-8) in $'...' between them: 'a'$'\n''b', ''$'\377'. A name of printable
// text whose only trouble is a single quote, among characters that mean
// nothing in double quotes, goes in double quotes: "it's".
std::string ShownName(std::string_view name);

}  // namespace platform
