// The seam's 16-bit text in tests: a message as a string to compare, and any
// wide text made readable in failure output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace test_support {

// A message (null: none) as a string, so that EXPECT_EQ compares text, not pointers.
inline std::u16string Text(const char16_t* s) { return s == nullptr ? std::u16string() : std::u16string(s); }

// ASCII as it is, anything else as '?': readable in failure output.
template <typename Char>
std::string Narrow(std::basic_string_view<Char> text) {
    std::string narrow;
    for (Char c : text) narrow.push_back(static_cast<std::uint32_t>(c) < 0x80 ? static_cast<char>(c) : '?');
    return narrow;
}
inline std::string Narrow(const std::u16string& text) { return Narrow(std::u16string_view(text)); }
inline std::string Narrow(const std::wstring& text) { return Narrow(std::wstring_view(text)); }

}  // namespace test_support
