#include "platform/Text.h"

#include <cstdint>

namespace platform {

namespace {

constexpr char16_t kReplacement = u'\uFFFD';

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// One code point of UTF-16 text and the units it took. A surrogate without its
// partner stands for itself and is marked lone.
struct CodePoint {
    char32_t value;
    std::size_t units;
    bool lone;
};

CodePoint CodePointAt(std::u16string_view text, std::size_t i) {
    const char32_t c = text[i];
    if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
        return {0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00), 2, false};
    }
    return {c, 1, IsHighSurrogate(c) || IsLowSurrogate(c)};
}

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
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

void AppendUtf16(std::u16string& out, char32_t codePoint) {
    if (codePoint < 0x10000) {
        out.push_back(static_cast<char16_t>(codePoint));
    } else {
        codePoint -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
    }
}

}  // namespace

std::optional<std::string> Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const CodePoint c = CodePointAt(text, i);
        if (c.lone) return std::nullopt;
        AppendUtf8(out, c.value);
        i += c.units;
    }
    return out;
}

std::string Utf16ToUtf8KeepingLoneSurrogates(std::u16string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const CodePoint c = CodePointAt(text, i);
        AppendUtf8(out, c.value);
        i += c.units;
    }
    return out;
}

namespace {

// One step of decoding UTF-8 at text[i]: a code point and the bytes it took,
// or (`wellFormed` false) a maximal ill-formed part of `length` bytes. With
// `surrogates`, the three-byte form of a surrogate (which well-formed UTF-8
// never holds) is taken for that surrogate.
struct Decoded {
    char32_t value = 0;
    std::size_t length = 1;
    bool wellFormed = false;
};

Decoded DecodeAt(std::string_view text, std::size_t i, bool surrogates) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    if (lead < 0x80) return {lead, 1, true};
    // Trail bytes and the range the first of them must lie in, which is what
    // rules out overlong forms, surrogates and values beyond U+10FFFF.
    int trail = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    char32_t codePoint = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        trail = 1;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        trail = 2;
        codePoint = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED && !surrogates) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        trail = 3;
        codePoint = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {lead, 1, false};
    }
    const std::size_t n = text.size();
    std::size_t j = i + 1;
    for (int k = 0; k < trail; ++k, ++j) {
        // The valid start of a sequence cut short goes with it.
        if (j >= n) return {lead, j - i, false};
        const auto next = static_cast<std::uint8_t>(text[j]);
        if (next < low || next > high) return {lead, j - i, false};
        codePoint = (codePoint << 6) | (next & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    return {codePoint, j - i, true};
}

// Decodes UTF-8; `illFormed(out, part)` is called for each maximal ill-formed
// part.
template <typename IllFormed>
std::u16string DecodeUtf8(std::string_view text, bool surrogates, IllFormed illFormed) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = DecodeAt(text, i, surrogates);
        if (d.wellFormed) {
            AppendUtf16(out, d.value);
        } else {
            illFormed(out, text.substr(i, d.length));
        }
        i += d.length;
    }
    return out;
}

constexpr char16_t kByteEscape = 0xDC00;

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
    return DecodeUtf8(text, false, [](std::u16string& out, std::string_view) { out.push_back(kReplacement); });
}

std::u16string Utf8ToUtf16KeepingLoneSurrogates(std::string_view text) {
    return DecodeUtf8(text, true, [](std::u16string& out, std::string_view) { out.push_back(kReplacement); });
}

std::u16string BytesToUtf16(std::string_view bytes) {
    return DecodeUtf8(bytes, false, [](std::u16string& out, std::string_view part) {
        for (char b : part) out.push_back(static_cast<char16_t>(kByteEscape + static_cast<std::uint8_t>(b)));
    });
}

std::optional<std::string> Utf16ToBytes(std::u16string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const CodePoint c = CodePointAt(text, i);
        if (c.lone) {
            if (c.value < kByteEscape + 0x80 || c.value > kByteEscape + 0xFF) return std::nullopt;
            out += static_cast<char>(c.value - kByteEscape);
        } else {
            AppendUtf8(out, c.value);
        }
        i += c.units;
    }
    return out;
}

namespace {

// What a terminal would take for something else than a character of the
// name: C0 controls, DEL, C1 controls (U+009B is CSI to some terminals), the
// line and paragraph separators.
bool Printable(const Decoded& d) {
    if (!d.wellFormed) return false;
    const char32_t c = d.value;
    return (c >= 0x20 && c < 0x7F) || (c >= 0xA0 && c != 0x2028 && c != 0x2029);
}

// The characters that mean the same in double quotes as they are (ls's own
// list): letters, digits, a few marks, and printable characters beyond ASCII.
bool SameInDoubleQuotes(const Decoded& d) {
    const char32_t c = d.value;
    if (c >= 0x80) return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view(" '%+,-./:]_@").find(static_cast<char>(c)) != std::string_view::npos;
}

// A byte in $'...', as bash reads it back.
void AppendEscaped(std::string& out, std::uint8_t byte) {
    constexpr std::string_view kLetters = "abtnvfr";  // 7 to 13
    if (byte >= 7 && byte <= 13) {
        out += '\\';
        out += kLetters[byte - 7];
        return;
    }
    out += '\\';
    out += static_cast<char>('0' + (byte >> 6));
    out += static_cast<char>('0' + ((byte >> 3) & 7));
    out += static_cast<char>('0' + (byte & 7));
}

}  // namespace

std::string ShownName(std::string_view name) {
    bool printable = true;
    bool quote = false;
    bool doubleQuotes = true;
    for (std::size_t i = 0; i < name.size();) {
        const Decoded d = DecodeAt(name, i, false);
        printable = printable && Printable(d);
        quote = quote || (d.wellFormed && d.value == '\'');
        doubleQuotes = doubleQuotes && d.wellFormed && SameInDoubleQuotes(d);
        i += d.length;
    }
    if (printable && !quote) return std::string(name);
    // (Appended piece by piece: GCC 12 takes "\"" + text for an overlapping copy.)
    std::string out;
    if (printable && doubleQuotes) {
        out += '"';
        out.append(name);
        out += '"';
        return out;
    }
    // In single quotes, with each quote as '\'' and what is no printable text
    // in $'...' between them: 'a'$'\n''b'.
    out += '\'';
    bool escaping = false;
    for (std::size_t i = 0; i < name.size();) {
        const Decoded d = DecodeAt(name, i, false);
        if (!Printable(d)) {
            if (!escaping) out += "'$'";
            escaping = true;
            for (std::size_t k = 0; k < d.length; ++k) AppendEscaped(out, static_cast<std::uint8_t>(name[i + k]));
        } else if (d.value == '\'') {
            out += "'\\''";
            escaping = false;
        } else {
            if (escaping) out += "''";
            escaping = false;
            out.append(name.substr(i, d.length));
        }
        i += d.length;
    }
    return out + "'";
}

}  // namespace platform
