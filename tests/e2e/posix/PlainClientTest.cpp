// vantrel-bench-client, the benchmark's plain client, on a simulator as strict
// as the tool's: a reply that does not come right is asked for again, as the
// tool asks for it, and the memory comes out byte for byte. Its first 480
// bytes: the identity read, then four memory reads.
#include <gtest/gtest.h>

#include <fstream>

#include "Live.h"

namespace e2e {
namespace {

const std::string kPlainClient = VANTREL_BENCH_CLIENT;
constexpr std::size_t kBytes = 480;

// Requests sent again right after themselves.
int SentAgain(const std::string& log) {
    const auto frames = HostFrames(ParseWireLog(log));
    int again = 0;
    for (std::size_t i = 1; i < frames.size(); ++i) again += frames[i].bytes == frames[i - 1].bytes ? 1 : 0;
    return again;
}

struct Fault {
    const char* name;
    std::vector<std::string> options;  // reply 1 is identify's, 2 the identity read's, 3 the first memory read's
};

class PlainClientOnAStrictSimulator : public ::testing::TestWithParam<Fault> {};

TEST_P(PlainClientOnAStrictSimulator, AsksAgainForAReplyThatDidNotComeRight) {
    TempDir dir;
    std::string image(32767, '\0');
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 29) ^ (i >> 8));
    std::ofstream(dir.File("image.bin"), std::ios::binary) << image;
    std::vector<std::string> args{"--computer", "D9", "--memory", dir.File("image.bin")};
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
    Simulator sim(args);
    Process run({kPlainClient, "backup", sim.Port(), dir.File("plain.bin"), std::to_string(kBytes)}, sim.Env());
    ASSERT_EQ(run.Wait(Ms{120'000}), 0) << run.Stderr();
    sim.Stop();
    EXPECT_EQ(ReadFile(dir.File("plain.bin")), image.substr(0, kBytes));
    const bool faulty = !GetParam().options.empty();
    EXPECT_EQ(SentAgain(sim.Log()) > 0, faulty) << sim.Log();
}

INSTANTIATE_TEST_SUITE_P(Faults, PlainClientOnAStrictSimulator,
                         ::testing::Values(Fault{"None", {}},
                                           // Past the read's time-out: the exchange is made again.
                                           Fault{"ALateReply", {"--late-reply", "3:1500"}},
                                           // The late reply and those to the attempts made meanwhile come back
                                           // to back, alike: a read among them takes a rotated reply, whose
                                           // checksum passes and whose header does not repeat the request.
                                           Fault{"LateRepliesBackToBack", {"--late-reply", "3:2500"}},
                                           // Late through every attempt of the exchange: once the line has
                                           // gone quiet, the read is made again.
                                           Fault{"AReplyLateForEveryAttemptOfItsExchange", {"--late-reply", "3:5000"}},
                                           Fault{"AStrayByte", {"--stray-byte", "3"}},
                                           Fault{"ADuplicatedReply", {"--duplicate-reply", "3"}}),
                         [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
