#include <gtest/gtest.h>

#include <cstdint>

#include "tool/ReadPlan.h"

namespace {

using tool::PlanReads;
using tool::ReadStep;

// Every read 40 to 120 bytes, the whole range once and in order, for sizes
// around each boundary of the rule and for both interface types' memories.
TEST(ReadPlan, CoversTheRangeOnceInReadsOf40To120) {
    for (std::uint32_t size :
         {40u, 41u, 79u, 80u, 119u, 120u, 121u, 159u, 160u, 161u, 199u, 200u, 239u, 240u, 241u, 32760u, 32767u}) {
        SCOPED_TRACE(size);
        const auto plan = PlanReads(size);
        ASSERT_FALSE(plan.empty());
        std::uint32_t next = 0;
        for (const ReadStep& step : plan) {
            EXPECT_EQ(step.address, next);
            EXPECT_GE(step.count, 40u);
            EXPECT_LE(step.count, 120u);
            next += step.count;
        }
        EXPECT_EQ(next, size);
        // No more reads than the fewest that could do it.
        EXPECT_EQ(plan.size(), (size + 119) / 120);
    }
}

TEST(ReadPlan, WholeMemoriesOfBothTypes) {
    // D-type: 32,767 bytes = 272 reads of 120, then 87 and a last read of 40.
    const auto d = PlanReads(32767);
    ASSERT_EQ(d.size(), 274u);
    for (std::size_t i = 0; i < 272; ++i) EXPECT_EQ(d[i], (ReadStep{static_cast<std::uint32_t>(i * 120), 120}));
    EXPECT_EQ(d[272], (ReadStep{32640, 87}));
    EXPECT_EQ(d[273], (ReadStep{32727, 40}));
    // C2/V2-type: 32,760 bytes = 273 reads of 120 exactly.
    const auto c = PlanReads(32760);
    ASSERT_EQ(c.size(), 273u);
    EXPECT_EQ(c.back(), (ReadStep{32640, 120}));
}

TEST(ReadPlan, RestsBelowTheSmallestReadAreShared) {
    EXPECT_EQ(PlanReads(121), (std::vector<ReadStep>{{0, 81}, {81, 40}}));
    EXPECT_EQ(PlanReads(159), (std::vector<ReadStep>{{0, 119}, {119, 40}}));
    EXPECT_EQ(PlanReads(160), (std::vector<ReadStep>{{0, 120}, {120, 40}}));
    EXPECT_EQ(PlanReads(40), (std::vector<ReadStep>{{0, 40}}));
    EXPECT_TRUE(PlanReads(39).empty());
    EXPECT_TRUE(PlanReads(0).empty());
}

}  // namespace
