// The bench's reading of a simulator's wire log, on logs written as the
// simulator writes them: the turn of the line timed from the echo's last byte,
// a reply asked for again counted (and the resets, which follow each other by
// plan, not), and the exchanges' span from the first request's first byte to
// the last reply's last byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/WireFigures.h"
#include "sim/Models.h"
#include "sim/WireLog.h"

namespace {

using sim::Time;
constexpr Time kByte = sim::kByteTime9600;
const sim::LineState kSending{true, false};   // DTR high, RTS low: toward the computer
const sim::LineState kReceiving{true, true};  // RTS high: toward the host

// The simulator's log of a D-type exchange taken at `at`: the request read
// from the pty, its echo byte for byte (each as its original arrives), and
// then, unless `turnAfter` is negative, the turn of the line that long after
// the echo's last byte and the reply.
class Exchanges {
public:
    Exchanges() : file_(std::tmpfile()), log_(file_) {}

    Time Exchange(Time at, const std::vector<std::uint8_t>& request, Time turnAfter,
                  const std::vector<std::uint8_t>& reply) {
        log_.Lines(at - Time{16'000}, kSending);
        log_.Host(at, request.data(), request.size());
        Time arrival = at;
        for (std::uint8_t b : request) log_.Peer(arrival += kByte, b);
        log_.Sent(arrival);
        if (turnAfter < Time{0}) return arrival;
        log_.Lines(arrival + turnAfter, kReceiving);
        Time from = arrival + sim::kTurnaroundD;
        for (std::uint8_t b : reply) log_.Peer(from += kByte, b);
        return from;
    }

    void Lines(Time at, sim::LineState lines) { log_.Lines(at, lines); }

    bench::PortFigures Figures() {
        log_.FlushPeer();
        std::rewind(file_);
        std::string text;
        for (int c; (c = std::fgetc(file_)) != EOF;) text.push_back(static_cast<char>(c));
        return bench::ReadPortFigures(sim::ParseWireLog(text));
    }

private:
    std::FILE* file_;
    sim::WireLogWriter log_;  // closes the file
};

const std::vector<std::uint8_t> kRead{0x05, 0x00, 0x03, 0x00, 0x00, 0x78, 0x7E};
const std::vector<std::uint8_t> kNextRead{0x05, 0x00, 0x03, 0x00, 0x78, 0x78, 0x06};
const std::vector<std::uint8_t> kReset{0x0B, 0x00, 0x00, 0x0B};
const std::vector<std::uint8_t> kReply(40, 0x5A);

double Ms(Time t) { return static_cast<double>(t.count()) / 1000.0; }

TEST(WireFigures, EachTurnIsTimedFromTheEchosLastByte) {
    Exchanges log;
    log.Lines(Time{500'000}, kReceiving);  // before any request: no echo to turn after
    log.Exchange(Time{1'000'000}, kRead, Time{700}, kReply);
    log.Exchange(Time{2'000'000}, kNextRead, Time{2'300}, kReply);
    const auto f = log.Figures();
    ASSERT_EQ(f.turnsMs.size(), 2u);
    // Printed to the microsecond, so within 1 µs of what was written.
    EXPECT_NEAR(f.turnsMs[0], 0.7, 0.0015);
    EXPECT_NEAR(f.turnsMs[1], 2.3, 0.0015);
}

TEST(WireFigures, ARepliedRequestSentAgainIsCountedAndTheResetsAreNot) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::uint8_t>> requests;  // each replied to but the resets
        int madeAgain;
    };
    const Case cases[] = {
        {"each read once", {kRead, kNextRead}, 0},
        {"a read asked for again", {kRead, kRead, kNextRead}, 1},
        {"twice again", {kRead, kRead, kRead}, 2},
        {"the three resets", {kRead, kReset, kReset, kReset}, 0},
    };
    for (const Case& c : cases) {
        Exchanges log;
        Time at{1'000'000};
        for (const auto& request : c.requests) {
            log.Exchange(at, request, request == kReset ? Time{-1} : Time{500}, kReply);
            at += Time{600'000};
        }
        EXPECT_EQ(log.Figures().madeAgain, c.madeAgain) << c.name;
    }
}

TEST(WireFigures, TheExchangesSpanFromTheFirstRequestByteToTheLastReplyByte) {
    Exchanges log;
    const Time first{1'000'000};
    log.Exchange(first, kRead, Time{500}, kReply);
    const Time end = log.Exchange(Time{1'600'000}, kNextRead, Time{500}, kReply);
    const auto f = log.Figures();
    EXPECT_NEAR(f.firstRequestMs, Ms(first + kByte), 0.0015);
    EXPECT_NEAR(f.lastReplyMs, Ms(end), 0.0015);
    EXPECT_NEAR(f.SpanMs(), Ms(end - first - kByte), 0.003);
}

TEST(WireFigures, PercentilesAreTakenByNearestRank) {
    std::vector<double> hundred;
    for (int i = 100; i >= 1; --i) hundred.push_back(i);
    struct Case {
        std::vector<double> values;
        double share, expected;
    };
    const Case cases[] = {
        {hundred, 0.99, 99},    {hundred, 0.5, 50}, {{3, 1, 2}, 0.99, 3},
        {{4, 1, 3, 2}, 0.5, 2}, {{7}, 0.99, 7},     {{}, 0.99, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bench::Percentile(c.values, c.share), c.expected) << c.values.size() << " values at " << c.share;
    }
}

}  // namespace
