// restore's work on an open session, apart from the command line so that a job
// can run it as well: check that the backup is of this computer, read and
// compare the whole memory, plan the writes, ask (the port let go meanwhile),
// identify the computer again, then write each block and read it back, with
// the identity checked again as the writes go. What there is to say along the
// way goes to a reporter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tool/BackupFile.h"
#include "tool/Session.h"
#include "tool/WritePlan.h"

namespace tool {

namespace write_checks {
// How often a block that reads back different is written.
constexpr int kAttempts = 3;
// The computer is identified again before the first write, after every this
// many blocks and after the last. An identification costs about what a block
// does on the wire (0.71 s on the D-type interface, 0.74 s on the C2/V2-type,
// most of it the pause before its read; a block of 120 bytes 0.82 s, of 40
// bytes 0.65 s), so the checks in between add a fifth to a quarter of the
// writes' time, and a computer put on the cable during the writes gets at most
// this many blocks before they stop.
constexpr std::size_t kIdentifyEvery = 4;
}  // namespace write_checks

class RestoreReporter {
public:
    virtual ~RestoreReporter() = default;
    // The memory was read and differs: what will be written.
    virtual void Planned(const RestorePlan& plan) = 0;
    // With RestoreMode::Ask, before the first write, the port let go: whether
    // to go on; false writes nothing.
    virtual bool Confirm(const RestorePlan& plan) = 0;
    // The computer was identified again and is the backup's: the writes begin.
    virtual void Writing(const RestorePlan& plan) = 0;
    // A block was written and read back equal: the blocks and bytes done so far.
    virtual void Written(std::size_t blocks, std::uint32_t bytes, const RestorePlan& plan) = 0;
    // `block` read back different from `address` on: it is written again, the
    // `attempt`th time of write_checks::Attempts.
    virtual void Retrying(const WriteStep& block, std::uint32_t address, int attempt) = 0;
    // The writes stopped (a failure, a cancel) after `blocks` of the plan's
    // were done; the error follows.
    virtual void Interrupted(std::size_t blocks, const RestorePlan& plan) = 0;
};

enum class RestoreMode {
    DryRun,  // the plan alone
    Ask,     // the reporter asks; the port is let go meanwhile and opened again after
    Write,   // no question (--yes, the web page): the session is kept
};

enum class RestoreResult {
    AlreadyIdentical,  // nothing differs: nothing written
    DryRun,            // the plan alone was asked for
    NotConfirmed,      // the reporter did not confirm: nothing written
    Restored,          // every block written and read back equal (none when only the identity block differs)
};

struct RestoreOutcome {
    RestoreResult result = RestoreResult::AlreadyIdentical;
    RestorePlan plan;
    std::size_t written = 0;  // blocks
};

// Makes the memory of the computer on `session` equal to `backup` (read from
// `file`, named in errors), the identity block apart. Throws Failure or
// Cancelled: identity-mismatch before anything is read, before the first
// write (nothing written) or during the writes, which stop at once (the text
// says which blocks went where); write-mismatch naming the address. A block
// whose read-back holds a byte that is neither the backup's nor the one read
// from this computer has the computer identified at once. A cancel is looked
// for before each block and before a block is written again, so the block
// under way is finished first.
RestoreOutcome Restore(Session& session, const Backup& backup, const std::string& file, RestoreMode mode,
                       RestoreReporter& reporter);

// The plan as restore prints it: the differing ranges, then the writes, then
// what is left in the identity block, at most `listed` lines of each.
std::string DescribePlan(const RestorePlan& plan, std::size_t listed = 20);

}  // namespace tool
