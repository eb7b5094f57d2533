// vantrel-tool restore PORT FILE: makes the dive computer's memory equal to a
// backup again, writing only the blocks that differ. The work itself is a job
// (tool/jobs/, on Restore.cpp); this file is the command line's questions and
// output.
#include "platform/Text.h"
#include "tool/Command.h"
#include "tool/JobCommand.h"
#include "tool/Output.h"
#include "tool/Restore.h"

namespace tool {

namespace {

// The whole word has to be typed, in this case: Run's question compares the trimmed answer with
// it, so "y" or "Restore" counts as a no.
constexpr std::string_view kAnswer = "restore";

// Strips blanks and tabs from both ends by narrowing the view, so the result points into the
// caller's text and must not outlive it. A line of blanks alone becomes empty, which is not the
// answer asked for.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string Blocks(std::size_t n) { return std::to_string(n) + (n == 1 ? " block" : " blocks"); }

// The text for one finished job. "already-identical" is answered before outcome.plan is touched,
// so that result needs no plan; everything after the dry-run test dereferences it, and the last
// sentence outcome.identity too.
std::string Text(const JobOutcome& outcome, Environment& env) {
    const std::string result = outcome.result.value("result", "");
    if (result == "already-identical") {
        return Coloured(env, platform::Stream::Out, "32", "already identical") + ": nothing written\n";
    }
    if (result == "dry-run") return {};  // the plan is out already
    const RestorePlan& plan = *outcome.plan;
    const std::string left = std::to_string(plan.leftBytes) + (plan.leftBytes == 1 ? " byte" : " bytes");
    // The memory differs, yet there is nothing to write: all that differs lies in the identity
    // block. This must come before the "restored" sentence, which would otherwise report 0 blocks
    // as a restore.
    if (plan.writes.empty()) {
        return "nothing written: only the identity block differs (" + left + "), which restore never writes\n";
    }
    // The block count is what the job wrote, the byte count what the plan meant to write. The part
    // about the identity block appears only when the plan left something there, with its verb
    // matched to the number: "1 byte ... left as it is", "3 bytes ... left as they are".
    return "restored: " + Blocks(outcome.blocksWritten) + ", " + std::to_string(plan.bytesToWrite) +
           " bytes written to the " + std::string(InterfaceName(outcome.identity->type)) + " computer on " +
           platform::ShownName(outcome.port) + ", each read back equal" +
           (plan.left.empty()
                ? ""
                : "; " + left + " of the identity block left as " + (plan.leftBytes == 1 ? "it is" : "they are")) +
           "\n";
}

// The short form of Text for one port's line in a list. It names the file, because with --from
// each port may have been given a different one.
std::string Summary(const JobOutcome& outcome) {
    const std::string result = outcome.result.value("result", "");
    if (result == "already-identical") return "already identical (" + platform::ShownName(outcome.file) + ")";
    const RestorePlan& plan = *outcome.plan;
    if (result == "dry-run") {
        // The two byte counts differ because whole blocks are written: 3 differing bytes inside
        // one block of 40 read "3 bytes differ; 1 block, 40 bytes, to write".
        return std::to_string(plan.differingBytes) + " bytes differ; " + Blocks(plan.writes.size()) + ", " +
               std::to_string(plan.bytesToWrite) + " bytes, to write (" + platform::ShownName(outcome.file) + ")";
    }
    return "restored: " + Blocks(outcome.blocksWritten) + ", " + std::to_string(plan.bytesToWrite) + " bytes (" +
           platform::ShownName(outcome.file) + ")";
}

// What was done before it stopped, and how to complete it.
std::string Note(const JobOutcome& outcome) {
    // A refused question is told first and on its own, since "0 of 5 blocks written" would read
    // like a restore that broke off.
    if (outcome.notConfirmed) return "restore: not confirmed; nothing was written\n";
    // Without an interruption there is nothing to complete, and without a plan there is no total
    // to count against; empty text means no note.
    if (!outcome.interrupted || !outcome.plan) return {};
    return "restore: " + std::to_string(outcome.blocksWritten) + " of " + std::to_string(outcome.plan->writes.size()) +
           " blocks written; run restore again to complete it (it compares the memory again first, so it is safe to "
           "repeat)\n";
}

// Settles everything that can be refused from the command line first, then turns each port into
// one job request and hands them to RunJobCommand. Parse lets any number of operands through for
// this command, so the counting is done here.
int Run(const Arguments& arguments, Environment& env) {
    const std::string* from = arguments.Value("--from");
    const bool dryRun = arguments.Has("--dry-run");
    const bool yes = arguments.Has("--yes");
    std::vector<std::string> named = arguments.positional;
    std::string file;
    // Without --from the operands must be exactly PORT and FILE. The last one is taken off as the
    // file, so "COM3 dive.bin" leaves named = {COM3}. With --from every operand is a port and file
    // stays empty.
    if (from == nullptr) {
        // Asked before the operands are counted: "--all" alone would otherwise be told that PORT
        // is missing, which is not what it lacks.
        if (arguments.Has("--all")) throw UsageError("--all needs --from DIR", "restore");
        if (named.empty()) throw UsageError("missing PORT", "restore");
        if (named.size() == 1) throw UsageError("missing FILE", "restore");
        if (named.size() > 2) throw UsageError("several ports need --from DIR", "restore");
        file = named.back();
        named.pop_back();
    }
    // Nobody could answer the question: refused before anything is opened.
    if (!dryRun && !yes && !env.InputIsTerminal()) {
        throw UsageError(
            "standard input is not a terminal, so the writes cannot be confirmed: give --yes to "
            "write without asking, or --dry-run to see the plan",
            "restore");
    }
    const std::vector<std::string> ports = PortsToUse(arguments, named, env, "restore");
    // Can be tested only now, as the number of ports is not known from the operands when --all is
    // given. It also guarantees that a job which has to ask is the only one, which the prepare
    // hook below relies on.
    if (ports.size() > 1 && !dryRun && !yes) {
        throw UsageError("several ports need --yes or --dry-run: one question cannot answer for each", "restore");
    }
    std::vector<JobRequest> requests;
    for (const std::string& port : ports) {
        // One request per port, all with the same choices. Either file or from is filled in,
        // depending on whether --from was given.
        JobRequest request = RequestFor(JobKind::Restore, port, arguments, "restore");
        request.file = file;
        request.from = from != nullptr ? *from : std::string();
        request.dryRun = dryRun;
        request.yes = yes;
        requests.push_back(std::move(request));
    }
    JobPrinting printing{&Text, &Summary, &Note, {}};
    // One port: the plan on stdout (with --from, after the backup it picked),
    // then the question on stderr, as the job comes to them. (With several,
    // the summary says what each did.)
    const bool json = arguments.Has("--json");
    const bool picked = from != nullptr;
    // Installs the two hooks only when there is a single job. Several jobs get neither, which is
    // enough because they cannot have come this far without --yes or --dry-run. The hooks run
    // later than this function, so they copy from and port, while env and display are held by
    // reference and must outlive the jobs.
    printing.prepare = [&env, json, picked](std::vector<JobRequest>& jobs, ProgressDisplay& display) {
        if (jobs.size() != 1) return;
        JobRequest& request = jobs.front();
        request.planned = [&env, &display, json, picked, from = request.from](const RestorePlan& plan,
                                                                              const std::string& file) {
            // The progress display is suspended before anything is printed, so that its output and
            // the plan do not mix. With --json the plan is not printed as text, because stdout is
            // to hold one JSON object.
            display.Suspend();
            if (json) return;
            if (picked) env.Out("the newest backup of this computer in " + from + ": " + file + "\n");
            env.Out(DescribePlan(plan));
        };
        request.confirm = [&env, &display, port = request.port](const RestorePlan& plan, const std::string& file) {
            display.Suspend();
            // Only an answer typed once the plan and the question are shown.
            env.DiscardTypeAhead();
            const std::size_t blocks = plan.writes.size();
            // The question goes to stderr, so stdout redirected to a file still holds just the
            // plan and the result, and the person still sees what is asked.
            env.Err("Write " + Blocks(blocks) + " (" + std::to_string(plan.bytesToWrite) + " bytes) of " +
                    platform::ShownName(file) + " to the computer on " + platform::ShownName(port) + "? Type " +
                    std::string(kAnswer) + " to go on: ");
            const std::optional<std::string> answer = env.ReadInputLine();
            // No answer at all, as at the end of the input, leaves the cursor behind the question;
            // the line break ends that line. It counts as a no.
            if (!answer) env.Err("\n");
            return answer && Trimmed(*answer) == kAnswer;
        };
    };
    return RunJobCommand(arguments, env, requests, printing);
}

// An empty second member marks a flag, any other text names the value the option needs ("DIR").
// Parse in tool/Tool.cpp refuses what is not listed, so a name that Run asks about must be here as
// well.
std::vector<Option> Options() {
    std::vector<Option> options = SearchOptions();
    options.push_back({"--all", ""});
    options.push_back({"--from", "DIR"});
    options.push_back({"--dry-run", ""});
    options.push_back({"--yes", ""});
    return options;
}

}  // namespace

const Command& RestoreCommand() {
    // Its own options, then those it shares with the other commands that search.
    static const std::string kHelp =
        std::string(
            "Checks FILE as show does and that the dive computer on PORT is the one FILE\n"
            "was made from (interface type and identity), reads its whole memory as verify\n"
            "does and compares. Nothing differs: \"already identical\", nothing is written.\n"
            "Otherwise it prints the differing ranges and the blocks of 40 to 120 bytes\n"
            "that put them back (never the identity block, 0x0190-0x01B7), and asks (type\n"
            "restore; only what is typed after the question counts, and no port is held\n"
            "meanwhile). It identifies the computer again, then writes each block, reads\n"
            "it back and compares; a block that reads back different is written again,\n"
            "three writes at most. The identity is read again every 4 blocks and after\n"
            "the last: another computer stops the writes at once. Stopped half-way, it\n"
            "says how many blocks were written; run it again to complete the restore (it\n"
            "compares first, so that is safe).\n"
            "Exit status with --dry-run as verify's (0 identical, 1 different, 2 trouble);\n"
            "otherwise 0 once the memory equals FILE (the identity block apart). Tested\n"
            "against vantrel-sim only so far.\n\n"
            "With --from, each port's computer gets its newest backup in DIR; all ports at\n"
            "once (with --yes or --dry-run), and at the end one line per port.\n\n"
            "  --dry-run           print the plan and stop; nothing is written\n"
            "  --yes               write without asking (needed when stdin is not a terminal)\n"
            "  --from DIR          where each computer's backup is found\n"
            "  --all               every port that `vantrel-tool ports` lists\n"
            "  --json              one JSON object as the result, with the plan\n") +
        std::string(kSearchOptionsHelp);
    // The bounds 0 and kAnyNumber switch off Parse's own operand count, since the right number
    // depends on --from and --all; Run words those errors itself. kHelp is joined at run time and
    // static like this object, so it lasts as long.
    static const Command kCommand{
        "restore",
        "restore PORT FILE",
        "restore PORT FILE [--dry-run] [--yes] [OPTIONS]\n"
        "       vantrel-tool restore PORT... --from DIR [--dry-run | --yes] [OPTIONS]\n"
        "       vantrel-tool restore --all --from DIR [--dry-run | --yes] [OPTIONS]",
        "put the backup FILE back",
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
