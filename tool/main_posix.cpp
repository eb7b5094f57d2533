// The entry point on Linux and macOS: the arguments arrive as UTF-8 already.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "tool/Tool.h"

int main(int argc, char** argv) {
    platform::PrepareProcess();  // first: neither the port nor a file may become descriptor 0, 1 or 2
    try {
        const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
        auto env = tool::MakeNativeEnvironment();
        return tool::RunTool(args, *env);
    } catch (...) {
        std::fputs("vantrel-tool: out of memory for the command line\n", stderr);
        return 1;
    }
}
