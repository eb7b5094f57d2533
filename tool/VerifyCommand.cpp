// vantrel-tool verify PORT FILE: the dive computer's memory against a backup.
// Read-only: nothing is written to the computer. The exit status is cmp's: 0
// identical, 1 different, 2 when the comparison could not be made.
#include <cstdio>

#include "platform/Text.h"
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
    return Coloured(env, platform::Stream::Out, "31",
                    std::to_string(n) + (n == 1 ? " byte differs" : " bytes differ")) +
           (n > kListed ? " (the first 10):\n" : ":\n") + listed;
}

std::string Summary(const JobOutcome& outcome) {
    const std::size_t n = outcome.differences.size();
    return (n == 0 ? std::string("identical") : std::to_string(n) + (n == 1 ? " byte differs" : " bytes differ")) +
           " (" + platform::ShownName(outcome.file) + ")";
}

int Run(const Arguments& arguments, Environment& env) {
    const std::string* from = arguments.Value("--from");
    std::vector<std::string> named = arguments.positional;
    std::string file;
    // PORT FILE, unless each port's file is found in a folder.
    if (from == nullptr) {
        if (arguments.Has("--all")) throw UsageError("--all needs --from DIR", "verify");
        if (named.empty()) throw UsageError("missing PORT", "verify");
        if (named.size() == 1) throw UsageError("missing FILE", "verify");
        if (named.size() > 2) throw UsageError("several ports need --from DIR", "verify");
        file = named.back();
        named.pop_back();
    }
    std::vector<JobRequest> requests;
    for (const std::string& port : PortsToUse(arguments, named, env, "verify")) {
        JobRequest request = RequestFor(JobKind::Verify, port, arguments, "verify");
        request.file = file;
        request.from = from != nullptr ? *from : std::string();
        requests.push_back(std::move(request));
    }
    return RunJobCommand(arguments, env, requests, {&Text, &Summary, nullptr, {}});
}

std::vector<Option> Options() {
    std::vector<Option> options = SearchOptions();
    options.push_back({"--all", ""});
    options.push_back({"--from", "DIR"});
    return options;
}

}  // namespace

const Command& VerifyCommand() {
    // Its own options, then those it shares with the other commands that search.
    static const std::string kHelp =
        std::string(
            "Checks that the dive computer on PORT is the one FILE was made from (interface\n"
            "type and identity), reads its whole memory as backup does, and compares: prints\n"
            "\"identical\", or the number of differing bytes and the first ten differing\n"
            "addresses with both values. Exit status as cmp's: 0 identical, 1 different,\n"
            "2 when it could not compare (the port, the computer or the file failed).\n\n"
            "With --from, each port's computer is compared with its newest backup in DIR\n"
            "(the one of the same type and identity values with the latest time); all\n"
            "ports at once, and at the end one line per port.\n\n"
            "  --from DIR          where each computer's backup is found\n"
            "  --all               every port that `vantrel-tool ports` lists\n"
            "  --json              one JSON object as the result, with every differing range\n") +
        std::string(kSearchOptionsHelp);
    static const Command kCommand{
        "verify",
        "verify PORT FILE",
        "verify PORT FILE [OPTIONS]\n"
        "       vantrel-tool verify PORT... --from DIR [OPTIONS]\n"
        "       vantrel-tool verify --all --from DIR [OPTIONS]",
        "compare its memory with the backup FILE",
        kHelp,
        {"PORT", "FILE"},
        0,
        kAnyNumber,
        Options(),
        &Run,
    };
    return kCommand;
}

}  // namespace tool
