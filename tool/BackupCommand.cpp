// vantrel-tool backup PORT [FILE]: the dive computer's whole memory into a
// backup file, written so that a failure at any point leaves FILE as it was.
// With several ports (or --into, or --all) each goes into a file of its own,
// under a name made of what the computer is and when (tool/jobs/BackupNames.h).
#include "platform/Text.h"
#include "tool/Command.h"
#include "tool/JobCommand.h"

namespace tool {

namespace {

std::string Text(const JobOutcome& outcome, Environment&) {
    const InterfaceKind type = outcome.identity->type;
    return "backed up " + std::to_string(outcome.memorySize) + " bytes of the " + std::string(InterfaceName(type)) +
           " computer (" + std::string(ComputersOf(type)) + ") on " + platform::ShownName(outcome.port) + " to " +
           platform::ShownName(outcome.file) + "\n";
}

std::string Summary(const JobOutcome& outcome) {
    return "backed up " + std::to_string(outcome.memorySize) + " bytes to " + platform::ShownName(outcome.file);
}

int Run(const Arguments& arguments, Environment& env) {
    const std::string* into = arguments.Value("--into");
    std::vector<std::string> named = arguments.positional;
    std::string file;
    // PORT FILE, unless the files are named by the tool.
    if (into == nullptr && !arguments.Has("--all")) {
        if (named.size() > 2) throw UsageError("several ports need --into DIR", "backup");
        if (named.size() == 2) {
            file = named.back();
            named.pop_back();
        }
    }
    std::vector<JobRequest> requests;
    for (const std::string& port : PortsToUse(arguments, named, env, "backup")) {
        JobRequest request = RequestFor(JobKind::Backup, port, arguments, "backup");
        request.file = file;
        request.into = into != nullptr ? *into : std::string();
        request.force = arguments.Has("--force");
        requests.push_back(std::move(request));
    }
    return RunJobCommand(arguments, env, requests, {&Text, &Summary, nullptr, {}});
}

std::vector<Option> Options() {
    std::vector<Option> options = SearchOptions();
    options.push_back({"--all", ""});
    options.push_back({"--force", ""});
    options.push_back({"--into", "DIR"});
    return options;
}

}  // namespace

const Command& BackupCommand() {
    // Its own options, then those it shares with the other commands that search.
    static const std::string kHelp =
        std::string(
            "Identifies the dive computer on PORT and reads its whole memory, address 0 to\n"
            "the highest, into FILE (about three minutes). The bytes go to a temporary file\n"
            "beside FILE, which replaces FILE only once the last read has succeeded; on any\n"
            "failure or Ctrl-C, FILE is left as it was. Progress shows on stderr.\n\n"
            "Without FILE, and for every port with several ports, --into or --all, the file\n"
            "is named after the interface type, the identity values and the UTC time, in\n"
            "DIR or the current folder:\n"
            "  d-type-12345678-0902-1a2b-3c4d-0902-5e6f-20261218T150000Z.vantrel\n"
            "All ports are read at once; at the end one line per port.\n\n"
            "  --force             replace FILE when it exists\n"
            "  --into DIR          the folder for the files the tool names\n"
            "  --all               every port that `vantrel-tool ports` lists\n"
            "  --json              one JSON object as the result\n") +
        std::string(kSearchOptionsHelp);
    static const Command kCommand{
        "backup",
        "backup PORT [FILE]",
        "backup PORT [FILE] [--force] [OPTIONS]\n"
        "       vantrel-tool backup PORT... --into DIR [OPTIONS]\n"
        "       vantrel-tool backup --all [--into DIR] [OPTIONS]",
        "back up the whole memory into a file",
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
