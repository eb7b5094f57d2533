/*
 * Turns the options of a port command into one job per port, runs the jobs and writes what came of
 * them. PortsToUse settles the ports, RequestFor makes the request for one of them, and
 * RunJobCommand takes the finished list through display, jobs and output. Results go to stdout and
 * errors to stderr, and the exit status is drawn from the same outcomes. Wrong options end in a
 * usage error before any job starts.
 */
#include "tool/JobCommand.h"

#include "platform/Text.h"
#include "tool/Failure.h"
#include "tool/Output.h"
#include "tool/Progress.h"

namespace tool {

namespace {

// Printed once, after the errors of all ports, when at least one job ended with NoDiveComputer.
constexpr std::string_view kWhatToCheck =
    "check the cable at both ends, that the dive computer is in its download mode, and that this is its port "
    "(vantrel-tool ports lists them; --interface d or c2v2 tries one type only)";

// `command` serves only the usage error, which names the command it belongs to.
Verbosity VerbosityOf(const Arguments& arguments, std::string_view command) {
    if (arguments.Has("--quiet") && arguments.Has("--verbose")) {
        throw UsageError("--quiet and --verbose exclude each other", std::string(command));
    }
    if (arguments.Has("--quiet")) return Verbosity::Quiet;
    return arguments.Has("--verbose") ? Verbosity::Verbose : Verbosity::Normal;
}

// Two names of one port (a link and its device, COM5 and \\.\COM5) would be
// two jobs on it, the second finding it busy, held by this program: a usage
// error before any port is opened.
void RefuseThePortTwice(const std::vector<std::string>& ports, Environment& env, std::string_view command) {
    // identities[i] belongs to ports[i]. Each port is compared with those before it, so every pair
    // is met once, and the first match ends the search.
    std::vector<std::string> identities;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        identities.push_back(env.PortIdentity(ports[i]));
        for (std::size_t k = 0; k < i; ++k) {
            if (identities[k] != identities[i]) continue;
            const std::string a = platform::ShownName(ports[k]);
            const std::string b = platform::ShownName(ports[i]);
            // The raw names decide the wording: COM5 twice "is given twice", while two spellings
            // with one identity are both named.
            throw UsageError(ports[k] == ports[i] ? a + " is given twice" : a + " and " + b + " are the same port",
                             std::string(command));
        }
    }
}

void PrintError(Environment& env, const JobError& error, bool onePort) {
    // A cancel names no port when there is only one: nothing else went wrong.
    ErrorLine(env, error.kind == ErrorKind::Cancelled && onePort ? error.message : ErrorText(error));
}

}  // namespace

// Never returns an empty list: no port is a usage error without --all and a NoSuchPort failure
// with it. The order is that of the command line or of the system's list, and only named ports are
// checked for duplicates.
std::vector<std::string> PortsToUse(const Arguments& arguments, std::vector<std::string> named, Environment& env,
                                    std::string_view command) {
    if (!arguments.Has("--all")) {
        if (named.empty()) throw UsageError("missing PORT", std::string(command));
        RefuseThePortTwice(named, env, command);
        return named;
    }
    if (!named.empty()) throw UsageError("--all takes every port: name none with it", std::string(command));
    std::vector<std::string> ports;
    for (const platform::SerialPortInfo& port : env.ListSerialPorts()) ports.push_back(port.path);
    if (ports.empty()) throw Failure(ErrorKind::NoSuchPort, "no serial ports found (--all)");
    return ports;
}

JobRequest RequestFor(JobKind kind, const std::string& port, const Arguments& arguments, std::string_view command) {
    JobRequest request;
    request.kind = kind;
    request.port = port;
    request.verbose = arguments.Has("--verbose");
    // Without --interface the request keeps JobRequest's own default choice. The value must match
    // exactly: "D" is refused.
    if (const std::string* type = arguments.Value("--interface")) {
        if (*type == "d") {
            request.interfaces = InterfaceChoice::D;
        } else if (*type == "c2v2") {
            request.interfaces = InterfaceChoice::C2V2;
        } else {
            throw UsageError("--interface takes d or c2v2, not " + platform::ShownName(*type), std::string(command));
        }
    }
    return request;
}

// The requests are taken by value because `prepare` may change them. They are expected to be of
// one kind, since the first one's kind names the command in errors and sets up the display. `text`
// and `summary` are called without a null check; `note` and `prepare` may be left empty.
int RunJobCommand(const Arguments& arguments, Environment& env, std::vector<JobRequest> requests,
                  const JobPrinting& printing) {
    if (const std::string* progress = arguments.Value("--progress"); progress != nullptr && *progress != "json") {
        throw UsageError("--progress takes json, not " + platform::ShownName(*progress),
                         requests.empty() ? "" : std::string(JobKindName(requests.front().kind)));
    }
    DisplayOptions options;
    options.json = arguments.Value("--progress") != nullptr;
    options.verbosity = VerbosityOf(arguments, requests.empty() ? "" : JobKindName(requests.front().kind));
    std::vector<std::string> ports;
    // Copied before `prepare` runs, so a port changed there would not reach this list.
    for (const JobRequest& request : requests) ports.push_back(request.port);
    std::vector<JobOutcome> outcomes;
    {
        // The inner block ends the display, and destroys it, before anything below writes results
        // or errors.
        ProgressDisplay display(env, ports, requests.empty() ? JobKind::Identify : requests.front().kind, options);
        if (printing.prepare) printing.prepare(requests, display);
        outcomes = RunJobs(requests, env, display);
        display.End();
    }

    // The output's shape is the command's and --all's, whatever the count of
    // ports: --all with one port listed is a summary too.
    const bool one = outcomes.size() == 1 && !arguments.Has("--all");
    // A failed job's result is printed too, so with --json every port has its object.
    if (arguments.Has("--json")) {
        if (one) {
            env.Out(JsonText(outcomes.front().result) + "\n");
        } else {
            Json all = Json::array();
            for (const JobOutcome& outcome : outcomes) all.push_back(outcome.result);
            env.Out(JsonText(Json{{"ports", std::move(all)}}) + "\n");
        }
    } else {
        std::string text;
        for (const JobOutcome& outcome : outcomes) {
            if (one) {
                // A single failed port leaves stdout without text; its error follows on stderr.
                if (!outcome.error) text += printing.text(outcome, env);
            } else {
                text += platform::ShownName(outcome.port) + ": " +
                        (outcome.error ? "failed: " + outcome.error->message : printing.summary(outcome)) + "\n";
            }
        }
        env.Out(text);
    }
    // The errors on stderr, in the ports' order, whatever else was asked for;
    // as events already with --progress=json.
    if (!options.json) {
        bool noComputer = false;
        for (const JobOutcome& outcome : outcomes) {
            if (!outcome.error) continue;
            if (printing.note != nullptr) env.Err(printing.note(outcome));
            PrintError(env, *outcome.error, one);
            noComputer = noComputer || outcome.error->kind == ErrorKind::NoDiveComputer;
        }
        // One hint after the loop, however many ports found no computer.
        if (noComputer) ErrorLine(env, kWhatToCheck);
    }
    // --all with one port listed also goes through CombinedStatus, in step with the shape of its
    // output.
    return one ? outcomes.front().status : CombinedStatus(outcomes);
}

}  // namespace tool
