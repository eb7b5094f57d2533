// vantrel-tool identify PORT...: which interface and dive computer answer on
// each port, without a reset.
#include "platform/Text.h"
#include "tool/Command.h"
#include "tool/JobCommand.h"
#include "tool/Output.h"

namespace tool {

namespace {

// Reads the identity without testing it, so it may be called only for an outcome that holds one;
// the same goes for Summary.
std::string Text(const JobOutcome& outcome, Environment&) {
    return "port:            " + platform::ShownName(outcome.port) + "\n" + DescribeIdentity(*outcome.identity);
}

// "D-type (D9 or D6), model code 2, identity 12 34 56 78 0902 1A2B 3C4D 0902 5E6F"
std::string Summary(const JobOutcome& outcome) {
    const Identity& identity = *outcome.identity;
    std::string text = std::string(InterfaceName(identity.type)) + " (" + std::string(ComputersOf(identity.type)) +
                       "), model code " + std::to_string(identity.modelCode) + ", identity";
    // Takes the fields in FieldsOf's order, each at its own width: four bytes of two digits, then
    // five words of four.
    for (const IdentityField& f : FieldsOf(identity.record).field) {
        text += ' ';
        text += HexDigits(f.value, f.hexDigits);
    }
    return text;
}

int Run(const Arguments& arguments, Environment& env) {
    std::vector<JobRequest> requests;
    // One request per port, in the order PortsToUse returns them.
    for (const std::string& port : PortsToUse(arguments, arguments.positional, env, "identify")) {
        requests.push_back(RequestFor(JobKind::Identify, port, arguments, "identify"));
    }
    return RunJobCommand(arguments, env, requests, {&Text, &Summary, nullptr, {}});
}

std::vector<Option> Options() {
    // Starts from the shared search options, so a change to those reaches this command too. The
    // empty value name marks --all as a flag.
    std::vector<Option> options = SearchOptions();
    options.push_back({"--all", ""});
    return options;
}

}  // namespace

// Both objects are built on the first call and live until the program ends, so the returned
// reference stays valid. The text must be static and come before the command: Command::help is
// only a view, and would dangle if it pointed into a temporary string.
const Command& IdentifyCommand() {
    // Its own options, then those it shares with the other commands that search.
    static const std::string kHelp =
        std::string(
            "Searches each PORT for a D-type interface (D9 or D6), then for a C2/V2-type\n"
            "one (Cobra2 or Vyper2), as the reset tool does, and prints the interface type,\n"
            "the model code and every identity field (hex and decimal), as the computer\n"
            "gives them. Several ports are searched at once; then one line per port.\n"
            "Nothing is reset or written.\n\n"
            "  --all               every port that `vantrel-tool ports` lists\n"
            "  --json              one JSON object with the same fields instead\n") +
        std::string(kSearchOptionsHelp);
    // The values follow the order of Command's members. The fewest operands are 0 and not 1
    // because --all is used without any PORT, so the parser alone cannot insist on one.
    // `ownArguments` keeps its default, false.
    static const Command kCommand{
        "identify",
        "identify PORT...",
        "identify PORT... [OPTIONS]\n"
        "       vantrel-tool identify --all [OPTIONS]",
        "identify the dive computer on each PORT",
        kHelp,
        {"PORT"},
        0,
        kAnyNumber,
        Options(),
        &Run,
    };
    return kCommand;
}

}  // namespace tool
