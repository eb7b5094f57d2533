// The system's reason on the tool's error line: strerror and errno. What the
// port's name tells beyond them (its group, its holder) is in PortErrorsTest.
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "PosixTestSupport.h"

namespace {

using namespace posix_test;

TEST(PosixErrorText, IsTheSystemsTextWithTheNumber) {
    EXPECT_EQ(Os().DescribeError(ENOENT, u"/vantrel-no-such-port"),
              std::string(std::strerror(ENOENT)) + " (errno " + std::to_string(ENOENT) + ")");
    EXPECT_EQ(Os().DescribeError(EIO, nullptr), std::string(std::strerror(EIO)) + " (errno 5)");
}

}  // namespace
