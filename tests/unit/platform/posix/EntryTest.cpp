// The entry point, called as the system calls it, with memory that runs out
// while it converts the arguments: the one way into its catch-all, which must
// report failure to whoever started the tool.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "driver/CommandLine.h"
#include "driver/Driver.h"
#include "tests/support/FailingAllocator.h"

// main under another name, so that this test program can call it.
#define main VantrelMain
#include "driver/main_posix.cpp"  // NOLINT(bugprone-suspicious-include): the entry point itself
#undef main

namespace {

// The tool's start ignores SIGPIPE for the rest of the process; the tests run
// after this one in the same program get the disposition they found.
class PosixEntry : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &pipe_), 0); }
    void TearDown() override { ::sigaction(SIGPIPE, &pipe_, nullptr); }

private:
    struct sigaction pipe_ {};
};

TEST_F(PosixEntry, NoMemoryForTheArgumentsExitsWithFailure) {
    std::string program = "vantrel";
    std::string port(std::size_t{1} << 20, 'x');  // 2 MiB once converted
    char* argv[] = {program.data(), port.data(), nullptr};
    test_support::FailAllocationsFrom(std::size_t{1} << 20);
    const int status = VantrelMain(2, argv);
    test_support::FailAllocationsFrom(0);
    ASSERT_GT(test_support::FailedAllocations(), 0) << "the conversion found its memory";
    EXPECT_EQ(status, 1);
}

}  // namespace
