// The command line of a platform whose arguments arrive as UTF-8 bytes, turned
// into the 16-bit strings that the reset tool takes.
#pragma once

#include <string>
#include <vector>

#include "platform/Text.h"

// Each argument is decoded with BytesToUtf16: any bytes whatsoever convert, and
// bytes that are not UTF-8 travel as lone surrogates that the POSIX open turns
// back into the same bytes, so a port name reaches the system as it was typed.
using platform::BytesToUtf16;
using platform::Utf8ToUtf16;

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
