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

template <class Items>
std::string Listed(const Items& items, std::size_t listed, const char* what) {
    std::string text;
    for (std::size_t i = 0; i < items.size() && i < listed; ++i) text += Line(items[i].address, items[i].count);
    if (items.size() > listed) text += "  ... and " + std::to_string(items.size() - listed) + " more " + what + "\n";
    return text;
}

// One block: written, read back through the checked reads, compared; written
// again while it reads back different.
void WriteChecked(Session& session, const std::vector<std::uint8_t>& backup, const WriteStep& block,
                  RestoreReporter& reporter) {
    const std::uint8_t* wanted = backup.data() + block.address;
    std::uint8_t back[device_protocol::kMaxBlock] = {};
    for (int attempt = 1;; ++attempt) {
        session.WriteBlock(block.address, block.count, wanted);
        session.ReadBlock(block.address, block.count, back);
        const auto [w, b] = std::mismatch(wanted, wanted + block.count, back);
        if (w == wanted + block.count) return;
        const auto address = static_cast<std::uint32_t>(block.address + (w - wanted));
        if (attempt == write_checks::kAttempts) {
            throw Failure(ErrorKind::WriteMismatch, session.Port(),
                          "writing " + std::to_string(block.count) + " bytes at " + Hex(block.address, 4) +
                              " failed (read back, " + Hex(address, 4) + " holds " + Hex(*b, 2) + " where " +
                              Hex(*w, 2) + " was written; " + std::to_string(attempt) + " attempts)");
        }
        reporter.Retrying(block, address, attempt + 1);
        session.ThrowIfCancelled();
    }
}

}  // namespace

RestoreOutcome Restore(Session& session, const Backup& backup, const std::string& file, bool dryRun,
                       RestoreReporter& reporter) {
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
    if (dryRun) {
        outcome.result = RestoreResult::DryRun;
        return outcome;
    }
    if (!reporter.Confirm(plan)) {
        session.ThrowIfCancelled();  // a Ctrl-C while asked is a cancel like any other
        outcome.result = RestoreResult::NotConfirmed;
        return outcome;
    }
    std::uint32_t bytes = 0;
    try {
        for (const WriteStep& block : plan.writes) {
            session.ThrowIfCancelled();
            WriteChecked(session, backup.memory, block, reporter);
            ++outcome.written;
            bytes += block.count;
            reporter.Written(outcome.written, bytes, plan);
        }
    } catch (...) {
        reporter.Interrupted(outcome.written, plan);
        throw;
    }
    outcome.result = RestoreResult::Restored;
    return outcome;
}

std::string DescribePlan(const RestorePlan& plan, std::size_t listed) {
    const std::size_t ranges = plan.differing.size();
    std::string text = Bytes(plan.differingBytes) + (plan.differingBytes == 1 ? " differs" : " differ") + ", in " +
                       std::to_string(ranges) + (ranges == 1 ? " range:\n" : " ranges:\n");
    text += Listed(plan.differing, listed, "ranges");
    const std::size_t writes = plan.writes.size();
    text += "to write: " + std::to_string(writes) + (writes == 1 ? " block, " : " blocks, ") +
            Bytes(plan.bytesToWrite) + ":\n";
    text += Listed(plan.writes, listed, "blocks");
    return text;
}

}  // namespace tool
