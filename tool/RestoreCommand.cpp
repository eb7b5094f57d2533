// vantrel-tool restore PORT FILE: makes the dive computer's memory equal to a
// backup again, writing only the blocks that differ. The work itself is in
// Restore.cpp; this file is the command line's questions and output.
#include <memory>

#include "tool/BackupFile.h"
#include "tool/Command.h"
#include "tool/Failure.h"
#include "tool/Progress.h"
#include "tool/Restore.h"

namespace tool {

namespace {

constexpr std::string_view kAnswer = "restore";

// The plan on stdout; the question, the progress and the notes on stderr.
class CommandLineReporter final : public RestoreReporter {
public:
    CommandLineReporter(Environment& env, std::string port, std::string file, bool yes)
        : env_(env), port_(std::move(port)), file_(std::move(file)), yes_(yes) {}

    void Planned(const RestorePlan& plan) override { env_.Out(DescribePlan(plan)); }

    bool Confirm(const RestorePlan& plan) override {
        if (yes_) return true;
        const std::size_t blocks = plan.writes.size();
        env_.Err("Write " + std::to_string(blocks) + (blocks == 1 ? " block (" : " blocks (") +
                 std::to_string(plan.bytesToWrite) + " bytes) of " + file_ + " to the computer on " + port_ +
                 "? Type " + std::string(kAnswer) + " to go on: ");
        const std::optional<std::string> answer = env_.ReadInputLine();
        if (!answer) env_.Err("\n");
        return answer && Trimmed(*answer) == kAnswer;
    }

    void Written(std::size_t, std::uint32_t bytes, const RestorePlan& plan) override {
        if (!view_) view_ = std::make_unique<ProgressView>(env_, "restore (writing)", plan.bytesToWrite);
        view_->Show(static_cast<std::int32_t>((200ULL * bytes + plan.bytesToWrite) / (2ULL * plan.bytesToWrite)),
                    bytes);
        if (bytes == plan.bytesToWrite) view_->End();  // before the result on stdout
    }

    void Retrying(const WriteStep& block, std::uint32_t address, int attempt) override {
        if (view_) view_->End();
        env_.Err("restore: the block at " + Hex4(block.address) + " read back different from " + Hex4(address) +
                 "; writing it again (attempt " + std::to_string(attempt) + " of " +
                 std::to_string(write_checks::Attempts) + ")\n");
    }

    void Interrupted(std::size_t blocks, const RestorePlan& plan) override {
        if (view_) view_->End();
        env_.Err("restore: " + std::to_string(blocks) + " of " + std::to_string(plan.writes.size()) +
                 " blocks written; run restore again to complete it (it compares the memory again first, so it "
                 "is safe to repeat)\n");
    }

private:
    static std::string_view Trimmed(std::string_view text) {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
        return text;
    }
    static std::string Hex4(std::uint32_t value) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(value));
        return text;
    }

    Environment& env_;
    std::string port_;
    std::string file_;
    bool yes_;
    std::unique_ptr<ProgressView> view_;
};

int Run(const Arguments& arguments, Environment& env) {
    const std::string& port = arguments.positional[0];
    const std::string& file = arguments.positional[1];
    const bool dryRun = arguments.Has("--dry-run");
    const bool yes = arguments.Has("--yes");
    // Nobody could answer the question: refused before anything is opened.
    if (!dryRun && !yes && !env.InputIsTerminal()) {
        throw UsageError("standard input is not a terminal, so the writes cannot be confirmed: give --yes to "
                         "write without asking, or --dry-run to see the plan",
                         "restore");
    }
    const Backup backup = ReadBackupFile(env, file);
    CommandLineReporter reporter(env, port, file, yes);
    RestoreOutcome outcome;
    {
        Session session(port, env);
        outcome = Restore(session, backup, file, dryRun, reporter);
    }  // the port is put back before the result is printed

    switch (outcome.result) {
        case RestoreResult::AlreadyIdentical:
            env.Out(Coloured(env, platform::Stream::Out, "32", "already identical") + ": nothing written\n");
            return exit_status::Done;
        case RestoreResult::DryRun:
            return exit_status::Failed;  // as verify: the memory differs
        case RestoreResult::NotConfirmed:
            env.Err("restore: not confirmed; nothing was written\n");
            throw Cancelled();
        case RestoreResult::Restored:
            break;
    }
    env.Out("restored: " + std::to_string(outcome.written) + (outcome.written == 1 ? " block, " : " blocks, ") +
            std::to_string(outcome.plan.bytesToWrite) + " bytes written to the " +
            std::string(InterfaceName(backup.header.identity.type)) + " computer on " + port +
            ", each read back equal\n");
    return exit_status::Done;
}

}  // namespace

const Command& RestoreCommand() {
    static const Command command{
        "restore",
        "restore PORT FILE [--dry-run] [--yes]",
        "put the backup FILE back",
        "Checks FILE as show does and that the dive computer on PORT is the one FILE\n"
        "was made from (interface type and identity), reads its whole memory as verify\n"
        "does and compares. Nothing differs: \"already identical\", nothing is written.\n"
        "Otherwise it prints the differing ranges and the blocks of 40 to 120 bytes\n"
        "that put them back, asks (type restore), then writes each block, reads it\n"
        "back and compares; a block that reads back different is written again, three\n"
        "writes at most. Stopped half-way, it says how many blocks were written; run\n"
        "it again to complete the restore (it compares first, so that is safe).\n"
        "Exit status with --dry-run as verify's (0 identical, 1 different); otherwise\n"
        "0 once the memory equals FILE. Tested against vantrel-sim only so far.\n\n"
        "  --dry-run   print the plan and stop; nothing is written\n"
        "  --yes       write without asking (needed when stdin is not a terminal)\n",
        {"PORT", "FILE"},
        {"--dry-run", "--yes"},
        &Run,
    };
    return command;
}

}  // namespace tool
