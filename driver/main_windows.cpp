// The entry point on Windows: the arguments arrive as UTF-16 and go to the tool
// as they are.
#include <string>
#include <vector>

#include "driver/Driver.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t), "wchar_t is UTF-16 on Windows");

int wmain(int argc, wchar_t** argv) {
    platform::PrepareProcess();
    try {
        // Copied unit by unit rather than cast, so the tool reads char16_t
        // objects; the bits are the same.
        std::vector<std::u16string> values;
        std::vector<const char16_t*> pointers;
        values.reserve(static_cast<std::size_t>(argc));
        for (int i = 0; i < argc; ++i) {
            const wchar_t* argument = argv[i];
            std::u16string& value = values.emplace_back();
            for (; *argument != L'\0'; ++argument) value.push_back(static_cast<char16_t>(*argument));
        }
        for (const std::u16string& value : values) pointers.push_back(value.c_str());
        pointers.push_back(nullptr);
        return RunVantrel(argc, pointers.data(), platform::Native());
    } catch (...) {
        // A run handles its own errors; this is for what lies outside it, such
        // as no memory for the arguments.
        return 1;
    }
}
