// The subcommands: each lives in a file of its own and describes itself here;
// the dispatcher (Tool.cpp) finds it by name, parses its command line and runs it.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tool/Environment.h"

namespace tool {

struct Arguments {
    std::vector<std::string> positional;
    std::set<std::string> flags;  // "--json", "--force"
    bool Has(std::string_view flag) const { return flags.count(std::string(flag)) != 0; }
};

struct Command {
    std::string_view name;
    std::string_view synopsis;         // "backup PORT FILE [--force]"
    std::string_view summary;          // one line for the main help
    std::string_view help;             // the rest of `vantrel-tool COMMAND --help`
    std::vector<std::string_view> operands;  // names of the positional arguments, all required
    std::vector<std::string_view> flags;     // the options it takes
    // Returns the exit status; throws Failure, UsageError or Cancelled.
    int (*run)(const Arguments& arguments, Environment& env);
    // Options with values of its own (serve --listen ADDRESS): every argument
    // after the command's name reaches `run` as a positional one, unparsed
    // (--help aside).
    bool ownArguments = false;
};

const Command& PortsCommand();
const Command& IdentifyCommand();
const Command& BackupCommand();
const Command& VerifyCommand();
const Command& RestoreCommand();
const Command& ShowCommand();
const Command& ServeCommand();

// A JSON string literal, quotes included.
std::string JsonString(std::string_view text);

// Text in colour when the stream allows it: "\x1b[1;31m" + text + "\x1b[0m".
std::string Coloured(Environment& env, platform::Stream stream, std::string_view sgr, std::string_view text);

}  // namespace tool
