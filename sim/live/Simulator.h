// vantrel-sim: a download interface with a dive computer behind it, live on a
// pseudo-terminal. The same event-driven models as the virtual world, driven
// in real time: host bytes are paced at 9600 baud, line changes come from the
// modem-line preload library, model output goes to the pty master when due.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/Models.h"

namespace live {

struct Options {
    sim::Computer computer = sim::Computer::D9;
    std::optional<sim::InterfaceType> interface;  // default: the computer's
    sim::Faults faults;
    std::string logPath;   // empty: the log goes to stderr
    std::string linkPath;  // a symlink to the slave, if given
    std::string memoryPath;             // --memory FILE, if given
    std::vector<std::uint8_t> memory;   // its bytes, loaded by LoadMemory before the run
    std::vector<std::string> command;  // run with the port, if given
};

// Parses vantrel-sim's arguments (without the program name). On error returns
// nullopt and says why in `error`; `--help` sets `help`.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& error, bool& help);
extern const char* const kUsage;

// Runs the simulator until the command exits (returns its status) or, without
// a command, until SIGINT or SIGTERM (returns 0). Returns 2 when it cannot start.
int RunSimulator(const Options& options);

// The command's arguments with `port` put in for every "{port}", or appended
// when none has one.
std::vector<std::string> SubstitutePort(const std::vector<std::string>& command, const std::string& port);

}  // namespace live
