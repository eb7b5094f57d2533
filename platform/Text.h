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

// File names on POSIX are bytes, not text. These two carry any bytes through
// UTF-16 and back unchanged: well-formed UTF-8 decodes as above, and every
// byte of an ill-formed part becomes the lone surrogate U+DC00 + byte (always
// U+DC80 to U+DCFF, since ASCII is never ill-formed), one unit per byte.
std::u16string BytesToUtf16(std::string_view bytes);
// The inverse: lone surrogates U+DC80 to U+DCFF become their byte again. Any
// other unpaired surrogate stands for no byte, and the text is refused.
std::optional<std::string> Utf16ToBytes(std::u16string_view text);

}  // namespace platform
