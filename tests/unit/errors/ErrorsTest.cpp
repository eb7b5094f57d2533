/*
 * Checks the exception classes of errors/Errors.h: the message table indexed by code, the system
 * error an exception carries, and which handler catches which class. Where a system code is
 * wanted, a test makes a VirtualWorld fail a CreateFileW call, which leaves the code in that
 * world, and then builds sAPI_UnknownError from an operation name and the world. That class
 * formats its text into a buffer inside the object, so copies and assignments are checked by
 * pointer as well as by text. The handler tests throw through nested try blocks and note in flags
 * which one took the exception.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <new>
#include <string>

#include "errors/Errors.h"
#include "sim/VirtualWorld.h"
#include "tests/support/Text.h"

namespace {

using test_support::Text;

// The position in this list is the error code, so the order matters as much as the wording: 8 is
// the checksum error, 21 the closed port.
TEST(ErrorMessageTable, HoldsTheTwentyFourTextsByCode) {
    const char16_t* const expected[] = {
        u"",
        u"Unknown or System Error",
        u"Critical Error",
        u"Runtime Error",
        u"Can't Get Memory",
        u"Buffer Overrun",
        u"Bad Write Parameter",
        u"Bad Read Parameter",
        u"Checksum Error",
        u"Data did not match expected values",
        u"Can't Set Model",
        u"Expected Metric, Imperial or Scientific",
        u"Can't Open Comm Port",
        u"Bad Command Echo",
        u"Error on Write",
        u"Error on Read",
        u"Invalid Sample Rate",
        u"The Interface Was Not Detected",
        u"Device Timed Out",
        u"Stack Underflow",
        u"Stack Overflow",
        u"Comm Port Not Open",
        u"No Comm Port Specified",
        u"Address Out of Range",
    };
    // A text added on one side alone stops the compile here, so the loop cannot run past the end
    // of the shorter list.
    static_assert(std::size(expected) == kErrorMessageCount);
    for (int code = 0; code < kErrorMessageCount; ++code) {
        ASSERT_NE(ErrorMessageTable[code], nullptr) << code;
        EXPECT_EQ(Text(ErrorMessageTable[code]), Text(expected[code])) << code;
    }
}

TEST(UnknownError, NamesTheOperationAndTheSystemErrorCode) {
    sim::VirtualWorld world;
    // The second argument picks which call fails, counted from 1: here the first CreateFileW of
    // this world.
    world.FailCall(sim::Call::CreateFileW, 1, platform::ERROR_ACCESS_DENIED);
    world.CreateFileW(u"COM9", 0, 0, nullptr, platform::OPEN_EXISTING, 0, nullptr);  // leaves error 5
    const sAPI_UnknownError error(u"SetDTR", world);
    EXPECT_EQ(Text(error.what()), u"SetDTR : 5");
    EXPECT_EQ(error.ErrorCode, 1);
    EXPECT_EQ(error.systemError, 5u);
    // The prefix is the operation name alone, 6 characters for SetDTR; the separator and the
    // number come after it.
    EXPECT_EQ(error.PrefixLength, 6);
    // Both sides are pointers: what() must lead into the object's own buffer, not merely to equal
    // text.
    EXPECT_EQ(error.what(), error.MessageBuffer);
}

// What the tool tells the user rests on it: the failed call's code travels in
// every error of the family that was given one, and in every copy.
TEST(ErrorFamily, CarriesTheSystemErrorItWasGivenOrNone) {
    EXPECT_EQ(sAPI_CommError(u"Comm Port Not Found", 12).systemError, 0u);
    EXPECT_EQ(sAPI_CommError(u"Comm Port Not Found", 12, 13).systemError, 13u);
    EXPECT_EQ(sAPI_CriticalError(u"Error Setting Comm Port", 2, 22).systemError, 22u);
    const sAPI_BaseError base(u"x", 3, 0xFFFFFFFFu);
    const sAPI_BaseError copy(base);
    EXPECT_EQ(copy.systemError, 0xFFFFFFFFu);
    sim::VirtualWorld world;
    world.FailCall(sim::Call::CreateFileW, 1, 1117);
    world.CreateFileW(u"COM9", 0, 0, nullptr, platform::OPEN_EXISTING, 0, nullptr);
    sAPI_UnknownError target(u"SetDTR", world);
    // No port call lies between the two constructions, so both errors pick up the same 1117 from
    // the world.
    target = sAPI_UnknownError(u"SetRTS", world);
    EXPECT_EQ(target.systemError, 1117u);
    EXPECT_EQ(sAPI_UnknownError(target).systemError, 1117u);
}

TEST(UnknownError, FormatsNegativeAndLargeCodesAsSignedDecimal) {
    struct Case {
        platform::DWORD code;
        std::u16string text;
    };
    // The code is an unsigned 32-bit value but is printed as a signed one, so 0xFFFFFFFF comes out
    // as -1 and 0x80000000 as the longest number the message has to hold.
    for (const Case& c : {Case{0, u"SetRTS : 0"}, Case{1117, u"SetRTS : 1117"}, Case{0xFFFFFFFFu, u"SetRTS : -1"},
                          Case{0x80000000u, u"SetRTS : -2147483648"}}) {
        // A new world for each case starts the call count again, so failing call 1 hits the
        // CreateFileW below.
        sim::VirtualWorld world;
        world.FailCall(sim::Call::CreateFileW, 1, c.code);
        world.CreateFileW(u"COM9", 0, 0, nullptr, platform::OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(Text(sAPI_UnknownError(u"SetRTS", world).what()), c.text) << c.code;
    }
}

TEST(UnknownError, ACopySpeaksFromItsOwnBufferAfterTheOriginalIsGone) {
    sim::VirtualWorld world;
    world.FailCall(sim::Call::CreateFileW, 1, 31);
    world.CreateFileW(u"COM9", 0, 0, nullptr, platform::OPEN_EXISTING, 0, nullptr);
    auto* original = new sAPI_UnknownError(u"SetDTR", world);
    const sAPI_UnknownError copy(*original);
    original->MessageBuffer[0] = u'X';  // scribble on the original, then free it
    delete original;
    // Had the copy kept a pointer into the original's buffer, it would read the X or freed memory
    // here.
    EXPECT_EQ(Text(copy.what()), u"SetDTR : 31");
    EXPECT_EQ(copy.what(), copy.MessageBuffer);
    EXPECT_EQ(copy.PrefixLength, 6);
    EXPECT_EQ(copy.ErrorCode, 1);
}

TEST(UnknownError, AnAssignedCopySpeaksFromItsOwnBuffer) {
    sim::VirtualWorld world;
    world.FailCall(sim::Call::CreateFileW, 1, 87);
    world.CreateFileW(u"COM9", 0, 0, nullptr, platform::OPEN_EXISTING, 0, nullptr);
    sAPI_UnknownError target(u"SetDTR", world);
    ASSERT_EQ(Text(target.what()), u"SetDTR : 87");
    {
        // Calls are counted over the whole life of the world, so the next CreateFileW is number 2.
        world.FailCall(sim::Call::CreateFileW, 2, 1117);
        world.CreateFileW(u"COM9", 0, 0, nullptr, platform::OPEN_EXISTING, 0, nullptr);
        // A name of another length than the target's, so the prefix length tells.
        const sAPI_UnknownError source(u"WaitCommEvent", world);
        // The source ends with this block, so target must hold the text itself from here on.
        target = source;
    }
    EXPECT_EQ(Text(target.what()), u"WaitCommEvent : 1117");
    EXPECT_EQ(target.what(), target.MessageBuffer);
    // 13 is the length of WaitCommEvent; a length left over from SetDTR would be 6.
    EXPECT_EQ(target.PrefixLength, 13);
    EXPECT_EQ(target.ErrorCode, 1);
}

TEST(UnknownError, AnOverlongNameStillLeavesATerminatedMessageInsideTheBuffer) {
    sim::VirtualWorld world;
    const std::u16string longName(300, u'n');
    // No call has failed in this world, so the number is 0 and the part after the name is four
    // characters long.
    const sAPI_UnknownError error(longName.c_str(), world);
    const std::u16string text = Text(error.what());
    // Strictly less, because the terminating null needs a place in the buffer too.
    EXPECT_LT(text.size(), static_cast<size_t>(sAPI_UnknownError::kMessageBufferSize));
    EXPECT_EQ(text.substr(text.size() - 4), u" : 0");
    // What is kept of the name is its start, and PrefixLength counts exactly that.
    ASSERT_GT(error.PrefixLength, 0);
    EXPECT_EQ(text.size(), static_cast<size_t>(error.PrefixLength) + 4);
    EXPECT_EQ(text.substr(0, static_cast<size_t>(error.PrefixLength)),
              longName.substr(0, static_cast<size_t>(error.PrefixLength)));
    EXPECT_EQ(error.what(), error.MessageBuffer);
}

TEST(ErrorFamily, ClassesCarryTheirMessageAndCode) {
    const sAPI_CommError comm(u"Listen: Bad Checksum ", 8);
    EXPECT_EQ(Text(comm.what()), u"Listen: Bad Checksum ");
    EXPECT_EQ(comm.ErrorCode, 8);
    const sAPI_BaseError copy = comm;
    // Compares the pointers: the base copy refers to the same text as the original, so that text
    // has to outlive both. Here it is a literal.
    EXPECT_EQ(copy.what(), comm.what());
    EXPECT_EQ(copy.ErrorCode, 8);
}

// Which handler catches which class: the frame exchange retries only
// sAPI_CommError, detection counts every w_std::runtime_error, and neither
// family catches the other's exceptions.
template <typename Thrown>
void ExpectCaughtOnlyByRuntimeError(Thrown thrown) {
    // The inner handler is tried first, so a comm error would set the flag and not reach the outer
    // one. An exception that is no w_std::runtime_error passes both and fails the test. Thrown is
    // deduced from the argument, so the throw keeps the full type instead of slicing it to a base.
    bool byComm = false;
    try {
        try {
            throw thrown;
        } catch (const sAPI_CommError&) {
            byComm = true;
        }
    } catch (const w_std::runtime_error& e) {
        EXPECT_EQ(Text(e.what()), Text(thrown.what()));
    }
    EXPECT_FALSE(byComm);
}

TEST(ErrorFamily, CommHandlerCatchesOnlyCommErrors) {
    ExpectCaughtOnlyByRuntimeError(sAPI_BaseError(u"Read: Address out of bounds", 7));
    ExpectCaughtOnlyByRuntimeError(sAPI_CriticalError(u"Error Setting Comm Port", 2));
    ExpectCaughtOnlyByRuntimeError(sAPI_User_Cancel(u"Canceled", 9999));
    ExpectCaughtOnlyByRuntimeError(sAPI_Device_Not_Present(u"Device Type2 Not Found", 17));
    sim::VirtualWorld world;
    ExpectCaughtOnlyByRuntimeError(sAPI_UnknownError(u"SetRTS", world));

    // The counterpart to the cases above, which would also pass if the inner handler caught
    // nothing at all.
    bool byComm = false;
    try {
        throw sAPI_CommError(u"Device Timed Out", 18);
    } catch (const sAPI_CommError&) {
        byComm = true;
    }
    EXPECT_TRUE(byComm);
}

TEST(ErrorFamily, IsApartFromTheStandardLibrarysExceptions) {
    bool ours = false;
    bool standard = false;
    try {
        try {
            throw std::bad_alloc();
        } catch (const w_std::exception&) {
            ours = true;
        }
    } catch (const std::exception&) {
        standard = true;
    }
    EXPECT_FALSE(ours);
    EXPECT_TRUE(standard);

    // The flag is still true from the first half and has to be cleared before the reverse
    // direction is tried.
    standard = false;
    try {
        try {
            // The outer handler has to take this one; otherwise the exception would leave the test
            // body and fail it.
            throw sAPI_CommError(u"Error on Write", 14);
        } catch (const std::exception&) {
            standard = true;
        }
    } catch (const w_std::exception&) {}
    EXPECT_FALSE(standard);
}

}  // namespace
