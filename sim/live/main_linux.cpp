// vantrel-sim: see Simulator.h and `vantrel-sim --help`.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "sim/live/MemoryImage.h"
#include "sim/live/Simulator.h"

int main(int argc, char** argv) {
    // First: neither its log, its pty nor its socket may become descriptor 0, 1
    // or 2 (the log would reach the host as bytes on the line), and a reader of
    // its log that goes away does not end it.
    platform::PrepareProcess();
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    bool help = false;
    auto options = live::ParseOptions(args, error, help);
    if (help) {
        std::fputs(live::kUsage, stdout);
        return 0;
    }
    if (options && options->version) {
        std::fputs("vantrel-sim " VANTREL_VERSION "\n", stdout);
        return 0;
    }
    if (!options) {
        std::fprintf(stderr, "vantrel-sim: %s\n%s", error.c_str(), live::kUsage);
        return 2;
    }
    try {
        // A wrong image is refused before the port exists.
        if (!options->memoryPath.empty()) {
            const sim::InterfaceType type = options->interface.value_or(sim::InterfaceFor(options->computer));
            options->memory = live::LoadMemoryImage(options->memoryPath, options->computer, type);
        }
        if (!options->saveMemoryPath.empty() && options->computer == sim::Computer::None) {
            throw std::runtime_error("--save-memory needs a dive computer, not none");
        }
        return live::RunSimulator(*options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vantrel-sim: %s\n", e.what());
        return 2;
    }
}
