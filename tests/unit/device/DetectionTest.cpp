/*
 * Runs Connect and Identify of the D-type and C2/V2-type devices against simulated computers and
 * scripted peers, and checks the virtual time they take, their requests, progress values,
 * callbacks and exceptions. The callbacks take no context, so they report into globals of this
 * file; the fixture resets the records and switches before each test, and loops over cases clear
 * what they compare. Expected times are sums of the same few parts: an answered exchange, an
 * exchange given up after its tries, and the fixed pauses between them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DeviceTestSupport.h"
#include "sim/ScriptedPeer.h"
#include "tests/support/Text.h"

namespace {

using namespace device_test;
using sim::ScriptedPeer;

using test_support::Text;

// The callbacks are plain functions: they report here.
std::vector<std::int32_t> gProgress;
std::vector<std::string> gEvents;
int gThrowOnProgressCall = 0;  // 0: never
std::uint8_t* gCancelOnFifty = nullptr;

void RecordProgress(std::int32_t percent) {
    gProgress.push_back(percent);
    // The call is recorded before the count is compared, so 3 throws from the third call with its
    // value already in the log. An int lies outside the tool's own exception types.
    if (gThrowOnProgressCall != 0 && static_cast<int>(gProgress.size()) == gThrowOnProgressCall) throw 42;
    if (gCancelOnFifty != nullptr && percent == 50) *gCancelOnFifty = 1;
}
void RecordMessage(const char16_t* text) {
    const std::u16string t = Text(text);
    gEvents.push_back("message:" + std::string(t.begin(), t.end()));
}
void RecordConnect(std::int32_t value) { gEvents.push_back("connect:" + std::to_string(value)); }
// The same type a failed exchange throws, so a Connect that called OnMessage inside its retried
// part would swallow it and try again.
void ThrowingMessage(const char16_t*) { throw sAPI_CommError(u"from the callback", 14); }

// Progress calls in one log with the other callbacks, with the tracker as the
// callback sees it.
const TSmartProgress* gTracker = nullptr;
void LogProgress(std::int32_t percent) {
    gEvents.push_back("progress:" + std::to_string(percent) + " max:" + std::to_string(gTracker->Maximum) +
                      " pos:" + std::to_string(gTracker->Position) + " percent:" + std::to_string(gTracker->Percent));
}

class Detection : public ::testing::Test {
protected:
    // A new fixture is built for each test, but the globals outlive it: a leftover gCancelOnFifty
    // would point into the destroyed fixture of an earlier test.
    Detection() {
        gProgress.clear();
        gEvents.clear();
        gThrowOnProgressCall = 0;
        gCancelOnFifty = nullptr;
    }

    // The device gets the address of cancel_, not its value, so a test can set the flag after
    // opening or even while Connect runs.
    template <class Device>
    std::unique_ptr<Device> Open(sim::VirtualWorld& world) {
        auto device = std::make_unique<Device>(kPort.c_str(), &cancel_, world);
        device->progress.OnProgress = &RecordProgress;
        device->OnMessage = &RecordMessage;
        device->OnConnect = &RecordConnect;
        return device;
    }

    std::uint8_t cancel_ = 0;
};

const std::vector<std::string> kConnected{"message:Comm Opened Successfully!", "connect:1"};

// One successful identification: identify exchange, 100 ms, the read's 500 ms
// and the identity block read.
Time IdentifiedD() { return AnsweredD(3, 8) + 100ms + 500ms + AnsweredD(6, 47); }
// The arguments are the request's length without its checksum and the reply's whole length: 3 and
// 8 to identify, 6 and 47 for the block, whose reply is 6 leading bytes, 40 of data and a
// checksum.
Time IdentifiedC2V2() { return AnsweredC2V2(3, 8) + 100ms + 500ms + AnsweredC2V2(6, 47); }
// A failed identify exchange and the pauses after it: on the D-type device
// 500 ms in Identify and 500 ms in Connect, on the C2/V2-type one only the latter.
Time FailedD() { return GivenUp(UnansweredD(3)) + 500ms + 500ms; }
Time FailedC2V2() { return GivenUp(UnansweredC2V2(3)) + 500ms; }

// One Connect(4) and what it must cost. silentIdentifications counts requests, not attempts: each
// exchange is tried 4 times, so 8 silent ones use up two attempts, and the third adds an identify
// and a block read, 10 requests in all.
struct Course {
    const char* name;
    bool typeD;
    sim::Computer computer;
    int silentIdentifications;
    std::vector<std::int32_t> progress;
    bool connects;
    Time duration;
    int requests;
};

// Progress starts at 0, jumps to the full 4 attempts and loses one per failure: 100, 75, 50, 25,
// 0. On success the identity read adds its 40 bytes to the position, which puts the percentage
// back at its cap of 100, and the tracker is then cleared to 0.
TEST_F(Detection, ProgressTimeAndCallbacksOfEachCourse) {
    const Course courses[] = {
        {"D9 at once", true, sim::Computer::D9, 0, {0, 100, 100, 0}, true, IdentifiedD(), 2},
        {"D6 at the third attempt",
         true,
         sim::Computer::D6,
         8,
         {0, 100, 75, 50, 100, 0},
         true,
         FailedD() * 2 + IdentifiedD(),
         10},
        {"nothing on D-type", true, sim::Computer::None, 0, {0, 100, 75, 50, 25, 0}, false, FailedD() * 4, 16},
        {"Vyper2 at once", false, sim::Computer::Vyper2, 0, {0, 100, 100, 0}, true, IdentifiedC2V2(), 2},
        {"Cobra2 at the third attempt",
         false,
         sim::Computer::Cobra2,
         8,
         {0, 100, 75, 50, 100, 0},
         true,
         FailedC2V2() * 2 + IdentifiedC2V2(),
         10},
        {"nothing on C2/V2-type", false, sim::Computer::None, 0, {0, 100, 75, 50, 25, 0}, false, FailedC2V2() * 4, 16},
    };
    for (const Course& c : courses) {
        SCOPED_TRACE(c.name);
        gProgress.clear();
        gEvents.clear();
        sim::Faults faults;
        faults.silentIdentifications = c.silentIdentifications;
        Bench bench(c.typeD ? sim::InterfaceType::D : sim::InterfaceType::C2V2, c.computer, faults);
        // Declared after the bench, so that it is destroyed first, while the world it was opened
        // on still exists.
        std::unique_ptr<sAPI_Device> device;
        if (c.typeD) {
            device = Open<sAPI_Device_TypeD_Control>(bench.world);
        } else {
            device = Open<sAPI_Device_TypeC2V2_Control>(bench.world);
        }
        const Time start = bench.world.Now();
        if (c.connects) {
            device->Connect(4);
            EXPECT_EQ(gEvents, kConnected);
            EXPECT_EQ(device->progress.Percent, 0);
        } else {
            try {
                device->Connect(4);
                ADD_FAILURE() << "connected";
            } catch (const sAPI_Device_Not_Present& e) {
                EXPECT_EQ(Text(e.what()), c.typeD ? u"Device Type2 Not Found" : u"Device Type3 Not Found");
                EXPECT_EQ(e.ErrorCode, 17);
            }
            EXPECT_TRUE(gEvents.empty());
            EXPECT_EQ(device->progress.Position, 0);
            EXPECT_TRUE(bench.world.Port(kPort).open);  // failed detection leaves the device usable
        }
        EXPECT_EQ(gProgress, c.progress);
        EXPECT_EQ(device->progress.Maximum, 4);
        EXPECT_EQ(bench.world.Now() - start, c.duration);
        EXPECT_EQ(static_cast<int>(bench.requests.size()), c.requests);
    }
}

// Each Connect starts the tracker over, whatever its owner left in it, before
// the first callback; the success steps come in their order.
TEST_F(Detection, TheTrackerIsSetUpFirstAndTheSuccessStepsComeInOrder) {
    struct Case {
        const char* name;
        bool typeD;
        sim::Computer computer;
        std::vector<std::string> log;
        Time duration;
    };
    // Position falls from 4 by one with each failed attempt, and the percentage follows it: 3 of 4
    // is 75. The last failure reaches 0 by itself, so there is no separate clearing call.
    const std::vector<std::string> failures{
        "progress:0 max:4 pos:0 percent:0",   "progress:100 max:4 pos:4 percent:100",
        "progress:75 max:4 pos:3 percent:75", "progress:50 max:4 pos:2 percent:50",
        "progress:25 max:4 pos:1 percent:25", "progress:0 max:4 pos:0 percent:0",
    };
    // 44 of 4 is expected as 100, not 1100: the percentage is capped while the position is not.
    // The message comes before the tracker is cleared, OnConnect after it.
    const std::vector<std::string> success{
        "progress:0 max:4 pos:0 percent:0",      "progress:100 max:4 pos:4 percent:100",
        "progress:100 max:4 pos:44 percent:100",  // the identity read's 40 bytes
        "message:Comm Opened Successfully!",     "progress:0 max:4 pos:0 percent:0",     "connect:1",
    };
    const Case cases[] = {
        {"D9", true, sim::Computer::D9, success, IdentifiedD()},
        {"Vyper2", false, sim::Computer::Vyper2, success, IdentifiedC2V2()},
        {"nothing on D-type", true, sim::Computer::None, failures, FailedD() * 4},
        {"nothing on C2/V2-type", false, sim::Computer::None, failures, FailedC2V2() * 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gEvents.clear();
        Bench bench(c.typeD ? sim::InterfaceType::D : sim::InterfaceType::C2V2, c.computer);
        std::unique_ptr<sAPI_Device> device;
        if (c.typeD) {
            device = Open<sAPI_Device_TypeD_Control>(bench.world);
        } else {
            device = Open<sAPI_Device_TypeC2V2_Control>(bench.world);
        }
        device->progress.Maximum = 10;
        device->progress.Position = 40;
        device->progress.Percent = 77;
        device->progress.OnProgress = &LogProgress;
        gTracker = &device->progress;
        if (c.computer != sim::Computer::None) {
            device->Connect(4);
        } else {
            EXPECT_THROW(device->Connect(4), sAPI_Device_Not_Present);
        }
        gTracker = nullptr;
        EXPECT_EQ(gEvents, c.log);
        // Compared without a start time: each case has a new world whose clock begins at 0, and
        // opening a port takes no virtual time.
        EXPECT_EQ(bench.world.Now(), c.duration);
    }
}

// The tracker's two opening updates are made even when no attempt follows. Connect then reports
// the device as missing at once: nothing is written and no pause is taken.
TEST_F(Detection, NoAttemptsMeansNoExchange) {
    struct Case {
        std::int32_t attempts;
        std::vector<std::int32_t> progress;
    };
    for (const Case& c : {Case{0, {0, 0}}, Case{-1, {0, 100}}}) {
        gProgress.clear();
        Bench bench(sim::Computer::D9);
        auto device = Open<sAPI_Device_TypeD_Control>(bench.world);
        EXPECT_THROW(device->Connect(c.attempts), sAPI_Device_Not_Present);
        EXPECT_EQ(gProgress, c.progress) << c.attempts;
        EXPECT_EQ(bench.world.Uses(sim::Call::WriteFile), 0);
        EXPECT_EQ(bench.world.Now(), Time{0});
    }
}

// A flag of 1 stops at the first failed attempt, without Connect's pause;
// any other value does not cancel.
TEST_F(Detection, TheCancelFlag) {
    struct Case {
        const char* name;
        bool typeD;
        sim::Computer computer;
        std::uint8_t flag;
        bool cancels;
        Time duration;
        int requests;
    };
    // An attempt that is cancelled costs its 4 tries, and on the D-type also the 500 ms pause
    // inside Identify, which comes before the flag is looked at. The third case has the flag set
    // from the start and still connects, because only a failure leads to the check.
    const Case cases[] = {
        {"D-type, 1, fails", true, sim::Computer::None, 1, true, GivenUp(UnansweredD(3)) + 500ms, 4},
        {"C2/V2-type, 1, fails", false, sim::Computer::None, 1, true, GivenUp(UnansweredC2V2(3)), 4},
        {"D-type, 1, answers", true, sim::Computer::D9, 1, false, IdentifiedD(), 2},
        {"D-type, 2, fails", true, sim::Computer::None, 2, false, FailedD() * 4, 16},
        {"C2/V2-type, 255, fails", false, sim::Computer::None, 255, false, FailedC2V2() * 4, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gProgress.clear();
        Bench bench(c.typeD ? sim::InterfaceType::D : sim::InterfaceType::C2V2, c.computer);
        std::unique_ptr<sAPI_Device> device;
        if (c.typeD) {
            device = Open<sAPI_Device_TypeD_Control>(bench.world);
        } else {
            device = Open<sAPI_Device_TypeC2V2_Control>(bench.world);
        }
        cancel_ = c.flag;
        if (c.cancels) {
            try {
                device->Connect(4);
                ADD_FAILURE() << "not cancelled";
            } catch (const sAPI_User_Cancel& e) {
                EXPECT_EQ(Text(e.what()), u"Canceled");
                EXPECT_EQ(e.ErrorCode, 9999);
            }
            EXPECT_EQ(gProgress, (std::vector<std::int32_t>{0, 100, 75}));
        } else if (c.computer != sim::Computer::None) {
            EXPECT_NO_THROW(device->Connect(4));
        } else {
            EXPECT_THROW(device->Connect(4), sAPI_Device_Not_Present);
        }
        EXPECT_EQ(bench.world.Now(), c.duration);
        EXPECT_EQ(static_cast<int>(bench.requests.size()), c.requests);
        EXPECT_EQ(cancel_, c.flag);  // the device only reads it
    }
}

// A device created without a flag is never cancelled.
TEST_F(Detection, WithoutAFlagNothingCancels) {
    for (bool typeD : {true, false}) {
        SCOPED_TRACE(typeD ? "D-type" : "C2/V2-type");
        Bench bench(typeD ? sim::InterfaceType::D : sim::InterfaceType::C2V2, sim::Computer::None);
        std::unique_ptr<sAPI_Device> device;
        if (typeD) {
            device = std::make_unique<sAPI_Device_TypeD_Control>(kPort.c_str(), nullptr, bench.world);
        } else {
            device = std::make_unique<sAPI_Device_TypeC2V2_Control>(kPort.c_str(), nullptr, bench.world);
        }
        EXPECT_EQ(device->CancelFlag, nullptr);
        EXPECT_THROW(device->Connect(4), sAPI_Device_Not_Present);
        EXPECT_EQ(bench.world.Now(), typeD ? FailedD() * 4 : FailedC2V2() * 4);
        EXPECT_EQ(bench.requests.size(), 16u);
    }
}

TEST_F(Detection, TheFlagIsReadAnewAfterEachFailedAttempt) {
    Bench bench(sim::Computer::None);
    auto device = Open<sAPI_Device_TypeD_Control>(bench.world);
    gCancelOnFifty = &cancel_;  // set by the second failed attempt's update
    EXPECT_THROW(device->Connect(4), sAPI_User_Cancel);
    EXPECT_EQ(gProgress, (std::vector<std::int32_t>{0, 100, 75, 50}));
    // The first attempt costs both pauses, the second only the one in Identify, since the cancel
    // comes before Connect's own.
    EXPECT_EQ(bench.world.Now(), FailedD() + GivenUp(UnansweredD(3)) + 500ms);
}

TEST_F(Detection, ExceptionsOutsideTheFamilyAndFromTheSuccessStepsAreNotRetried) {
    {
        Bench bench(sim::Computer::D9);
        auto device = Open<sAPI_Device_TypeD_Control>(bench.world);
        gThrowOnProgressCall = 3;  // the identity read's update
        EXPECT_THROW(device->Connect(4), int);
        EXPECT_EQ(bench.requests.size(), 2u);
    }
    {
        // gThrowOnProgressCall is still 3 here, but gProgress keeps the three values of the first
        // half, so the calls now count from 4 and none of them throws.
        Bench bench(sim::Computer::Vyper2);
        auto device = Open<sAPI_Device_TypeC2V2_Control>(bench.world);
        device->OnMessage = &ThrowingMessage;
        EXPECT_THROW(device->Connect(4), sAPI_CommError);
        EXPECT_EQ(bench.requests.size(), 2u);
        EXPECT_EQ(bench.world.Now(), IdentifiedC2V2());
    }
}

// An identify reply and an identity block of our own choosing.
ScriptedPeer::Bytes IdentifyReply() { return ScriptedPeer::WithChecksum({0x0F, 0x00, 0x04, 0x11, 0x22, 0x33, 0x44}); }
// The first eight data bytes count up from the argument; the other 32 run from 0xC8 to 0xE7, so a
// word taken from beyond the first eight would stand out. 0x28 in the head is the 40 data bytes.
ScriptedPeer::Bytes BlockReply(std::uint8_t first) {
    ScriptedPeer::Bytes reply{0x05, 0x00, 0x03, 0x01, 0x90, 0x28};
    for (int i = 0; i < 40; ++i) reply.push_back(static_cast<std::uint8_t>(i < 8 ? first + i : 0xC0 + i));
    return ScriptedPeer::WithChecksum(reply);
}

template <class Device>
void ExpectIdentityFromReplies() {
    constexpr bool kTypeD = std::is_same_v<Device, sAPI_Device_TypeD_Control>;
    sim::VirtualWorld world;
    world.AddPort(kPort);
    ScriptedPeer peer;
    // Only the D-type peer echoes. Each answer goes by the request's whole length, 4 for identify
    // and 7 for the block read, checksum included.
    peer.Echo(kTypeD).Answer(4, IdentifyReply(), 5ms).Answer(7, BlockReply(0x01), 5ms);
    world.Attach(kPort, peer);
    std::uint8_t cancel = 0;
    Device device(kPort.c_str(), &cancel, world);
    device.Connect(4);
    const sAPI_IdentityRecord& id = device.IdentityRecord;
    EXPECT_EQ(id.IdentityByte1, 0x11);
    EXPECT_EQ(id.IdentityByte2, 0x22);
    EXPECT_EQ(id.IdentityByte3, 0x33);
    EXPECT_EQ(id.IdentityByte4, 0x44);
    // Words are stored low byte first. The block starts 01 to 08, so word 1 is bytes 07 08, read
    // as 0x0807, and words 2, 5 and 3 take the pairs 01 02, 03 04 and 05 06. Word 4 is read from
    // the same two bytes as word 1.
    EXPECT_EQ(id.IdentityWord1, 0x0807);
    EXPECT_EQ(id.IdentityWord2, 0x0201);
    EXPECT_EQ(id.IdentityWord3, 0x0605);
    EXPECT_EQ(id.IdentityWord4, 0x0807);
    EXPECT_EQ(id.IdentityWord5, 0x0403);
}

TEST_F(Detection, IdentityFieldsComeFromTheReplyAndTheBlock) {
    ExpectIdentityFromReplies<sAPI_Device_TypeD_Control>();
    ExpectIdentityFromReplies<sAPI_Device_TypeC2V2_Control>();
}

// A good identify exchange followed by a failed block read keeps the new bytes
// and the old words, with no extra pause; a failed identify exchange clears the
// bytes and keeps the words.
TEST_F(Detection, WhatAFailedIdentificationLeavesBehind) {
    sim::VirtualWorld world;
    world.AddPort(kPort);
    ScriptedPeer peer;
    // Scripted for three Identify calls: one that succeeds, one whose block read is ignored on all
    // 4 tries, and one whose identify request is. Identify alone does not repeat an attempt, so
    // the replies are used up in this order.
    peer.Echo()
        .Answer(4, ScriptedPeer::WithChecksum({0x0F, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04}), 5ms)
        .Answer(7, BlockReply(0x31), 5ms)
        .Answer(4, IdentifyReply(), 5ms)
        .Ignore(7)
        .Ignore(7)
        .Ignore(7)
        .Ignore(7)
        .Ignore(4)
        .Ignore(4)
        .Ignore(4)
        .Ignore(4);
    world.Attach(kPort, peer);
    sAPI_Device_TypeD_Control device(kPort.c_str(), &cancel_, world);
    const sAPI_IdentityRecord& id = device.IdentityRecord;

    device.Identify();
    EXPECT_EQ(id.IdentityByte1, 0x01);
    EXPECT_EQ(id.IdentityWord2, 0x3231);

    Time start = world.Now();
    EXPECT_THROW(device.Identify(), sAPI_CommError);
    EXPECT_EQ(world.Now() - start, AnsweredD(3, 8) + 100ms + 500ms + GivenUp(UnansweredD(6)));
    EXPECT_EQ(id.IdentityByte1, 0x11);
    EXPECT_EQ(id.IdentityByte4, 0x44);
    // Still the first call's word, from block bytes 31 32: the failed read left the words alone,
    // while the new identify bytes were already in place.
    EXPECT_EQ(id.IdentityWord2, 0x3231);
    EXPECT_EQ(id.IdentityWord1, 0x3837);

    start = world.Now();
    EXPECT_THROW(device.Identify(), sAPI_CommError);
    EXPECT_EQ(world.Now() - start, GivenUp(UnansweredD(3)) + 500ms);
    EXPECT_EQ(id.IdentityByte1 | id.IdentityByte2 | id.IdentityByte3 | id.IdentityByte4, 0);
    EXPECT_EQ(id.IdentityWord2, 0x3231);
    EXPECT_EQ(id.IdentityWord5, 0x3433);
}

}  // namespace
