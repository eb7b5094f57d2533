// restore's work on an open session, apart from the command line so that a job
// can run it as well: check that the backup is of this computer, read and
// compare the whole memory, plan the writes, ask, then write each block and
// read it back. What there is to say along the way goes to a reporter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tool/BackupFile.h"
#include "tool/Session.h"
#include "tool/WritePlan.h"

namespace tool {

// How often a block that reads back different is written.
namespace write_checks {
constexpr int kAttempts = 3;
}  // namespace write_checks

class RestoreReporter {
public:
    virtual ~RestoreReporter() = default;
    // The memory was read and differs: what will be written.
    virtual void Planned(const RestorePlan& plan) = 0;
    // Before the first write: whether to go on; false writes nothing.
    virtual bool Confirm(const RestorePlan& plan) = 0;
    // A block was written and read back equal: the blocks and bytes done so far.
    virtual void Written(std::size_t blocks, std::uint32_t bytes, const RestorePlan& plan) = 0;
    // `block` read back different from `address` on: it is written again, the
    // `attempt`th time of write_checks::Attempts.
    virtual void Retrying(const WriteStep& block, std::uint32_t address, int attempt) = 0;
    // The writes stopped (a failure, a cancel) after `blocks` of the plan's
    // were done; the error follows.
    virtual void Interrupted(std::size_t blocks, const RestorePlan& plan) = 0;
};

enum class RestoreResult {
    AlreadyIdentical,  // nothing differs: nothing written
    DryRun,            // the plan alone was asked for
    NotConfirmed,      // the reporter did not confirm: nothing written
    Restored,          // every block written and read back equal
};

struct RestoreOutcome {
    RestoreResult result = RestoreResult::AlreadyIdentical;
    RestorePlan plan;
    std::size_t written = 0;  // blocks
};

// Makes the memory of the computer on `session` equal to `backup` (read from
// `file`, named in errors). Throws Failure (identity-mismatch before anything
// is read; write-mismatch naming the address) or Cancelled; a cancel is looked
// for before each block, so the block under way is finished first.
RestoreOutcome Restore(Session& session, const Backup& backup, const std::string& file, bool dryRun,
                       RestoreReporter& reporter);

// The plan as restore prints it: the differing ranges, then the writes, at
// most `listed` lines of each.
std::string DescribePlan(const RestorePlan& plan, std::size_t listed = 20);

}  // namespace tool
