// The port calls around the exchange: time-outs and mask kept per handle, the
// transmit-empty wait, queue counts, flow control and the modem lines of a pty.
#include <sys/ioctl.h>

#include <thread>

#include "PosixTestSupport.h"

namespace {

using namespace posix_test;
using platform::COMMTIMEOUTS;
using platform::COMSTAT;
using platform::DCB;
using platform::DWORD;
using platform::HANDLE;
using platform::INVALID_HANDLE_VALUE;

class PosixComm : public PtyPortTest {};

TEST_F(PosixComm, FreshHandleHasZeroTimeoutsAndMaskAndKeepsWhatIsSet) {
    // Filled with values other than zero, so that the zeros checked below must have been written
    // by the call.
    COMMTIMEOUTS t{1, 2, 3, 4, 5};
    ASSERT_TRUE(Os().GetCommTimeouts(port_, &t));
    EXPECT_EQ(t.ReadIntervalTimeout + t.ReadTotalTimeoutMultiplier + t.ReadTotalTimeoutConstant +
                  t.WriteTotalTimeoutMultiplier + t.WriteTotalTimeoutConstant,
              0u);
    DWORD mask = 99;
    ASSERT_TRUE(Os().GetCommMask(port_, &mask));
    EXPECT_EQ(mask, 0u);

    // In the order of the fields this sets a read constant of 1100 ms and a write constant of 1000
    // ms, and leaves the interval and both multipliers at zero.
    COMMTIMEOUTS applied{0, 0, 1100, 0, 1000};
    ASSERT_TRUE(Os().SetCommTimeouts(port_, &applied));
    ASSERT_TRUE(Os().SetCommMask(port_, platform::EV_TXEMPTY));
    COMMTIMEOUTS back{};
    ASSERT_TRUE(Os().GetCommTimeouts(port_, &back));
    EXPECT_EQ(back.ReadTotalTimeoutConstant, 1100u);
    EXPECT_EQ(back.WriteTotalTimeoutConstant, 1000u);
    ASSERT_TRUE(Os().GetCommMask(port_, &mask));
    EXPECT_EQ(mask, platform::EV_TXEMPTY);
}

TEST_F(PosixComm, TimeoutsBelongToTheirHandle) {
    COMMTIMEOUTS applied{0, 0, 1100, 0, 1000};
    ASSERT_TRUE(Os().SetCommTimeouts(port_, &applied));
    ASSERT_TRUE(Os().CloseHandle(port_));
    // The same terminal is opened again under its name, so a time-out remembered by device instead
    // of by handle would show up as 1100 here. The new handle replaces the closed one in port_.
    port_ = Os().CreateFileW(terminal_.Name().c_str(), 0, 0, nullptr, platform::OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(port_, INVALID_HANDLE_VALUE);
    COMMTIMEOUTS back{};
    ASSERT_TRUE(Os().GetCommTimeouts(port_, &back));
    EXPECT_EQ(back.ReadTotalTimeoutConstant, 0u);
}

TEST_F(PosixComm, WaitForTransmitEmptyReportsItAfterTheBytesLeft) {
    ApplyLinkSettings();
    ASSERT_TRUE(Os().SetCommMask(port_, platform::EV_TXEMPTY));
    DWORD written = 0;
    // The data contains zero bytes, so the length is given here and again in the comparison below;
    // taken as a C string it would end after the first byte.
    ASSERT_TRUE(Os().WriteFile(port_, "\x0F\x00\x00\x0F", 4, &written, nullptr));
    DWORD event = 0;
    ASSERT_TRUE(Os().WaitCommEvent(port_, &event, nullptr)) << Os().GetLastError();
    EXPECT_EQ(event, platform::EV_TXEMPTY);
    int queued = -1;
    // Asks the kernel directly through the descriptor behind the handle, so the empty queue is
    // confirmed without relying on the layer under test.
    ASSERT_EQ(::ioctl(platform::posix::FdFromHandle(port_), TIOCOUTQ, &queued), 0);
    EXPECT_EQ(queued, 0);
    EXPECT_EQ(terminal_.ReadFromPort(), std::string("\x0F\x00\x00\x0F", 4));
}

// Only the transmit-empty event can be waited for; anything else would wait
// forever, so it fails at once.
TEST_F(PosixComm, WaitForOtherEventsFailsAtOnce) {
    // Setting either mask succeeds, an empty one too; the refusal comes from WaitCommEvent.
    for (DWORD mask : {DWORD{0}, platform::EV_RXCHAR}) {
        ASSERT_TRUE(Os().SetCommMask(port_, mask));
        DWORD event = 0;
        auto start = Clock::now();
        EXPECT_FALSE(Os().WaitCommEvent(port_, &event, nullptr));
        EXPECT_EQ(Os().GetLastError(), static_cast<DWORD>(EINVAL));
        EXPECT_LT(MillisecondsSince(start), 100);
    }
}

TEST_F(PosixComm, ClearCommErrorCountsTheQueues) {
    ApplyLinkSettings();
    terminal_.WriteToPort("hello");
    // Gives the five bytes time to reach the port's input queue before they are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    DWORD errors = 77;
    COMSTAT status{};
    // Set beforehand, like the 77 in errors, to show that the call overwrites both results instead
    // of leaving old contents.
    status.fCtsHold = 1;
    ASSERT_TRUE(Os().ClearCommError(port_, &errors, &status)) << Os().GetLastError();
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(status.cbInQue, 5u);
    EXPECT_EQ(status.cbOutQue, 0u);
    EXPECT_EQ(status.fCtsHold, 0u);
    // Both results are optional: the call succeeds with null for each.
    EXPECT_TRUE(Os().ClearCommError(port_, nullptr, nullptr));
}

TEST_F(PosixComm, XoffHoldsOutputUntilXon) {
    ApplyLinkSettings();
    // The write constant of 200 ms bounds the write below, which cannot finish while output is
    // suspended.
    COMMTIMEOUTS t{0, 0, 0, 0, 200};
    ASSERT_TRUE(Os().SetCommTimeouts(port_, &t));
    ASSERT_TRUE(Os().EscapeCommFunction(port_, platform::SETXOFF)) << Os().GetLastError();
    DWORD written = 99;
    // Running out of time still counts as success; only the number written tells how much was
    // accepted.
    EXPECT_TRUE(Os().WriteFile(port_, "held", 4, &written, nullptr));
    EXPECT_EQ(terminal_.ReadFromPort(100), "") << "nothing may leave while output is suspended";
    ASSERT_TRUE(Os().EscapeCommFunction(port_, platform::SETXON)) << Os().GetLastError();
    std::string out = terminal_.ReadFromPort(200);
    // The held write may have accepted any part of the four bytes, so the rest is sent now. With
    // written at 1, for example, "eld" follows with length 3, and the text is complete either way.
    if (written < 4) {
        DWORD more = 0;
        ASSERT_TRUE(Os().WriteFile(port_, &"held"[written], 4 - written, &more, nullptr));
        out += terminal_.ReadFromPort(200);
    }
    EXPECT_EQ(out, "held");
}

// A pty has no modem lines: switching one reports the failure, as the link needs
// to know; configuring the port does not depend on them.
TEST_F(PosixComm, ModemLinesOfAPtyFailWithTheIoctlsError) {
    ApplyLinkSettings();
    for (DWORD function : {platform::SETDTR, platform::CLRDTR, platform::SETRTS, platform::CLRRTS}) {
        EXPECT_FALSE(Os().EscapeCommFunction(port_, function));
        DWORD error = Os().GetLastError();
        // Either error is accepted, since what the ioctl gives for a terminal without modem lines
        // depends on the system.
        EXPECT_TRUE(error == static_cast<DWORD>(ENOTTY) || error == static_cast<DWORD>(EINVAL)) << error;
    }
}

TEST_F(PosixComm, UnknownEscapeFunctionFails) {
    EXPECT_FALSE(Os().EscapeCommFunction(port_, 99));
    EXPECT_EQ(Os().GetLastError(), static_cast<DWORD>(EINVAL));
}

// A zero for either queue is enough to be refused, even when the other size is valid.
TEST_F(PosixComm, SetupCommTakesTheLinksSizesAndRefusesZero) {
    EXPECT_TRUE(Os().SetupComm(port_, 32640, 1280));
    EXPECT_FALSE(Os().SetupComm(port_, 0, 1280));
    EXPECT_EQ(Os().GetLastError(), static_cast<DWORD>(EINVAL));
    EXPECT_FALSE(Os().SetupComm(port_, 32640, 0));
}

TEST_F(PosixComm, LastErrorBelongsToTheThreadThatFailed) {
    EXPECT_FALSE(Os().EscapeCommFunction(port_, 99));
    ASSERT_EQ(Os().GetLastError(), static_cast<DWORD>(EINVAL));
    std::thread other([] { Os().CloseHandle(platform::INVALID_HANDLE_VALUE); });
    // Joining first makes sure the other thread's call is over before the error is read again
    // here, where it must still be the EINVAL of this thread's own failure.
    other.join();
    EXPECT_EQ(Os().GetLastError(), static_cast<DWORD>(EINVAL));
}

}  // namespace
