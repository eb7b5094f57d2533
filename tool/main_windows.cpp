// The entry point on Windows: the arguments arrive as UTF-16 and go to the tool
// as UTF-8.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/Text.h"
#include "tool/Tool.h"

static_assert(sizeof(wchar_t) == sizeof(char16_t), "wchar_t is UTF-16 on Windows");

int wmain(int argc, wchar_t** argv) {
    platform::PrepareProcess();
    try {
        std::vector<std::string> args;
        for (int i = 1; i < argc; ++i) {
            const wchar_t* argument = argv[i];
            std::u16string text;
            for (; *argument != L'\0'; ++argument) text.push_back(static_cast<char16_t>(*argument));
            args.push_back(platform::Utf16ToUtf8KeepingLoneSurrogates(text));
        }
        auto env = tool::MakeNativeEnvironment();
        return tool::RunTool(args, *env);
    } catch (...) {
        std::fputs("vantrel-tool: out of memory for the command line\n", stderr);
        return 1;
    }
}
