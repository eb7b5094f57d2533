/*
 * Checks a scripted peer on the far side of a serial line: it takes host bytes one at a time and
 * sends back bytes stamped with their times. The table cases run without a world: Written gives
 * the host bytes arrival times, Drive feeds them in and collects what the peer sends, and Of
 * flattens that for comparison with the expected timeline. A stamp marks the moment a byte is
 * complete, so one that starts at t carries t plus one byte time. The last test puts the peer
 * behind a virtual COM port, where blocking reads move the clock.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sim/ScriptedPeer.h"
#include "sim/VirtualWorld.h"
#include "tests/support/Wire.h"

namespace {

using namespace std::chrono_literals;
using sim::ScriptedPeer;
using sim::Time;
using sim::TimedByte;
using Bytes = std::vector<std::uint8_t>;
using Timeline = std::vector<std::pair<std::int64_t, int>>;  // (us, byte)

using test_support::kBt;

Timeline Of(const std::vector<TimedByte>& bytes) {
    Timeline out;
    for (const auto& b : bytes) out.emplace_back(b.at.count(), b.value);
    return out;
}

// Drives a peer as the world does: before each host byte, and at each moment
// the peer names as its next event, it is advanced; what it sends must be due
// exactly at the moment it named.
std::vector<TimedByte> Drive(ScriptedPeer& peer, const std::vector<TimedByte>& host, Time end) {
    std::vector<TimedByte> out;
    // Handles events due at exactly t as well, so whatever the peer owes at that moment goes out
    // before the host byte arriving at t is handed over.
    auto runUntil = [&](Time t) {
        while (auto next = peer.NextEvent()) {
            if (*next > t) break;
            const std::size_t before = out.size();
            peer.AdvanceTo(*next, out);
            EXPECT_GT(out.size(), before) << "an event that sends nothing at " << next->count();
            for (std::size_t i = before; i < out.size(); ++i) EXPECT_EQ(out[i].at, *next);
        }
        // Brings the peer's clock up to t even when no event was due.
        peer.AdvanceTo(t, out);
    };
    for (const TimedByte& b : host) {
        runUntil(b.at);
        peer.ByteFromHost(b.at, b.value);
    }
    runUntil(end);
    return out;
}

// Host bytes as a 9600-baud write starting at t0 sends them.
std::vector<TimedByte> Written(Time t0, const Bytes& bytes) {
    std::vector<TimedByte> out;
    // The factor is i + 1 because a byte counts as arrived once it is fully in: two bytes written
    // at 0 arrive at kBt and 2 * kBt.
    for (std::size_t i = 0; i < bytes.size(); ++i) out.push_back({t0 + kBt * static_cast<int>(i + 1), bytes[i]});
    return out;
}

std::int64_t Us(Time t) { return t.count(); }

// The baud rate sets the peer's own pace only; the host bytes carry fixed times. It stands last so
// that cases at 9600 can leave it out.
struct PeerCase {
    const char* name;
    std::function<void(ScriptedPeer&)> script;
    std::vector<TimedByte> host;
    Timeline expected;
    std::uint32_t baud = 9600;
};

// GoogleTest finds this overload by the argument's type and prints the case's name in place of a
// raw dump of the struct.
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class ScriptedPeerScripts : public ::testing::TestWithParam<PeerCase> {};

TEST_P(ScriptedPeerScripts, SendWhatTheScriptSaysWhenItSaysIt) {
    const PeerCase& c = GetParam();
    ScriptedPeer peer(c.baud);
    c.script(peer);
    EXPECT_EQ(Of(Drive(peer, c.host, 10s)), c.expected);
    // Drive stops at 10 s, so an empty queue here shows that nothing was left scheduled beyond
    // that.
    EXPECT_EQ(peer.PendingBytes(), 0u);
}

const Time kT4 = 4 * kBt;  // the 4th byte of a write at 0 arrives then

// Some times worked out. FramesAreCountedInTurn: byte 1 is answered at 2 * kBt, bytes 2 and 3 are
// swallowed, byte 4 is answered at 5 * kBt, and byte 5 finds the script used up.
// AnswersDoNotOverlap: the second frame is in at 2 * kBt, but the first answer holds the line
// until 4 * kBt, so the second arrives at 5 * kBt. EmptyAnswerIsNoAnswer: the empty answer still
// uses up one host byte. PacedAtItsOwnBaud: ten bits at 19200 baud take 521 us, rounded.
INSTANTIATE_TEST_SUITE_P(
    ScriptedPeer, ScriptedPeerScripts,
    ::testing::Values(
        PeerCase{"SilentWithoutScript", [](ScriptedPeer&) {}, Written(0ms, {1, 2, 3}), {}},
        PeerCase{"EchoIsALoopback",
                 [](ScriptedPeer& p) { p.Echo(); },
                 Written(0ms, {1, 2}),
                 {{Us(kBt), 1}, {Us(2 * kBt), 2}}},
        PeerCase{"EchoWithDelay",
                 [](ScriptedPeer& p) { p.Echo(true, 300us); },
                 Written(0ms, {1, 2}),
                 {{Us(kBt + 300us), 1}, {Us(2 * kBt + 300us), 2}}},
        PeerCase{"EchoOff", [](ScriptedPeer& p) { p.Echo().Echo(false); }, Written(0ms, {1}), {}},
        PeerCase{"AnswerStartsAfterTheFrame",
                 [](ScriptedPeer& p) {
                     p.Answer(4, {7, 8});
                 },
                 Written(0ms, {1, 2, 3, 4}),
                 {{Us(kT4 + kBt), 7}, {Us(kT4 + 2 * kBt), 8}}},
        PeerCase{"AnswerWithTurnaround",
                 [](ScriptedPeer& p) {
                     // The turnaround runs from the last request byte to the start of the answer,
                     // so the first answer byte is complete one byte time after it ends.
                     p.Answer(4, {7, 8}, 5ms);
                 },
                 Written(0ms, {1, 2, 3, 4}),
                 {{Us(kT4 + 5ms + kBt), 7}, {Us(kT4 + 5ms + 2 * kBt), 8}}},
        PeerCase{"EchoThenAnswer",
                 [](ScriptedPeer& p) { p.Echo().Answer(2, {9}); },
                 Written(0ms, {1, 2}),
                 {{Us(kBt), 1}, {Us(2 * kBt), 2}, {Us(3 * kBt), 9}}},
        PeerCase{"FramesAreCountedInTurn",
                 [](ScriptedPeer& p) { p.Answer(1, {0xA1}).Ignore(2).Answer(1, {0xA2}); },
                 Written(0ms, {1, 2, 3, 4, 5}),
                 {{Us(2 * kBt), 0xA1}, {Us(5 * kBt), 0xA2}}},
        PeerCase{"AnswersDoNotOverlap",
                 [](ScriptedPeer& p) { p.Answer(1, {1, 2, 3}).Answer(1, {4}); },
                 Written(0ms, {0, 0}),
                 {{Us(2 * kBt), 1}, {Us(3 * kBt), 2}, {Us(4 * kBt), 3}, {Us(5 * kBt), 4}}},
        PeerCase{"EmptyAnswerIsNoAnswer",
                 [](ScriptedPeer& p) { p.Answer(1, {}).Answer(1, {5}); },
                 Written(0ms, {0, 0}),
                 {{Us(3 * kBt), 5}}},
        PeerCase{"NothingAfterTheScript",
                 [](ScriptedPeer& p) { p.Answer(1, {5}); },
                 Written(0ms, {0, 0, 0}),
                 {{Us(2 * kBt), 5}}},
        PeerCase{
            "SendAtIsUnasked",
            [](ScriptedPeer& p) {
                // 10 ms is when sending starts, not when the first byte arrives.
                p.SendAt(10ms, {1, 2});
            },
            {},
            {{Us(Time{10ms} + kBt), 1}, {Us(Time{10ms} + 2 * kBt), 2}}},
        PeerCase{"SendAtAndEchoInterleaveByTime",
                 [](ScriptedPeer& p) { p.Echo().SendAt(Time{1500us}, {9}); },
                 Written(0ms, {1, 2, 3}),
                 {{Us(kBt), 1}, {Us(2 * kBt), 2}, {Us(Time{1500us} + kBt), 9}, {Us(3 * kBt), 3}}},
        PeerCase{"PacedAtItsOwnBaud",
                 [](ScriptedPeer& p) { p.Answer(1, {1, 2}); },
                 {{Time{100us}, 0}},
                 {{100 + 521, 1}, {100 + 2 * 521, 2}},
                 19200}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScriptedPeer, ChecksumHelpersAppendTheXorOrSomethingElse) {
    // The checksum is the XOR of all bytes before it, the leading command byte included.
    EXPECT_EQ(ScriptedPeer::WithChecksum({0x05, 0x00, 0x03, 0x01, 0x90, 0x28}),
              (Bytes{0x05, 0x00, 0x03, 0x01, 0x90, 0x28, 0xBF}));
    EXPECT_EQ(ScriptedPeer::WithChecksum({0x01, 0x02}), (Bytes{0x01, 0x02, 0x03}));
    const Bytes bad = ScriptedPeer::WithBadChecksum({0x01, 0x02});
    ASSERT_EQ(bad.size(), 3u);
    EXPECT_EQ((Bytes{bad[0], bad[1]}), (Bytes{0x01, 0x02}));
    EXPECT_NE(bad[2], 0x03);
}

TEST(ScriptedPeer, RecordsWhatItReceivedAndTheLines) {
    ScriptedPeer peer;
    // The first two host bytes complete the Answer; the third falls to the Ignore, which stays
    // pending.
    peer.Answer(2, {1}).Ignore(5);
    peer.LinesChanged(0ms, {true, false});
    Drive(peer, Written(1ms, {0x0F, 0x00, 0x0F}), 1s);
    peer.LinesChanged(1s, {true, true});
    EXPECT_EQ(peer.ReceivedValues(), (Bytes{0x0F, 0x00, 0x0F}));
    EXPECT_EQ(peer.Received().front().at, Time{1ms} + kBt);
    EXPECT_EQ(peer.Lines(), (std::vector<ScriptedPeer::LineChange>{{0ms, {true, false}}, {1s, {true, true}}}));
    EXPECT_EQ(peer.PendingFrames(), 1u) << "the Ignore(5) has 1 of its 5 bytes";
}

// Through the world, as the link tests use it: a D-type style exchange with a
// reply that comes too late for one read and is found by the next.
TEST(ScriptedPeer, InTheWorldALateReplyIsFoundByTheNextRead) {
    sim::VirtualWorld world;
    world.AddPort(u"COM7");
    ScriptedPeer peer;
    // The 1200 ms turnaround is chosen to outlast one 1100 ms read but not two in a row.
    peer.Echo().Answer(4, ScriptedPeer::WithChecksum({1, 2}), 1200ms);
    world.Attach(u"COM7", peer);
    const platform::HANDLE h = world.CreateFileW(u"COM7", platform::GENERIC_READ | platform::GENERIC_WRITE, 0, nullptr,
                                                 platform::OPEN_EXISTING, 0, nullptr);
    platform::DCB dcb{};
    ASSERT_TRUE(world.GetCommState(h, &dcb));
    dcb.BaudRate = 9600;
    ASSERT_TRUE(world.SetCommState(h, &dcb));
    // Only the constant part of the read time-out is set, so a read gives up after 1100 ms
    // whatever its length.
    platform::COMMTIMEOUTS t{0, 0, 1100, 0, 1000};
    ASSERT_TRUE(world.SetCommTimeouts(h, &t));

    const std::uint8_t request[4] = {0x0F, 0x00, 0x00, 0x0F};
    platform::DWORD n = 0;
    ASSERT_TRUE(world.WriteFile(h, request, 4, &n, nullptr));
    std::uint8_t in[8] = {};
    ASSERT_TRUE(world.ReadFile(h, in, 4, &n, nullptr));  // the echo
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(world.Now(), kT4);
    // A read that times out still succeeds, so only the count of 0 shows that nothing came.
    ASSERT_TRUE(world.ReadFile(h, in, 3, &n, nullptr));  // gives up
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(world.Now(), kT4 + Time{1100ms});
    // This read starts 1100 ms after the request and the reply 100 ms later, so its three bytes
    // are in after about 103 ms.
    ASSERT_TRUE(world.ReadFile(h, in, 3, &n, nullptr));
    EXPECT_EQ(n, 3u);
    EXPECT_EQ((Bytes{in[0], in[1], in[2]}), (Bytes{1, 2, 3}));
    EXPECT_EQ(world.Now(), kT4 + Time{1200ms} + 3 * kBt);
}

}  // namespace
