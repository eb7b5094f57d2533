// vantrel-tool live on lines that misbehave: a peer that floods 0x00 on a pty
// of the test's, and a stray byte behind one reply on an interface that lets
// every byte through.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "Live.h"
#include "sim/Models.h"
#include "sim/host/Pty.h"
#include "tool/BackupFile.h"

namespace e2e {
namespace {

// Every reply of zeros has a sound checksum, whatever its length: detection
// takes the line for a computer, the tool's check of the identity read does
// not, on either interface type.
TEST(LiveCompanion, IdentifyOnALineThatFloodsZerosFindsNoComputer) {
    std::string error;
    auto pty = host::OpenPty(host::Blocking::No, error);
    ASSERT_TRUE(pty) << error;
    TempDir dir;
    std::atomic<bool> stop{false};
    // About the pace of 9600 baud: ten zeros every 10 ms; what the tool writes
    // is read and dropped.
    std::thread flood([&] {
        const char zeros[10] = {};
        char sink[256];
        while (!stop) {
            [[maybe_unused]] const auto wrote = ::write(pty->master.Get(), zeros, sizeof zeros);
            while (::read(pty->master.Get(), sink, sizeof sink) > 0) {}
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    auto env = PreloadEnv();
    env["VANTREL_SIM_LINES"] = dir.File("nobody");  // modem lines kept by the library, no simulator
    Process identify({kCompanion, "identify", pty->path, "--quiet"}, env);
    const auto status = identify.Wait(Ms{60'000});
    stop = true;
    flood.join();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(identify.Stdout(), "");
    const std::string& err = identify.Stderr();
    EXPECT_EQ(err.substr(0, err.find('\n') + 1),
              "vantrel-tool: " + pty->path + ": no dive computer answered (D-type and C2/V2-type interfaces tried)\n");
}

TEST(LiveCompanionBackupSlow, AStrayByteWhereTheLineLetsEveryByteThroughLeavesTheFileWhole) {
    TempDir dir;
    std::vector<std::uint8_t> image(32767);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 7));
    const auto block = sim::DiveComputer::IdentityBlock(sim::Computer::D9);
    std::copy(block.begin(), block.end(), image.begin() + sim::kIdentityAddress);
    {
        std::ofstream out(dir.File("image.bin"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    // Reply 13 is the 11th memory read's (after identify and the identity block).
    Simulator sim({"--computer", "D9", "--auto-direction", "--stray-byte", "13", "--memory", dir.File("image.bin")});
    const std::string file = dir.File("backup.vbk");
    Process run({kCompanion, "backup", sim.Port(), file}, sim.Env());
    ASSERT_EQ(run.Wait(Ms{300'000}), 0) << run.Stderr();
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const tool::Backup backup = tool::DecodeBackup(bytes);
    EXPECT_EQ(backup.memory, image);
}

}  // namespace
}  // namespace e2e
