// The system's reason on the tool's error line: strerror and errno, and for a
// port that refused permission the group whose members may use it.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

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

TEST(PosixErrorText, NamesTheGroupThatMayUseAPortThatRefusedPermission) {
    TempDir dir;
    const std::string path = dir.Write("port", "");
    const group* own = ::getgrgid(::getegid());
    ASSERT_NE(own, nullptr);
    const std::string hint = std::string("; the port belongs to group '") + own->gr_name + "'";

    ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
    EXPECT_NE(Os().DescribeError(EACCES, Wide(path).c_str()).find(hint), std::string::npos)
        << Os().DescribeError(EACCES, Wide(path).c_str());
    // A group that may not use it either is no help.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(Os().DescribeError(EACCES, Wide(path).c_str()).find("group"), std::string::npos);
    // Nor is it for other errors.
    ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
    EXPECT_EQ(Os().DescribeError(EIO, Wide(path).c_str()).find("group"), std::string::npos);
}

}  // namespace
