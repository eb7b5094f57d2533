// The order of port lists: numbers inside names compare as numbers.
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
        {"/dev/ttyUSB2", "/dev/ttyUSB10", true}, {"/dev/ttyUSB10", "/dev/ttyUSB2", false},
        {"COM9", "COM10", true},                 {"COM10", "COM9", false},
        {"/dev/ttyACM0", "/dev/ttyS0", true},    {"/dev/ttyS0", "/dev/ttyUSB0", true},
        {"COM5", "COM5", false},                 {"COM", "COM1", true},
        {"COM1", "COM", false},                  {"ttyS01", "ttyS1", true},
        {"ttyS1", "ttyS01", false},              {"ttyS1a", "ttyS1b", true},
        {"ttyS1b", "ttyS2a", true},              {"a99999999999999999999", "a100000000000000000000", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PortPathLess(c.a, c.b), c.less) << c.a << " < " << c.b;
    }
}

TEST(PortOrder, SortsAMixedList) {
    std::vector<std::string> ports{"COM12", "COM3", "COM100", "COM5", "COM21"};
    std::sort(ports.begin(), ports.end(), [](const std::string& a, const std::string& b) { return PortPathLess(a, b); });
    EXPECT_EQ(ports, (std::vector<std::string>{"COM3", "COM5", "COM12", "COM21", "COM100"}));
}

}  // namespace
