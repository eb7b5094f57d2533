// The half-duplex line: RTS polarity and pause per interface type.
#include <gtest/gtest.h>

#include <functional>

#include "LinkTestSupport.h"

namespace {

using namespace link_test;
using sim::Call;

// Checks how a link turns its half-duplex line: SetLineMode clears the port's error state, moves
// RTS the way the interface type requires, waits before transmitting and then records the mode.
// The tests open a link on a simulated port in a fresh VirtualWorld, act on it, and read back the
// calls, the sleeps and the line levels. Marks into the call sequence and the trace must be taken
// after MakeLink, because opening makes port calls of its own. Time is the world's simulated
// clock, so pauses can be compared to the exact millisecond.
constexpr const char16_t* kPort = u"COM7";

struct LineModeCase {
    Kind kind;
    std::uint8_t mode;
    // In order, as CallsSince returns them; modes 2 and 255 expect ClearCommError alone.
    std::vector<std::string> calls;  // after the opening
    std::int64_t pause;              // ms, 0 for none
    // Rows whose mode moves no line expect false, the level that opening left behind.
    bool rts;                        // RTS afterwards (it is low after opening)
};

class SetLineModeTest : public ::testing::TestWithParam<LineModeCase> {};

TEST_P(SetLineModeTest, ClearsTheErrorStateSwitchesRtsPausesAndRecordsTheMode) {
    const LineModeCase& c = GetParam();
    sim::VirtualWorld world;
    sim::PortState& port = world.AddPort(kPort);
    auto link = MakeLink(c.kind, kPort, world);
    // Two marks are needed because the trace also holds sleeps and line changes, so an index into
    // it does not fit CallSequence.
    const std::size_t calls = world.CallSequence().size();
    const std::size_t trace = world.Trace().size();
    const sim::Time before = world.Now();

    link->SetLineMode(c.mode);

    EXPECT_EQ(CallsSince(world, calls), c.calls);
    // A case without a pause expects no sleep entry at all, not an entry of 0 ms.
    EXPECT_EQ(SleepsSince(world, trace),
              c.pause == 0 ? std::vector<std::int64_t>{} : std::vector<std::int64_t>{c.pause});
    EXPECT_EQ(world.Now() - before, std::chrono::milliseconds(c.pause));
    EXPECT_EQ(port.lines.rts, c.rts);
    // Opening raised DTR, and turning the line must leave it up.
    EXPECT_TRUE(port.lines.dtr);
    // The mode is recorded even for 2 and 255, which move no line.
    EXPECT_EQ(link->LineMode, c.mode);
}

INSTANTIATE_TEST_SUITE_P(ClassesAndModes, SetLineModeTest,
                         ::testing::Values(
                             // D-type: RTS high receives, RTS low transmits after 16 ms.
                             LineModeCase{Kind::D, 0, {"ClearCommError", "EscapeCommFunction(SETRTS)"}, 0, true},
                             LineModeCase{Kind::D, 1, {"ClearCommError", "EscapeCommFunction(CLRRTS)"}, 16, false},
                             LineModeCase{Kind::D, 2, {"ClearCommError"}, 0, false},
                             LineModeCase{Kind::D, 255, {"ClearCommError"}, 0, false},
                             // C2/V2-type: the other polarity, 15 ms.
                             LineModeCase{Kind::C2V2, 0, {"ClearCommError", "EscapeCommFunction(CLRRTS)"}, 0, false},
                             LineModeCase{Kind::C2V2, 1, {"ClearCommError", "EscapeCommFunction(SETRTS)"}, 15, true},
                             LineModeCase{Kind::C2V2, 2, {"ClearCommError"}, 0, false}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // KindName with its hyphen and slash cannot be used here.
                             // std::to_string promotes the byte to int, which gives names such as
                             // D_mode255.
                             return std::string(info.param.kind == Kind::D ? "D" : "C2V2") + "_mode" +
                                    std::to_string(info.param.mode);
                         });

class LineModeTest : public ::testing::TestWithParam<Kind> {};

TEST_P(LineModeTest, StartsAtNeitherMode) {
    sim::VirtualWorld world;
    world.AddPort(kPort);
    auto link = MakeLink(GetParam(), kPort, world);
    // Neither mode, so the first Listen turns the line (WireTest shows that it does).
    EXPECT_EQ(link->LineMode, link_settings::kNoMode);
}

TEST_P(LineModeTest, EverySwitchToTransmitSwitchesAndPausesAgain) {
    sim::VirtualWorld world;
    world.AddPort(kPort);
    auto link = MakeLink(GetParam(), kPort, world);
    const std::size_t calls = world.CallSequence().size();
    const std::size_t trace = world.Trace().size();
    link->SetLineMode(1);
    // Mode 1 is already recorded by now, yet the whole sequence must run again: an unchanged mode
    // is no reason to skip the switch or its pause.
    link->SetLineMode(1);
    const std::string raise = GetParam() == Kind::D ? "EscapeCommFunction(CLRRTS)" : "EscapeCommFunction(SETRTS)";
    EXPECT_EQ(CallsSince(world, calls), (std::vector<std::string>{"ClearCommError", raise, "ClearCommError", raise}));
    const std::int64_t pause = GetParam() == Kind::D ? 16 : 15;
    EXPECT_EQ(SleepsSince(world, trace), (std::vector<std::int64_t>{pause, pause}));
    // The absolute clock can be compared because opening does not advance it from zero: two
    // switches give 32 ms for D and 30 ms for C2V2.
    EXPECT_EQ(world.Now(), std::chrono::milliseconds(2 * pause));
}

TEST_P(LineModeTest, AFailedSwitchThrowsTheSystemErrorKeepsTheModeAndDoesNotPause) {
    // Both directions get a fresh world, so the count of EscapeCommFunction uses starts again for
    // each.
    for (std::uint8_t mode : {std::uint8_t{0}, std::uint8_t{1}}) {
        SCOPED_TRACE(int{mode});
        sim::VirtualWorld world;
        sim::PortState& port = world.AddPort(kPort);
        auto link = MakeLink(GetParam(), kPort, world);
        // Mode 2 differs from both modes tried below, so a mode recorded despite the failure would
        // show. It also makes no EscapeCommFunction call, which keeps the count used by FailCall
        // right.
        link->SetLineMode(2);
        // SetDTR was the first EscapeCommFunction; the switch is the second.
        world.FailCall(Call::EscapeCommFunction, 2, platform::ERROR_ACCESS_DENIED);
        const std::size_t calls = world.CallSequence().size();
        const std::size_t trace = world.Trace().size();
        const sim::Time before = world.Now();
        // A copy, since port refers to the live state that a switch would change.
        const sim::LineState lines = port.lines;

        try {
            link->SetLineMode(mode);
            ADD_FAILURE() << "no exception";
        } catch (const sAPI_UnknownError& e) {
            EXPECT_EQ(e.ErrorCode, 1);
            EXPECT_EQ(Text(e.what()), u"SetRTS : 5");
        }
        EXPECT_EQ(link->LineMode, 2);
        // The error state is cleared before the switch is tried.
        const bool rtsHigh = (mode == 1) == (GetParam() == Kind::C2V2);
        // For D, mode 0 makes rtsHigh false == false, hence true and SETRTS; for C2V2, mode 0
        // makes it false == true, hence CLRRTS.
        EXPECT_EQ(CallsSince(world, calls),
                  (std::vector<std::string>{"ClearCommError",
                                            rtsHigh ? "EscapeCommFunction(SETRTS)" : "EscapeCommFunction(CLRRTS)"}));
        EXPECT_TRUE(SleepsSince(world, trace).empty());
        EXPECT_EQ(world.Now(), before);
        EXPECT_EQ(port.lines, lines);
    }
}

TEST_P(LineModeTest, SetRtsAndSetDtrReportFailureWithTheirOwnNames) {
    sim::VirtualWorld world;
    world.AddPort(kPort);
    auto link = MakeLink(GetParam(), kPort, world);
    // The last argument makes three uses in a row fail, the second to the fourth, one for each
    // call below.
    world.FailCall(Call::EscapeCommFunction, 2, platform::ERROR_GEN_FAILURE, 3);
    const auto message = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const sAPI_UnknownError& e) {
            return Text(e.what());
        }
        // A distinct text, so that a missing exception appears as an ordinary mismatch in the
        // comparisons below.
        return std::u16string(u"(nothing thrown)");
    };
    EXPECT_EQ(message([&] { link->SetRTS(true); }), u"SetRTS : 31");
    EXPECT_EQ(message([&] { link->SetRTS(false); }), u"SetRTS : 31");
    EXPECT_EQ(message([&] { link->SetDTR(); }), u"SetDTR : 31");
    const auto calls = world.CallSequence();
    // The last three entries show that each request reached the port although the one before it
    // had failed.
    EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
              (std::vector<std::string>{"EscapeCommFunction(SETRTS)", "EscapeCommFunction(CLRRTS)",
                                        "EscapeCommFunction(SETDTR)"}));
}

INSTANTIATE_TEST_SUITE_P(BothTypes, LineModeTest, ::testing::Values(Kind::D, Kind::C2V2),
                         [](const auto& info) { return info.param == Kind::D ? "D" : "C2V2"; });

}  // namespace
