/*
 * Brings a computer's memory in line with a backup by writing the blocks that differ. Restore
 * checks the identity, reads the memory, makes the plan and leaves early when there is nothing to
 * write or no consent; otherwise Writes::Run takes over and calls WriteChecked for one block at a
 * time. CheckIdentity runs before, between and after the blocks and moves checked_ up to sent_
 * each time it succeeds, so that an error can say which blocks went out before the last good check
 * and which after it. DescribePlan turns the same plan into text.
 */
#include "tool/Restore.h"

#include <algorithm>
#include <cstdio>

#include "device/Device.h"
#include "tool/Failure.h"
#include "tool/Output.h"

namespace tool {

namespace {

std::string Bytes(std::uint32_t count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

std::string Line(std::uint32_t address, std::uint32_t count) {
    const std::string where = count == 1 ? Hex(address, 4) : Hex(address, 4) + "-" + Hex(address + count - 1, 4);
    char line[64];
    std::snprintf(line, sizeof line, "  %-13s %11s\n", where.c_str(), Bytes(count).c_str());
    return line;
}

// Works for items that have an address and a count. With 25 items and a limit of 20 it gives 20
// lines, then "... and 5 more".
template <class Items>
std::string Listed(const Items& items, std::size_t listed, const char* what) {
    std::string text;
    for (std::size_t i = 0; i < items.size() && i < listed; ++i) text += Line(items[i].address, items[i].count);
    if (items.size() > listed) text += "  ... and " + std::to_string(items.size() - listed) + " more " + what + "\n";
    return text;
}

// The writes of a plan, with the computer's identity checked as they go.
class Writes {
public:
    Writes(Session& session, const Backup& backup, const std::vector<std::uint8_t>& memory, const std::string& file,
           RestoreReporter& reporter, RestoreOutcome& outcome)
        : session_(session),
          backup_(backup),
          memory_(memory),
          file_(file),
          reporter_(reporter),
          outcome_(outcome),
          plan_(outcome.plan) {}

    void Run() {
        // Outside the try, so a wrong computer found here is thrown without a call to Interrupted:
        // no write has begun.
        CheckIdentity();
        reporter_.Writing(plan_);
        std::uint32_t bytes = 0;
        try {
            for (const WriteStep& block : plan_.writes) {
                session_.ThrowIfCancelled();
                WriteChecked(block);
                ++outcome_.written;
                bytes += block.count;
                reporter_.Written(outcome_.written, bytes, plan_);
                // For 10 blocks the identity is checked after 4, 8 and 10. The second condition
                // covers a last group of fewer than 4; with 8 blocks both hold at the end and one
                // check is made.
                if (outcome_.written % write_checks::kIdentifyEvery == 0 || outcome_.written == plan_.writes.size()) {
                    CheckIdentity();
                }
            }
        } catch (...) {
            // CheckIdentity may have set outcome_.written back before this, so the count reported
            // is the corrected one. The exception then goes on unchanged.
            reporter_.Interrupted(outcome_.written, plan_);
            throw;
        }
    }

private:
    // The computer identified again: the backup's, or the writes stop here,
    // counted as written up to the blocks it was last found after.
    void CheckIdentity() {
        // A failure of the identification itself is thrown as it is; only a Failure from the
        // comparison below gets the account of the blocks added.
        const Identity& found = session_.IdentifyAgain();
        try {
            CheckSameComputer(backup_.header.identity, found, file_, session_.Port());
        } catch (const Failure& e) {
            const std::string where = WhereTheBlocksWent();
            outcome_.written = checked_;
            throw Failure(e.Kind(), file_, e.Message() + ": " + where);
        }
        checked_ = sent_;
    }

    // Block numbers in the text count from 1, plan indexes from 0. With 10 blocks, checked_ 4 and
    // sent_ 6, it says blocks 1 to 4 of 10 went to the backup's computer and puts blocks 5 and 6
    // in doubt, with the addresses of writes[4] and writes[5].
    std::string WhereTheBlocksWent() const {
        const std::string& port = session_.Port();
        if (sent_ == 0) return "the computer on " + port + " is not the one the plan was made for; nothing was written";
        const auto blocks = [](std::size_t first, std::size_t last) {
            const std::string a = std::to_string(first);
            const std::string b = std::to_string(last);
            return first == last ? "block " + a : "blocks " + a + (last == first + 1 ? " and " : " to ") + b;
        };
        const std::string of = " of " + std::to_string(plan_.writes.size());
        std::string at;
        for (std::size_t i = checked_; i < sent_; ++i) at += (at.empty() ? "" : ", ") + Hex(plan_.writes[i].address, 4);
        std::string text = "another computer is on " + port + " now, so the writes stopped: ";
        if (checked_ == 0) {
            text += blocks(1, sent_) + of + " (at " + at + ") went to the backup's computer or to the one on " + port;
        } else {
            text += blocks(1, checked_) + of + " went to the backup's computer (its identity held after them); " +
                    blocks(checked_ + 1, sent_) + " (at " + at + "), written since, went to it or to the one on " +
                    port;
        }
        return text + " now; nothing more was written";
    }

    // One block: written, read back through the checked reads, compared
    // (every byte); written again while it reads back different.
    void WriteChecked(const WriteStep& block) {
        const std::uint8_t* wanted = backup_.memory.data() + block.address;
        const std::uint8_t* before = memory_.data() + block.address;
        std::uint8_t back[device_protocol::kMaxBlock] = {};
        // Counted before the write goes out: a write that throws may still have reached the
        // computer.
        ++sent_;
        for (int attempt = 1;; ++attempt) {
            session_.WriteBlock(block.address, block.count, wanted);
            session_.ReadBlock(block.address, block.count, back);
            const auto [w, b] = std::mismatch(wanted, wanted + block.count, back);
            if (w == wanted + block.count) return;
            // A byte that is neither what was written nor what this computer
            // held: the write or the read may have reached another computer.
            for (std::uint32_t i = 0; i < block.count; ++i) {
                if (back[i] != wanted[i] && back[i] != before[i]) {
                    // This comes before the test for the last attempt, so a swapped computer is
                    // reported as such and not as a write mismatch. One foreign byte is enough,
                    // hence the break; if the identity holds, the attempts go on.
                    CheckIdentity();
                    break;
                }
            }
            const auto address = static_cast<std::uint32_t>(block.address + (w - wanted));
            // With kAttempts at 3 the block is written three times at most: Retrying announces
            // attempts 2 and 3, and a third mismatch throws.
            if (attempt == write_checks::kAttempts) {
                throw Failure(ErrorKind::WriteMismatch, session_.Port(),
                              "writing " + std::to_string(block.count) + " bytes at " + Hex(block.address, 4) +
                                  " failed (read back, " + Hex(address, 4) + " holds " + Hex(*b, 2) + " where " +
                                  Hex(*w, 2) + " was written; " + std::to_string(attempt) + " attempts)");
            }
            reporter_.Retrying(block, address, attempt + 1);
            session_.ThrowIfCancelled();
        }
    }

    Session& session_;
    const Backup& backup_;
    const std::vector<std::uint8_t>& memory_;  // as read for the plan
    const std::string& file_;
    RestoreReporter& reporter_;
    RestoreOutcome& outcome_;
    const RestorePlan& plan_;
    std::size_t sent_ = 0;     // blocks whose write went out, the one under way included
    std::size_t checked_ = 0;  // of those, the blocks written when the identity last held
};

}  // namespace

RestoreOutcome Restore(Session& session, const Backup& backup, const std::string& file, RestoreMode mode,
                       RestoreReporter& reporter) {
    // Done before the memory is read, so a backup of another computer costs no reading time.
    CheckSameComputer(backup.header.identity, session.Id(), file, session.Port());
    RestoreOutcome outcome;
    const std::vector<std::uint8_t> memory = session.ReadMemory();
    outcome.plan = PlanRestore(backup.memory, memory);
    const RestorePlan& plan = outcome.plan;
    if (plan.Identical()) {
        outcome.result = RestoreResult::AlreadyIdentical;
        return outcome;
    }
    reporter.Planned(plan);
    if (mode == RestoreMode::DryRun) {
        outcome.result = RestoreResult::DryRun;
        return outcome;
    }
    // Only the identity block differs: nothing to write, nothing to ask.
    if (plan.writes.empty()) {
        outcome.result = RestoreResult::Restored;
        return outcome;
    }
    if (mode == RestoreMode::Ask) {
        // No port is held while a person reads the plan; the computer is
        // found and identified again once they have answered.
        session.LetGo();
        if (!reporter.Confirm(plan)) {
            session.ThrowIfCancelled();  // a Ctrl-C while asked is a cancel like any other
            outcome.result = RestoreResult::NotConfirmed;
            return outcome;
        }
    }
    // Run starts by identifying the computer again, which in Ask mode is also the first use of the
    // session after LetGo and the answer. outcome is filled in as the blocks go, but an exception
    // leaves Restore without returning it, so the count then gets out through the reporter's
    // Interrupted.
    Writes(session, backup, memory, file, reporter, outcome).Run();
    outcome.result = RestoreResult::Restored;
    return outcome;
}

// The limit applies to each of the three lists on its own, so a limit of 20 can show up to 60
// entries. The totals in the headings cover the whole plan, listed or not.
std::string DescribePlan(const RestorePlan& plan, std::size_t listed) {
    const std::size_t ranges = plan.differing.size();
    std::string text = Bytes(plan.differingBytes) + (plan.differingBytes == 1 ? " differs" : " differ") + ", in " +
                       std::to_string(ranges) + (ranges == 1 ? " range:\n" : " ranges:\n");
    text += Listed(plan.differing, listed, "ranges");
    const std::size_t writes = plan.writes.size();
    text += "to write: " + std::to_string(writes) + (writes == 1 ? " block, " : " blocks, ") +
            Bytes(plan.bytesToWrite) + ":\n";
    text += Listed(plan.writes, listed, "blocks");
    if (!plan.left.empty()) {
        text += "left as they are, in the identity block (" + Hex(kNeverWritten.address, 4) + "-" +
                Hex(kNeverWritten.End() - 1, 4) + "), which restore never writes: " + Bytes(plan.leftBytes) + ":\n";
        text += Listed(plan.left, listed, "ranges");
    }
    return text;
}

}  // namespace tool
