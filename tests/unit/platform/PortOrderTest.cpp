// The order of port lists: numbers inside names compare as numbers. Names
// only: nothing here is opened (and none of them is a port of this machine).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/PortOrder.h"

namespace {

using platform::PortPathLess;

TEST(PortOrder, NumbersCompareAsNumbers) {
    struct Case {
        const char* a;
        const char* b;
        bool less;
    };
    const Case cases[] = {
        {"/dev/ttyGS2", "/dev/ttyGS10", true},
        {"/dev/ttyGS10", "/dev/ttyGS2", false},
        {"COM9", "COM10", true},
        {"COM10", "COM9", false},
        {"/dev/ttyAMA0", "/dev/ttyGS0", true},
        {"/dev/ttyGS0", "/dev/ttyXR0", true},
        {"COM5", "COM5", false},
        {"COM", "COM7", true},
        {"COM7", "COM", false},
        {"ttyV01", "ttyV1", true},
        {"ttyV1", "ttyV01", false},
        {"ttyV1a", "ttyV1b", true},
        {"ttyV1b", "ttyV2a", true},
        {"a99999999999999999999", "a100000000000000000000", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PortPathLess(c.a, c.b), c.less) << c.a << " < " << c.b;
    }
}

TEST(PortOrder, SortsAMixedList) {
    std::vector<std::string> ports{"COM12", "COM6", "COM100", "COM5", "COM21"};
    std::sort(ports.begin(), ports.end(),
              [](const std::string& a, const std::string& b) { return PortPathLess(a, b); });
    EXPECT_EQ(ports, (std::vector<std::string>{"COM5", "COM6", "COM12", "COM21", "COM100"}));
}

}  // namespace
