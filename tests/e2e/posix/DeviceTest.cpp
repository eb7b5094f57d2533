// The device layer on the native platform against the live simulator: what the
// reset tool's short frames cannot show.
#include <gtest/gtest.h>

#include "Live.h"

namespace e2e {
namespace {

// A request of 127 bytes takes 132 ms on the wire, longer than the link's pause
// after a write: the line may turn to receive only once the port has drained.
TEST(LiveDevice, ABlockOfTheLargestSizeWrittenAndReadBackOnTheC2V2TypeInterface) {
    TempDir dir;
    const std::string wirePath = dir.File("wire.log");
    Process run({kSimulator, "--log", wirePath, "--computer", "Vyper2", "--", kDeviceProbe, "{port}"});
    run.CloseStdin();
    EXPECT_EQ(run.Wait(Ms{60'000}), 0) << run.Stdout() << run.Stderr();
    EXPECT_EQ(run.Stdout(), "same\n");

    const std::string wire = ReadFile(wirePath);
    const auto log = ParseWireLog(wire);
    ExpectEveryRequestLeftBeforeTheLineTurned(log);
    std::vector<std::uint8_t> sent;
    for (const auto& frame : HostFrames(log)) sent.insert(sent.end(), frame.bytes.begin(), frame.bytes.end());
    ASSERT_EQ(sent.size(), 127u + 7u) << "one write request, one read request:\n" << wire;
    EXPECT_EQ(sent[0], 0x06);
    EXPECT_EQ(sent[127], 0x05);
    const auto summary = sim::ParseSummary(wire);
    ASSERT_TRUE(summary) << wire;
    EXPECT_EQ(summary->requests, 2) << wire;
    EXPECT_EQ(summary->replies, 2) << wire;
    EXPECT_EQ(summary->lostFromHost, 0) << "bytes cut off by the line turning:\n" << wire;
}

}  // namespace
}  // namespace e2e
