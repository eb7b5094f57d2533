// vantrel-tool verify PORT FILE: the dive computer's memory against a backup.
// Read-only: nothing is written to the computer. The exit status is cmp's: 0
// identical, 1 different, 2 when the comparison could not be made.
#include <cstdio>

#include "tool/Command.h"
#include "tool/JobCommand.h"
#include "tool/Output.h"

namespace tool {

namespace {

constexpr std::size_t kListed = 10;

std::string Text(const JobOutcome& outcome, Environment& env) {
    const std::vector<Difference>& differences = outcome.differences;
    if (differences.empty()) return Coloured(env, platform::Stream::Out, "32", "identical") + "\n";
    std::string listed;
    for (std::size_t i = 0; i < differences.size() && i < kListed; ++i) {
        listed += "  " + Hex(differences[i].address, 4) + ": backup " + Hex(differences[i].backup, 2) + ", device " +
                  Hex(differences[i].device, 2) + "\n";
    }
    const std::size_t n = differences.size();
    return Coloured(env, platform::Stream::Out, "31", std::to_string(n) + (n == 1 ? " byte differs" : " bytes differ")) +
           (n > kListed ? " (the first 10):\n" : ":\n") + listed;
}

std::string Summary(const JobOutcome& outcome) {
    const std::size_t n = outcome.differences.size();
    if (n == 0) return "identical";
    return std::to_string(n) + (n == 1 ? " byte differs" : " bytes differ");
}

int Run(const Arguments& arguments, Environment& env) {
    const std::vector<std::string> named(arguments.positional.begin(), arguments.positional.begin() + 1);
    JobRequest request = RequestFor(JobKind::Verify, named.front(), arguments, "verify");
    request.file = arguments.positional[1];
    return RunJobCommand(arguments, env, {request}, {&Text, &Summary});
}

}  // namespace

const Command& VerifyCommand() {
    static const Command command{
        "verify",
        "verify PORT FILE",
        "verify PORT FILE [OPTIONS]",
        "compare its memory with the backup FILE",
        "Checks that the dive computer on PORT is the one FILE was made from (interface\n"
        "type and identity), reads its whole memory as backup does, and compares: prints\n"
        "\"identical\", or the number of differing bytes and the first ten differing\n"
        "addresses with both values. Exit status as cmp's: 0 identical, 1 different,\n"
        "2 when it could not compare (the port, the computer or the file failed).\n\n"
        "  --interface d|c2v2  search that interface type only\n"
        "  --json              one JSON object as the result, with every differing range\n"
        "  --progress=json     the events on stderr, one JSON object a line\n"
        "  --quiet             no progress on stderr, only errors\n"
        "  --verbose           every frame sent and received too, with its time\n",
        {"PORT", "FILE"},
        2,
        2,
        SearchOptions(),
        &Run,
    };
    return command;
}

}  // namespace tool
