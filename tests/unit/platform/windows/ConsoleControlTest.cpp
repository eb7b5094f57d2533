// The console control handler's choices that leave the process running: the
// first Ctrl+C or Ctrl+Break of a program that asked for a cancel request, and
// the events it leaves to the system. (The end with the port put back is run
// live, under Wine, by tests/e2e/windows/interrupt-run.)
#include "platform/windows/ConsoleControl.h"

#include <gtest/gtest.h>

namespace {

TEST(ConsoleControl, ACancelRequestTakesTheFirstEventAndLeavesTheRestToTheSystem) {
    platform::Platform& os = platform::Native();
    os.HandleInterruptions(platform::Interruption::RequestCancel);
    EXPECT_FALSE(os.CancelRequested());
    // Logging off and shutting down are not the user's interruptions.
    EXPECT_EQ(platform::win32::OnConsoleControl(CTRL_LOGOFF_EVENT), FALSE);
    EXPECT_EQ(platform::win32::OnConsoleControl(CTRL_SHUTDOWN_EVENT), FALSE);
    EXPECT_FALSE(os.CancelRequested());
    EXPECT_EQ(platform::win32::OnConsoleControl(CTRL_BREAK_EVENT), TRUE);
    EXPECT_TRUE(os.CancelRequested());
    // Asked again, the program starts afresh.
    os.HandleInterruptions(platform::Interruption::RequestCancel);
    EXPECT_FALSE(os.CancelRequested());
    EXPECT_EQ(platform::win32::OnConsoleControl(CTRL_C_EVENT), TRUE);
    EXPECT_TRUE(os.CancelRequested());
}

// Holds nest, and a console write inside one does not wait for itself.
TEST(ConsoleControl, HoldsNestAndThePortCallsInsideThemGoOn) {
    platform::Platform& os = platform::Native();
    {
        const platform::InterruptionsHeld outer(os);
        const platform::InterruptionsHeld inner(os);
        os.ConsoleFlush();
    }
    os.ConsoleFlush();
    SUCCEED();
}

}  // namespace
