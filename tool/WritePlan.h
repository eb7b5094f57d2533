// How a backup is put back: the ranges where the computer's memory differs from
// it, and the fewest writes that cover them within the device's block limits.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tool {

// Addresses address .. address + count - 1.
struct ByteRange {
    std::uint32_t address;
    std::uint32_t count;
    std::uint32_t End() const { return address + count; }
    bool operator==(const ByteRange&) const = default;
};

// One write of the device: count (40..120) bytes of the backup at address.
struct WriteStep {
    std::uint32_t address;
    std::uint32_t count;
    bool operator==(const WriteStep&) const = default;
};

// The ranges where `a` and `b` differ, in order, each as long as it goes.
// Compares the first min(a.size(), b.size()) bytes.
std::vector<ByteRange> DifferingRanges(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Writes that cover every address of `differing` (in order, not overlapping
// one another), each of 40 to 120 bytes and within 0 .. size - 1: the fewest
// writes there can be, and among those the fewest bytes. A write takes in
// equal bytes where it must reach 40 or where it joins two ranges. Ties go to
// the write that starts at the first byte left to cover, then to the shortest,
// so a lone byte gets the 40 bytes from it (or the last 40 of the memory).
// None for no ranges. Throws std::invalid_argument for a range beyond `size`,
// or for ranges in a memory smaller than one write.
std::vector<WriteStep> PlanWrites(const std::vector<ByteRange>& differing, std::uint32_t size);

// What restore would do: the differences, the writes that put them back, and
// what differs in the identity block, which is never written.
struct RestorePlan {
    std::vector<ByteRange> differing;
    std::uint32_t differingBytes = 0;
    std::vector<WriteStep> writes;
    std::uint32_t bytesToWrite = 0;
    std::vector<ByteRange> left;  // the parts of `differing` in the identity block
    std::uint32_t leftBytes = 0;
    bool Identical() const { return differing.empty(); }
};

// The addresses restore never writes: the identity block, which the computer
// is identified by (a write there would make it another computer).
constexpr ByteRange kNeverWritten{0x190, 40};

// The plan that makes `device` equal to `backup` (both of one memory's size),
// except in kNeverWritten: the writes are planned below it and above it apart,
// so that none reaches into it, and what differs there is left.
RestorePlan PlanRestore(std::span<const std::uint8_t> backup, std::span<const std::uint8_t> device);

}  // namespace tool
