// How a whole memory is read: blocks of the largest size the device takes, with
// the last two sharing the rest so that no read is shorter than the smallest.
#pragma once

#include <cstdint>
#include <vector>

namespace tool {

struct ReadStep {
    std::uint32_t address;
    std::uint32_t count;
    bool operator==(const ReadStep&) const = default;
};

// Addresses 0 to size - 1, each exactly once and in order, in reads of 40 to
// 120 bytes. Reads are 120 bytes; a rest r below 40 makes the last two
// 80 + r and 40. A size below 40 cannot be read and gives no steps.
std::vector<ReadStep> PlanReads(std::uint32_t size);

}  // namespace tool
