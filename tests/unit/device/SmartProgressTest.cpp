#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "device/SmartProgress.h"

namespace {

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

struct Case {
    std::int32_t maximum;
    std::int32_t position;
    std::int32_t percent;
};

std::vector<std::int32_t> gSeen;
void Record(std::int32_t percent) { gSeen.push_back(percent); }

TEST(SmartProgress, StartsAtAHundredAndZeroWithoutCallback) {
    const TSmartProgress progress;
    EXPECT_EQ(progress.Maximum, 100);
    EXPECT_EQ(progress.Position, 0);
    EXPECT_EQ(progress.OnProgress, nullptr);
}

TEST(SmartProgress, UpdateGivesTheRoundedShareInDoublePrecision) {
    const Case cases[] = {
        {100, 0, 0},
        {0, 0, 0},
        {-7, 0, 0},
        {4, 1, 25},
        {4, 2, 50},
        {4, 3, 75},
        {4, 4, 100},
        {4, 44, 100},
        {3, 1, 33},
        {3, 2, 67},
        {8, 1, 13},
        {200, 1, 1},
        {100, 40, 40},
        {0, 5, 100},
        {-3, -3, 100},
        {kMax, 1, 0},
        {kMax, kMax - 1, 100},
        // Exact halves that the double-precision steps leave just below .5;
        // 100 * Position / Maximum would round them up.
        {200, 11, 5},
        {200, 83, 41},
        {200, 91, 45},
        {200, 127, 63},
        {200, 183, 91},
        // A negative Position against a larger Maximum is still the plain formula.
        {100, -5, -5},
        {-4, -8, 200},
    };
    for (const Case& c : cases) {
        TSmartProgress progress;
        progress.Maximum = c.maximum;
        progress.Position = c.position;
        EXPECT_EQ(progress.Update(), c.percent) << c.maximum << " / " << c.position;
        EXPECT_EQ(progress.Percent, c.percent) << c.maximum << " / " << c.position;
    }
}

// Pairs whose quotient is infinite or beyond 32 bits: no undefined conversion,
// the result is held at the end it runs towards.
TEST(SmartProgress, QuotientsOutsideTheIntegerRangeAreHeldAtZeroOrAHundred) {
    const Case cases[] = {
        {0, -5, 0},  // 100 / -0.0 is -infinity
        {0, kMin, 0},
        {1, kMin, 0},     // about -2.1e11
        {-1, kMin, 100},  // about +2.1e11
    };
    for (const Case& c : cases) {
        TSmartProgress progress;
        progress.Maximum = c.maximum;
        progress.Position = c.position;
        EXPECT_EQ(progress.Update(), c.percent) << c.maximum << " / " << c.position;
    }
}

TEST(SmartProgress, EveryUpdateReachesTheCallbackInOrderRepeatsIncluded) {
    gSeen.clear();
    TSmartProgress progress;
    progress.OnProgress = &Record;
    progress.Maximum = 4;
    for (std::int32_t position : {1, 1, 4, 0, 9}) {
        progress.Position = position;
        progress.Update();
    }
    EXPECT_EQ(gSeen, (std::vector<std::int32_t>{25, 25, 100, 0, 100}));
}

TEST(SmartProgress, WithoutCallbackUpdateOnlyComputes) {
    gSeen.clear();
    TSmartProgress progress;
    progress.Position = 50;
    EXPECT_EQ(progress.Update(), 50);
    EXPECT_TRUE(gSeen.empty());
}

}  // namespace
