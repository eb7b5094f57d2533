// The entry point, called as the system calls it, with memory that runs out
// while it copies the arguments: the one way into its catch-all, which must
// report failure to whoever started the tool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/Driver.h"
#include "tests/support/FailingAllocator.h"

// wmain under another name, so that this test program can call it.
#define wmain VantrelWmain
#include "driver/main_windows.cpp"
#undef wmain

namespace {

TEST(WindowsEntry, NoMemoryForTheArgumentsExitsWithFailure) {
    std::wstring program = L"Vantrel.exe";
    std::wstring port(std::size_t{1} << 20, L'x');  // 2 MiB once copied
    wchar_t* argv[] = {program.data(), port.data(), nullptr};
    test_support::FailAllocationsFrom(std::size_t{1} << 20);
    const int status = VantrelWmain(2, argv);
    test_support::FailAllocationsFrom(0);
    ASSERT_GT(test_support::FailedAllocations(), 0) << "the copy found its memory";
    EXPECT_EQ(status, 1);
}

}  // namespace
