// The entry point on Linux and macOS: the arguments arrive as UTF-8 and go to
// the tool as UTF-16, as on Windows.
#include "driver/CommandLine.h"
#include "driver/Driver.h"

int main(int argc, char** argv) {
    platform::PrepareProcess();  // first: no port may become descriptor 0, 1 or 2
    try {
        const WideArguments arguments(argc, argv);
        return RunVantrel(arguments.Count(), arguments.Values(), platform::Native());
    } catch (...) {
        // A run handles its own errors; this is for what lies outside it, such
        // as no memory for the arguments.
        return 1;
    }
}
