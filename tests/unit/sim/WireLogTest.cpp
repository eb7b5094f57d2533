// vantrel-sim's start-up lines and wire log: what the writer writes is what the
// readers (the live tests, the benchmark) read back, and a log still being
// written gives no half-read lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "sim/WireLog.h"

namespace {

using sim::Time;
using sim::WireEvent;

// Writes a log with `write` and returns its text.
template <typename Write>
std::string Written(Write write) {
    // The temporary file has no name to clean up: it is deleted once it is closed, so a failing
    // test leaves nothing behind.
    std::FILE* file = std::tmpfile();
    EXPECT_NE(file, nullptr);
    {
        sim::WireLogWriter log(file);
        write(log);
        // Bytes to the host are gathered and written as one line when something ends them. A log
        // whose last call is Peer therefore still holds that line back, and without this flush it
        // would be missing from the text read below.
        log.FlushPeer();
        // Rewinding also makes the change from writing to reading valid, since a C stream needs a
        // flush or a reposition between the two.
        std::rewind(file);
        std::string text;
        // The character is kept as an int until it has been compared, because as a char the byte
        // 0xFF could not be told from EOF.
        for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
        return text;
    }  // closes the file
}

TEST(WireLog, StartupLinesAreReadOnlyOnceBothAreComplete) {
    const std::string text = sim::FormatStartupLines({"/dev/pts/3", "/tmp/vantrel-sim.x/lines"});
    EXPECT_EQ(text, "port: /dev/pts/3\nlines: /tmp/vantrel-sim.x/lines\n");
    // Lines before the port line are passed over, so a warning printed first does not spoil the
    // parse.
    const auto parsed = sim::ParseStartupLines("a warning first\n" + text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->port, "/dev/pts/3");
    EXPECT_EQ(parsed->lines, "/tmp/vantrel-sim.x/lines");
    // Tries each shorter beginning, from the empty text to the one that lacks just the last
    // newline. A reader polling the output must not take a path cut short, such as
    // "/tmp/vantrel-sim.x/line", for the whole one.
    for (std::size_t cut = 0; cut < text.size(); ++cut) {
        EXPECT_FALSE(sim::ParseStartupLines(text.substr(0, cut))) << cut;
    }
}

TEST(WireLog, EveryKindOfLineReadsBackAsWritten) {
    const std::uint8_t request[] = {0x0F, 0x00, 0x00, 0x0F};
    const std::string text = Written([&](sim::WireLogWriter& log) {
        log.Comment("vantrel-sim D9 behind a D-type interface on /dev/pts/3");
        log.Start(123456789012345);
        // Times go in as microseconds and come out as milliseconds with three decimals, padded to
        // ten characters: 12 becomes 0.012 and 25'040 becomes 25.040.
        log.Lines(Time{12}, {}, "(idle)");
        log.Lines(Time{25'040}, {.dtr = true, .rts = false});
        log.Host(Time{41'211}, request, sizeof request);
        log.Lines(Time{43'000}, {.dtr = true, .rts = true});
        log.Event(Time{512'300}, "unplug");
        log.Finish({.requests = 1, .replies = 2, .resets = 3, .lostFromHost = 4, .lostToHost = 5});
    });
    EXPECT_EQ(text,
              "# vantrel-sim D9 behind a D-type interface on /dev/pts/3\n"
              "# start 123456789012345 ns steady_clock\n"
              "     0.012 lines DTR=0 RTS=0 (idle)\n"
              "    25.040 lines DTR=1 RTS=0\n"
              "    41.211 host  0F 00 00 0F\n"
              "    43.000 lines DTR=1 RTS=1\n"
              "   512.300 unplug\n"
              "# summary requests=1 replies=2 resets=3 lost-from-host=4 lost-to-host=5\n");

    // The three lines that start with "#" give no event, so the eight lines written come back as
    // five.
    const auto events = sim::ParseWireLog(text);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].kind, WireEvent::Kind::Lines);
    EXPECT_DOUBLE_EQ(events[0].ms, 0.012);
    EXPECT_FALSE(events[0].dtr || events[0].rts);
    EXPECT_TRUE(events[1].dtr && !events[1].rts);
    EXPECT_EQ(events[2].kind, WireEvent::Kind::Host);
    EXPECT_DOUBLE_EQ(events[2].ms, 41.211);
    EXPECT_EQ(sim::Hex(events[2].bytes), "0F 00 00 0F");
    EXPECT_TRUE(events[3].dtr && events[3].rts);
    // A word the reader has no kind for is kept as Other, with its whole line as the text, time
    // and padding included.
    EXPECT_EQ(events[4].kind, WireEvent::Kind::Other);
    EXPECT_EQ(events[4].text, "   512.300 unplug");
    EXPECT_EQ(sim::HostFrames(events).size(), 1u);

    EXPECT_EQ(sim::ParseStartNs(text), 123456789012345);
    EXPECT_EQ(sim::ParseSummary(text),
              (sim::Summary{.requests = 1, .replies = 2, .resets = 3, .lostFromHost = 4, .lostToHost = 5}));
}

TEST(WireLog, BytesToTheHostMakeOneLineWhileTheyFollowBackToBack) {
    // The expected text below fixes the byte time at 1042 microseconds: the second line starts at
    // 1000 + 4 * 1042 + 1 = 5169. The third byte comes at 3605, which is 1563 after the second and
    // just the one and a half byte times allowed; the fourth comes 1564 after the third and so
    // starts a new line.
    const Time b = sim::kByteTime9600;
    const std::string text = Written([&](sim::WireLogWriter& log) {
        log.Peer(Time{1000}, 0x0F);
        log.Peer(Time{1000} + b, 0x00);
        log.Peer(Time{1000} + b * 5 / 2, 0x04);              // a gap of one and a half byte times: still one frame
        log.Peer(Time{1000} + b * 4 + Time{1}, 0x42);        // more than that: a new line
        log.Lines(Time{9000}, {.dtr = true, .rts = false});  // a line change ends the bytes before it
        log.Peer(Time{9500}, 0x01);
    });
    // A line carries the time of its first byte; the times of the bytes that joined it are not
    // kept.
    EXPECT_EQ(text,
              "     1.000 peer  0F 00 04\n"
              "     5.169 peer  42\n"
              "     9.000 lines DTR=1 RTS=0\n"
              "     9.500 peer  01\n");
    const auto events = sim::ParseWireLog(text);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].kind, WireEvent::Kind::Peer);
    EXPECT_EQ(events[0].bytes, (std::vector<std::uint8_t>{0x0F, 0x00, 0x04}));
    EXPECT_TRUE(sim::HostFrames(events).empty());
}

// The end of the host's bytes on the wire falls inside the echo of them.
TEST(WireLog, SentIsReadBackAndLeavesBytesToTheHostOneLine) {
    const Time b = sim::kByteTime9600;
    const std::string text = Written([&](sim::WireLogWriter& log) {
        log.Peer(Time{1000}, 0x0F);
        log.Sent(Time{1500});
        log.Peer(Time{1000} + b, 0x00);
    });
    // The lines are not in order of time: the peer line began at 1.000 but is written when it
    // ends, after the sent line at 1.500. Unlike Lines, Sent does not end the gathered bytes, so a
    // reader must not count on rising times.
    EXPECT_EQ(text,
              "     1.500 sent\n"
              "     1.000 peer  0F 00\n");
    const auto events = sim::ParseWireLog(text);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, WireEvent::Kind::Sent);
    EXPECT_DOUBLE_EQ(events[0].ms, 1.5);
    EXPECT_EQ(events[1].bytes, (std::vector<std::uint8_t>{0x0F, 0x00}));
}

TEST(WireLog, AnUnfinishedLogHasNoSummaryAndAMalformedOneIsNotRead) {
    EXPECT_FALSE(sim::ParseSummary("# start 5 ns steady_clock\n"));
    // Four of the five counts are not enough; a summary is read whole or not at all.
    EXPECT_FALSE(sim::ParseSummary("# summary requests=1 replies=2 resets=3\n"));
    EXPECT_FALSE(sim::ParseSummary("# summary requests=1 replies=2 resets=3 lost-from-host=4 lost-to-host=5"))
        << "not yet a whole line";
    EXPECT_FALSE(sim::ParseStartNs("# vantrel-sim D9\n"));
    // The words before the number match here, but what follows them is no number.
    EXPECT_FALSE(sim::ParseStartNs("# start soon\n"));
    EXPECT_TRUE(sim::ParseWireLog("# only comments\n\n").empty());
}

}  // namespace
