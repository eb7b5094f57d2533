// DiscardPendingInput: waits for a quiet line and throws away what arrived, so
// that a late reply cannot be taken for the next one.
#include <gtest/gtest.h>

#include "LinkTestSupport.h"
#include "sim/ScriptedPeer.h"

namespace {

using namespace link_test;
using namespace std::chrono_literals;
using sim::Time;

const char16_t* const kName = u"COM7";

struct Line {
    sim::VirtualWorld world;
    sim::ScriptedPeer peer;
    std::unique_ptr<sAPI_Comm> link;
    explicit Line(Kind kind) {
        world.AddPort(kName);
        world.Attach(kName, peer);
        link = MakeLink(kind, kName, world);
    }
    std::vector<std::int64_t> Sleeps(std::size_t from) const {
        std::vector<std::int64_t> out;
        for (std::size_t i = from; i < world.Trace().size(); ++i) {
            if (world.Trace()[i].kind == sim::TraceEntry::Kind::Sleep) out.push_back(world.Trace()[i].argument);
        }
        return out;
    }
};

class Discard : public ::testing::TestWithParam<Kind> {};

TEST_P(Discard, AQuietLineCostsOneWait) {
    Line l(GetParam());
    const std::size_t mark = l.world.Trace().size();
    const Time start = l.world.Now();
    l.link->DiscardPendingInput(200, 5);
    EXPECT_EQ(l.Sleeps(mark), (std::vector<std::int64_t>{200}));
    EXPECT_EQ(l.world.Now() - start, 200ms);
}

TEST_P(Discard, BytesStillArrivingAreReadUntilTheLineIsQuiet) {
    Line l(GetParam());
    // 300 bytes from now on: about 312 ms of them at 9600 baud.
    l.peer.SendAt(l.world.Now(), sim::ScriptedPeer::Bytes(300, 0x5A));
    const std::size_t mark = l.world.Trace().size();
    const Time start = l.world.Now();
    l.link->DiscardPendingInput(200, 5);
    // Two waits find bytes (about 192, then the rest), the third finds none.
    EXPECT_EQ(l.Sleeps(mark), (std::vector<std::int64_t>{200, 200, 200}));
    EXPECT_EQ(l.world.Now() - start, 600ms);
    std::size_t read = 0;
    for (std::size_t i = mark; i < l.world.Trace().size(); ++i) {
        const sim::TraceEntry& e = l.world.Trace()[i];
        if (e.kind == sim::TraceEntry::Kind::Call && e.call == sim::Call::ReadFile)
            read += static_cast<std::size_t>(e.outcome);
    }
    EXPECT_EQ(read, 300u);
}

TEST_P(Discard, ALineThatNeverGoesQuietIsAnError) {
    Line l(GetParam());
    l.peer.SendAt(l.world.Now(), sim::ScriptedPeer::Bytes(3000, 0x11));  // over 3 s of bytes
    const Time start = l.world.Now();
    try {
        l.link->DiscardPendingInput(200, 4);
        FAIL() << "no error";
    } catch (const sAPI_CommError& e) {
        EXPECT_EQ(Text(e.what()), u"Discard: Line Does Not Go Quiet");
        EXPECT_EQ(e.ErrorCode, error_code::kReadError);
    }
    EXPECT_EQ(l.world.Now() - start, 800ms);
}

INSTANTIATE_TEST_SUITE_P(Types, Discard, ::testing::Values(Kind::D, Kind::C2V2));

}  // namespace
