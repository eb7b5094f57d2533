// The subcommands: each lives in a file of its own and describes itself here;
// the dispatcher (Tool.cpp) finds it by name, parses its command line and runs it.
#pragma once

#include <cstddef>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tool/Environment.h"

namespace tool {

struct Arguments {
    std::vector<std::string> positional;
    std::set<std::string> flags;                // "--json", "--force"
    std::map<std::string, std::string> values;  // "--into" -> "DIR"
    bool Has(std::string_view flag) const { return flags.count(std::string(flag)) != 0; }
    // The option's value, or null when it was not given.
    const std::string* Value(std::string_view option) const {
        const auto found = values.find(std::string(option));
        return found == values.end() ? nullptr : &found->second;
    }
};

// An option: a flag ("--json"), or one that takes a value ("--into DIR" or
// "--into=DIR"; `value` names it).
struct Option {
    std::string_view name;
    std::string_view value;
};

constexpr std::size_t kAnyNumber = std::numeric_limits<std::size_t>::max();

struct Command {
    std::string_view name;
    std::string_view synopsis;               // "backup PORT [FILE]": the main help's short form
    std::string_view usage;                  // every form, for `vantrel-tool COMMAND --help`
    std::string_view summary;                // one line for the main help
    std::string_view help;                   // the rest of `vantrel-tool COMMAND --help`
    std::vector<std::string_view> operands;  // names of the positional arguments, for "missing PORT"
    std::size_t fewestOperands = 0;
    std::size_t mostOperands = 0;  // kAnyNumber for PORT...
    std::vector<Option> options;   // the options it takes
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

// The help lines of the search options that the commands which search share,
// for the end of their help texts (each says what its --json gives).
inline constexpr std::string_view kSearchOptionsHelp =
    "  --interface d|c2v2  search that interface type only\n"
    "  --progress=json     the events on stderr, one JSON object a line\n"
    "  --quiet             no progress on stderr, only errors\n"
    "  --verbose           every frame sent and received too, with its time\n";

// The options of every command: --json, --quiet, --verbose.
std::vector<Option> CommonOptions();
// Those of the commands that search ports, with the common ones:
// --interface d|c2v2, --progress=json.
std::vector<Option> SearchOptions();

}  // namespace tool
