// The command line of a platform whose arguments arrive as UTF-8 bytes, turned
// into the 16-bit strings that the reset tool takes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Decodes UTF-8 into UTF-16. Every byte sequence that is not well-formed UTF-8
// (stray continuation bytes, overlong forms, surrogates, values beyond
// U+10FFFF, a sequence cut short) becomes one U+FFFD per maximal ill-formed
// part, so any argument whatsoever converts.
std::u16string Utf8ToUtf16(std::string_view text);

// Holds the converted arguments and the argv-style array pointing into them.
class WideArguments {
public:
    WideArguments(int argc, const char* const* argv);
    WideArguments(const WideArguments&) = delete;
    WideArguments& operator=(const WideArguments&) = delete;

    int Count() const { return static_cast<int>(strings_.size()); }
    // Count() pointers followed by a null one, as argv has.
    const char16_t* const* Values() const { return pointers_.data(); }

private:
    std::vector<std::u16string> strings_;
    std::vector<const char16_t*> pointers_;
};
