// The entry point, called as the system calls it, with memory that runs out
// while it converts the arguments: the one way into its catch-all, which must
// report failure to whoever started the tool.
#include <gtest/gtest.h>

#include <string>

#include "driver/CommandLine.h"
#include "driver/Driver.h"
#include "tests/support/FailingAllocator.h"

// main under another name, so that this test program can call it.
#define main VantrelMain
#include "driver/main_posix.cpp"
#undef main

namespace {

TEST(PosixEntry, NoMemoryForTheArgumentsExitsWithFailure) {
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
