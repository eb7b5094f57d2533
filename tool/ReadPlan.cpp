/*
 * Cuts a memory into consecutive reads, full blocks first, and settles the tail so that each read
 * keeps to the device's limits.
 */
#include "tool/ReadPlan.h"

#include "device/Device.h"

namespace tool {

std::vector<ReadStep> PlanReads(std::uint32_t size) {
    constexpr std::uint32_t kMax = device_protocol::kMaxBlock;
    constexpr std::uint32_t kMin = device_protocol::kMinBlock;
    std::vector<ReadStep> plan;
    if (size < kMin) return plan;
    plan.reserve(size / kMax + 2);
    std::uint32_t address = 0;
    while (size - address > kMax) {
        const std::uint32_t rest = size - address - kMax;
        // For 130 bytes rest is 10, so this read takes 120 + 10 - 40 = 90 and the last one 40.
        if (rest < kMin) {
            // 120 + rest in two: the last read takes the smallest size.
            plan.push_back({address, kMax + rest - kMin});
            address += kMax + rest - kMin;
            break;
        }
        plan.push_back({address, kMax});
        address += kMax;
    }
    plan.push_back({address, size - address});
    return plan;
}

}  // namespace tool
