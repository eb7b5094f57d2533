/*
 * Converts in one pass, joining each surrogate pair into one code point before writing it as one
 * to four bytes; an unpaired surrogate discards the output built so far.
 */
#include "platform/posix/Utf8.h"

namespace platform::posix {

std::optional<std::string> Utf16ToUtf8(const char16_t* text) {
    std::string out;
    for (const char16_t* p = text; *p != u'\0'; ++p) {
        char32_t c = *p;
        if (c >= 0xD800 && c <= 0xDBFF) {
            // At the last unit this reads the terminator, which fails the range check below.
            char32_t low = p[1];
            if (low < 0xDC00 || low > 0xDFFF) {
                return std::nullopt;
            }
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            // Otherwise the next round would reject the low half as unpaired.
            ++p;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // U+20AC becomes E2 82 AC.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace platform::posix
