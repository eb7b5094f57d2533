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

// Decodes UTF-8; `illFormed(first, end)` is called for each maximal ill-formed
// part text[first, end).
template <typename IllFormed>
std::u16string DecodeUtf8(std::string_view text, IllFormed illFormed) {
    std::u16string out;
    out.reserve(text.size());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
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
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            trail = 3;
            codePoint = lead & 0x07;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            illFormed(out, text.substr(i, 1));
            ++i;
            continue;
        }

        std::size_t j = i + 1;
        bool complete = true;
        for (int k = 0; k < trail; ++k, ++j) {
            if (j >= n) {
                complete = false;
                break;
            }
            const auto next = static_cast<std::uint8_t>(text[j]);
            if (next < low || next > high) {
                complete = false;
                break;
            }
            codePoint = (codePoint << 6) | (next & 0x3F);
            low = 0x80;
            high = 0xBF;
        }
        if (complete) {
            AppendUtf16(out, codePoint);
        } else {
            illFormed(out, text.substr(i, j - i));  // the valid start of the sequence goes with it
        }
        i = j;
    }
    return out;
}

constexpr char16_t kByteEscape = 0xDC00;

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
    return DecodeUtf8(text, [](std::u16string& out, std::string_view) { out.push_back(kReplacement); });
}

std::u16string BytesToUtf16(std::string_view bytes) {
    return DecodeUtf8(bytes, [](std::u16string& out, std::string_view part) {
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

}  // namespace platform
