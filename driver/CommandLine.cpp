#include "driver/CommandLine.h"

#include <cstdint>

namespace {

constexpr char16_t kReplacement = u'\uFFFD';

void Append(std::u16string& out, char32_t codePoint) {
    if (codePoint < 0x10000) {
        out.push_back(static_cast<char16_t>(codePoint));
    } else {
        codePoint -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
    }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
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
            out.push_back(kReplacement);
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
            Append(out, codePoint);
        } else {
            out.push_back(kReplacement);  // the valid start of the sequence goes with it
        }
        i = j;
    }
    return out;
}

WideArguments::WideArguments(int argc, const char* const* argv) {
    const int count = argc > 0 ? argc : 0;
    strings_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) strings_.push_back(Utf8ToUtf16(argv[i] != nullptr ? argv[i] : ""));
    pointers_.reserve(strings_.size() + 1);
    for (const std::u16string& s : strings_) pointers_.push_back(s.c_str());
    pointers_.push_back(nullptr);
}
