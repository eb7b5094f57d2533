// vantrel-sim's command line.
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
    // The line to the host is held in break: breaks and framing errors are
    // counted every few ms (for TIOCGICOUNT through the modem-line library),
    // and every byte toward the host arrives as a break, 0x00, with its own.
    bool breakFlood = false;
    std::string logPath;               // empty: the log goes to stderr
    std::string linkPath;              // a symlink to the slave, if given
    std::optional<int> expectResets;   // exit 1 unless the computer took this many resets
    std::string memoryPath;            // --memory FILE, if given
    std::vector<std::uint8_t> memory;  // its bytes, loaded before the run (main)
    std::string saveMemoryPath;        // --save-memory FILE: the memory as it is at the end
    std::vector<std::string> command;  // run with the port, if given
    bool version = false;              // --version: say it and exit
};

// Parses vantrel-sim's arguments (without the program name). On error returns
// nullopt and says why in `error`; `--help` sets `help`, `--version` the
// options' `version`.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& error, bool& help);
extern const char* const kUsage;

}  // namespace live
