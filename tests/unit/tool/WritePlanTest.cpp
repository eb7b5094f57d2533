// The plan of writes that puts a backup back: which ranges differ, and the
// fewest writes of 40 to 120 bytes, within the memory, that cover them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "tool/Restore.h"
#include "tool/WritePlan.h"

namespace {

using tool::ByteRange;
using tool::PlanWrites;
using tool::WriteStep;

constexpr std::uint32_t kD = 32767;     // a D-type memory: addresses 0 to 0x7FFE
constexpr std::uint32_t kC2V2 = 32760;  // C2/V2-type: 0 to 0x7FF7

// What every plan must be: each write 40 to 120 bytes inside the memory, in
// order and apart, every differing address in one of them.
void ExpectSound(const std::vector<ByteRange>& differing, std::uint32_t size, const std::vector<WriteStep>& plan) {
    std::uint32_t next = 0;
    std::vector<bool> written(size, false);
    for (const WriteStep& w : plan) {
        EXPECT_GE(w.count, 40u);
        EXPECT_LE(w.count, 120u);
        EXPECT_GE(w.address, next) << "overlaps the write before it";
        ASSERT_LE(w.address + w.count, size);
        next = w.address + w.count;
        std::fill_n(written.begin() + w.address, w.count, true);
    }
    for (const ByteRange& r : differing) {
        for (std::uint32_t a = r.address; a < r.End(); ++a)
            ASSERT_TRUE(written[a]) << "address " << a << " is not written";
    }
}

struct PlanCase {
    const char* name;
    std::uint32_t size;
    std::vector<ByteRange> differing;
    std::vector<WriteStep> plan;
};

class WritePlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(WritePlan, IsTheFewestWritesThenTheFewestBytes) {
    const PlanCase& c = GetParam();
    const auto plan = PlanWrites(c.differing, c.size);
    EXPECT_EQ(plan, c.plan);
    ExpectSound(c.differing, c.size, plan);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WritePlan,
    ::testing::Values(
        PlanCase{"Nothing", kD, {}, {}}, PlanCase{"OneByteAt0", kD, {{0, 1}}, {{0, 40}}},
        PlanCase{"OneByteAtTheHighestAddressOfD", kD, {{0x7FFE, 1}}, {{0x7FD7, 40}}},
        PlanCase{"OneByteAtTheHighestAddressOfC2V2", kC2V2, {{0x7FF7, 1}}, {{0x7FD0, 40}}},
        PlanCase{"OneByteTooNearTheEndForAWriteFromIt", kD, {{0x7FF0, 1}}, {{0x7FD7, 40}}},
        PlanCase{"FirstAndLastByte", kD, {{0, 1}, {0x7FFE, 1}}, {{0, 40}, {0x7FD7, 40}}},
        // Closer than 40: one write of 40 takes both in.
        PlanCase{"RangesCloserThan40AreOneWrite", kD, {{100, 5}, {130, 5}}, {{100, 40}}},
        // Within 120 of each other: one write, longer, instead of two.
        PlanCase{"RangesWithin120AreOneWrite", kD, {{100, 1}, {219, 1}}, {{100, 120}}},
        PlanCase{"RangesFartherApartAreTwo", kD, {{100, 1}, {220, 1}}, {{100, 40}, {220, 40}}},
        PlanCase{"ThreeRangesTheMiddleOneJoinsTheNearer", kD, {{100, 1}, {150, 1}, {300, 1}}, {{100, 51}, {300, 40}}},
        // 121 bytes cross a write's limit: two writes, 121 bytes between them.
        PlanCase{"ARangeOneByteLongerThanAWrite", kD, {{100, 121}}, {{100, 40}, {140, 81}}},
        PlanCase{"ARangeOfExactlyOneWrite", kD, {{100, 120}}, {{100, 120}}},
        PlanCase{"ARangeAcrossSeveralWrites",
                 kD,
                 {{0x200, 512}},
                 {{0x200, 40}, {0x228, 112}, {0x298, 120}, {0x310, 120}, {0x388, 120}}},
        // Near the end of memory the last write moves back to stay inside it.
        PlanCase{"TwoRangesAtTheEndOneWrite", kD, {{kD - 100, 1}, {kD - 1, 1}}, {{kD - 100, 100}}},
        PlanCase{"TwoRangesAtTheEndTwoWrites", kD, {{kD - 125, 1}, {kD - 1, 1}}, {{kD - 125, 40}, {kD - 40, 40}}},
        PlanCase{"ALongRangeEndingAtTheTop", kC2V2, {{kC2V2 - 130, 130}}, {{kC2V2 - 130, 40}, {kC2V2 - 90, 90}}},
        PlanCase{"ASmallMemoryOfOneWrite", 40, {{39, 1}}, {{0, 40}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WritePlanWhole, EveryByteDifferingIsTheFewestWritesOfTheWholeMemory) {
    for (const std::uint32_t size : {kD, kC2V2}) {
        SCOPED_TRACE(size);
        const std::vector<ByteRange> all{{0, size}};
        const auto plan = PlanWrites(all, size);
        ExpectSound(all, size, plan);
        EXPECT_EQ(plan.size(), (size + 119) / 120);  // 274 and 273
        std::uint32_t bytes = 0;
        for (const WriteStep& w : plan) bytes += w.count;
        EXPECT_EQ(bytes, size);  // nothing written twice
    }
}

// The fewest writes there can be: from the first address still to cover, one
// write takes in whatever lies within 120 bytes. No plan can have fewer.
std::size_t FewestWrites(const std::vector<ByteRange>& differing) {
    std::size_t writes = 0;
    std::uint32_t coveredTo = 0;
    for (const ByteRange& r : differing) {
        for (std::uint32_t a = std::max(r.address, coveredTo); a < r.End(); a = std::max(a, coveredTo)) {
            ++writes;
            coveredTo = a + 120;
        }
    }
    return writes;
}

TEST(WritePlanWhole, ScatteredDifferencesTakeNoMoreWritesThanNeeded) {
    // The same cases every run: a generator of our own, seeded once.
    std::uint32_t state = 20261218;
    const auto random = [&state] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    for (const std::uint32_t size : {kD, kC2V2, 500u}) {
        for (int round = 0; round < 40; ++round) {
            std::vector<std::uint8_t> a(size, 0), b(size, 0);
            const int changes = 1 + static_cast<int>(random() % 60);
            for (int i = 0; i < changes; ++i) {
                const std::uint32_t at = random() % size;
                const std::uint32_t length = 1 + random() % (random() % 4 == 0 ? 300 : 8);
                for (std::uint32_t k = at; k < std::min(size, at + length); ++k) b[k] = 1;
            }
            const auto differing = tool::DifferingRanges(a, b);
            const auto plan = PlanWrites(differing, size);
            SCOPED_TRACE(::testing::Message() << "size " << size << ", round " << round);
            ExpectSound(differing, size, plan);
            EXPECT_EQ(plan.size(), FewestWrites(differing));
        }
    }
}

TEST(WritePlanWhole, RangesOutsideTheMemoryAreRefused) {
    EXPECT_THROW(PlanWrites({{kD - 1, 2}}, kD), std::invalid_argument);
    EXPECT_THROW(PlanWrites({{kD, 1}}, kD), std::invalid_argument);
    EXPECT_THROW(PlanWrites({{0xFFFFFFF0u, 0x20}}, kD), std::invalid_argument);  // wraps in 32 bits
    EXPECT_THROW(PlanWrites({{0, 1}}, 39), std::invalid_argument);
    EXPECT_TRUE(PlanWrites({}, 39).empty());
}

// The identity block (0x0190-0x01B7) is planned around, never written: a
// write ends before it or starts after it, and what differs in it is left.
TEST(RestorePlan, NoWriteReachesIntoTheIdentityBlock) {
    struct Case {
        const char* name;
        ByteRange differing;
        std::vector<WriteStep> writes;
        std::vector<ByteRange> left;
    };
    const std::vector<Case> cases = {
        {"the byte below it", {0x18F, 1}, {{0x168, 40}}, {}},
        {"a byte whose 40 would reach into it", {0x170, 1}, {{0x168, 40}}, {}},
        {"the byte above it", {0x1B8, 1}, {{0x1B8, 40}}, {}},
        {"a byte in it", {0x1A0, 1}, {}, {{0x1A0, 1}}},
        {"the block and both sides", {0x180, 0x40}, {{0x168, 40}, {0x1B8, 40}}, {{0x190, 40}}},
        {"its first and last bytes", {0x190, 40}, {}, {{0x190, 40}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> backup(kD, 0x11);
        std::vector<std::uint8_t> device = backup;
        std::fill_n(device.begin() + c.differing.address, c.differing.count, 0x22);
        const tool::RestorePlan plan = tool::PlanRestore(backup, device);
        EXPECT_EQ(plan.differing, std::vector<ByteRange>{c.differing});
        EXPECT_EQ(plan.differingBytes, c.differing.count);
        EXPECT_EQ(plan.writes, c.writes);
        EXPECT_EQ(plan.left, c.left);
        std::uint32_t left = 0;
        for (const ByteRange& r : c.left) left += r.count;
        EXPECT_EQ(plan.leftBytes, left);
    }
}

TEST(DifferingRanges, EachRangeAsLongAsItGoes) {
    struct Case {
        std::vector<std::uint8_t> a, b;
        std::vector<ByteRange> ranges;
    };
    const std::vector<Case> cases = {
        {{1, 2, 3}, {1, 2, 3}, {}},
        {{1, 2, 3}, {9, 9, 9}, {{0, 3}}},
        {{1, 2, 3, 4, 5}, {0, 2, 0, 0, 5}, {{0, 1}, {2, 2}}},
        {{1, 2, 3, 4}, {1, 2, 3, 0}, {{3, 1}}},
        {{}, {}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(tool::DifferingRanges(c.a, c.b), c.ranges);
}

TEST(DescribePlan, TheRangesThenTheBlocks) {
    std::vector<std::uint8_t> backup(kD, 0x11), device(kD, 0x11);
    std::fill_n(device.begin() + 0x100, 32, 0x00);
    std::fill_n(device.begin() + 0x200, 512, 0xFF);
    device[0x7FFE] = 0x22;
    const tool::RestorePlan plan = tool::PlanRestore(backup, device);
    EXPECT_EQ(tool::DescribePlan(plan),
              "545 bytes differ, in 3 ranges:\n"
              "  0x0100-0x011F    32 bytes\n"
              "  0x0200-0x03FF   512 bytes\n"
              "  0x7FFE             1 byte\n"
              "to write: 7 blocks, 592 bytes:\n"
              "  0x0100-0x0127    40 bytes\n"
              "  0x0200-0x0227    40 bytes\n"
              "  0x0228-0x0297   112 bytes\n"
              "  0x0298-0x030F   120 bytes\n"
              "  0x0310-0x0387   120 bytes\n"
              "  0x0388-0x03FF   120 bytes\n"
              "  0x7FD7-0x7FFE    40 bytes\n");
    // Long plans are cut short.
    EXPECT_EQ(tool::DescribePlan(plan, 2),
              "545 bytes differ, in 3 ranges:\n"
              "  0x0100-0x011F    32 bytes\n"
              "  0x0200-0x03FF   512 bytes\n"
              "  ... and 1 more ranges\n"
              "to write: 7 blocks, 592 bytes:\n"
              "  0x0100-0x0127    40 bytes\n"
              "  0x0200-0x0227    40 bytes\n"
              "  ... and 5 more blocks\n");
    // What differs in the identity block is said last.
    device[0x1A0] = 0x22;
    device[0x1A2] = 0x22;
    const std::string left = tool::DescribePlan(tool::PlanRestore(backup, device));
    EXPECT_EQ(left.substr(left.find("  0x7FD7")),
              "  0x7FD7-0x7FFE    40 bytes\n"
              "left as they are, in the identity block (0x0190-0x01B7), which restore never writes: 2 bytes:\n"
              "  0x01A0             1 byte\n"
              "  0x01A2             1 byte\n");
}

}  // namespace
