/*
 * Turns byte arguments into 16-bit strings with an argv-style array over them.
 */
#include "driver/CommandLine.h"

WideArguments::WideArguments(int argc, const char* const* argv) {
    const int count = argc > 0 ? argc : 0;
    strings_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) strings_.push_back(BytesToUtf16(argv[i] != nullptr ? argv[i] : ""));
    pointers_.reserve(strings_.size() + 1);
    // Taken only after the last push_back, since a reallocation could move short strings.
    for (const std::u16string& s : strings_) pointers_.push_back(s.c_str());
    pointers_.push_back(nullptr);
}
