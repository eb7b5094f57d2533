#include "tool/WritePlan.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "device/Device.h"

namespace tool {

std::vector<ByteRange> DifferingRanges(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    std::vector<ByteRange> ranges;
    const std::size_t size = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < size;) {
        if (a[i] == b[i]) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < size && a[i] != b[i]) ++i;
        ranges.push_back({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(i - start)});
    }
    return ranges;
}

std::vector<WriteStep> PlanWrites(const std::vector<ByteRange>& differing, std::uint32_t size) {
    constexpr std::uint32_t kMin = device_protocol::kMinBlock;
    constexpr std::uint32_t kMax = device_protocol::kMaxBlock;
    std::vector<WriteStep> plan;
    if (differing.empty()) return plan;
    if (size < kMin) throw std::invalid_argument("a memory smaller than one write");

    std::vector<bool> differs(size, false);
    for (const ByteRange& r : differing) {
        if (r.address >= size || r.count > size - r.address) throw std::invalid_argument("a range beyond the memory");
        std::fill(differs.begin() + r.address, differs.begin() + r.End(), true);
    }

    // best[p]: the fewest writes, then bytes, that cover the differing
    // addresses from p on with writes that start at p or later. At p either a
    // write of some length starts, or p is left out (only when it is equal).
    struct Cost {
        std::uint32_t writes;
        std::uint32_t bytes;
        bool operator<(const Cost& o) const { return writes != o.writes ? writes < o.writes : bytes < o.bytes; }
    };
    constexpr Cost kNone{std::numeric_limits<std::uint32_t>::max(), 0};
    std::vector<Cost> best(size + 1, kNone);
    std::vector<std::uint8_t> length(size + 1, 0);  // of the write starting at p; 0: p left out
    best[size] = {0, 0};
    std::uint32_t nextDiffering = size;  // the first differing address from p on
    for (std::uint32_t p = size; p-- > 0;) {
        if (differs[p]) nextDiffering = p;
        Cost cost = differs[p] ? kNone : best[p + 1];
        std::uint8_t chosen = 0;
        // A write that takes in no differing byte only adds to what follows it.
        if (nextDiffering - p >= kMax) {
            best[p] = cost;
            continue;
        }
        // Leaving p out wins a tie: the write then starts at the byte that needs it.
        for (std::uint32_t n = kMin; n <= kMax && n <= size - p; ++n) {
            const Cost after = best[p + n];
            if (after.writes == kNone.writes) continue;
            const Cost with{after.writes + 1, after.bytes + n};
            if (with < cost) {
                cost = with;
                chosen = static_cast<std::uint8_t>(n);
            }
        }
        best[p] = cost;
        length[p] = chosen;
    }
    for (std::uint32_t p = 0; p < size;) {
        if (length[p] == 0) {
            ++p;
            continue;
        }
        plan.push_back({p, length[p]});
        p += length[p];
    }
    return plan;
}

RestorePlan PlanRestore(std::span<const std::uint8_t> backup, std::span<const std::uint8_t> device) {
    static_assert(kNeverWritten.address == device_protocol::kIdentityBlockAddress &&
                  kNeverWritten.count == device_protocol::kIdentityBlockLength);
    RestorePlan plan;
    plan.differing = DifferingRanges(backup, device);
    const auto size = static_cast<std::uint32_t>(std::min(backup.size(), device.size()));
    // The ranges cut at the block's two ends: the side below it, the side
    // above it (its addresses counted from the block's end) and what is in it.
    const std::uint32_t below = std::min(kNeverWritten.address, size);
    const std::uint32_t above = std::min(kNeverWritten.End(), size);
    std::vector<ByteRange> low;
    std::vector<ByteRange> high;
    for (const ByteRange& r : plan.differing) {
        plan.differingBytes += r.count;
        const auto cut = [&](std::uint32_t from, std::uint32_t to, std::uint32_t base, std::vector<ByteRange>& into) {
            const std::uint32_t start = std::max(r.address, from);
            const std::uint32_t end = std::min(r.End(), to);
            if (start < end) into.push_back({start - base, end - start});
        };
        cut(0, below, 0, low);
        cut(below, above, 0, plan.left);
        cut(above, size, above, high);
    }
    plan.writes = PlanWrites(low, below);
    for (const WriteStep& w : PlanWrites(high, size - above)) plan.writes.push_back({w.address + above, w.count});
    for (const WriteStep& w : plan.writes) plan.bytesToWrite += w.count;
    for (const ByteRange& r : plan.left) plan.leftBytes += r.count;
    return plan;
}

}  // namespace tool
