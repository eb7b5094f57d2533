// vantrel-tool live on vantrel-sim, in real time: whole backups of a D9 and a
// Cobra2 compared byte for byte with the image the simulator was given, verify
// against the same simulator, an unplug and a Ctrl-C half-way. A whole memory
// takes about three minutes, so these run as tests of their own, side by side.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>

#include "Live.h"
#include "sim/Models.h"
#include "tool/BackupFile.h"

namespace e2e {
namespace {

const std::string kVantrelTool = VANTREL_TOOL_CLI;
// A hang fails a test after five minutes; a normal whole-memory run takes about three, so a slow
// machine still has room.
constexpr Ms kWhole{300'000};

// A memory image of the class's size, unlike the simulator's default pattern,
// with the computer's identity block in place.
std::vector<std::uint8_t> Image(sim::Computer model, std::uint32_t size) {
    std::vector<std::uint8_t> image(size);
    // Mixing the size into the seed gives the 32767-byte and 32760-byte images different contents
    // from the first bytes on, not one as a prefix of the other.
    std::uint32_t x = 0x12345678u ^ size;
    for (auto& b : image) {
        x = x * 1103515245u + 12345u;
        // The arithmetic wraps at 32 bits, and the low bits of such a generator repeat after very
        // few steps (the lowest just alternates), so the byte is taken from bits 16 to 23.
        b = static_cast<std::uint8_t>(x >> 16);
    }
    const auto block = sim::DiveComputer::IdentityBlock(model);
    // This comes after the fill, which would otherwise overwrite the block. std::copy checks no
    // bounds, so the size must reach past the end of the block.
    std::copy(block.begin(), block.end(), image.begin() + sim::kIdentityAddress);
    return image;
}

void Write(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    // The stream is flushed and closed on return, so a process started after this call finds the
    // complete file.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    // readdir returns entries in no particular order; sorting lets the tests compare with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

// What the tool reads as the identity: the computer's identify bytes and the
// words of the identity block in the image.
tool::Identity IdentityOf(sim::Computer model, const std::vector<std::uint8_t>& image) {
    tool::Identity id;
    id.type = sim::InterfaceFor(model) == sim::InterfaceType::D ? tool::InterfaceKind::D : tool::InterfaceKind::C2V2;
    id.modelCode = tool::ModelCodeOf(id.type);
    const auto bytes = sim::DiveComputer::IdentifyBytes(model);
    const auto word = [&](int low) {
        // Words are stored low byte first: bytes 0x34, 0x12 at low and low + 1 give 0x1234. The
        // image must reach past the identity address plus 7, the highest byte read here.
        return static_cast<std::uint16_t>(image[sim::kIdentityAddress + low] |
                                          (image[sim::kIdentityAddress + low + 1] << 8));
    };
    // Four identify bytes come first, then five words in the record's order, not the block's; the
    // word at offset 6 fills two of the fields.
    id.record = {bytes[0], bytes[1], bytes[2], bytes[3], word(6), word(0), word(4), word(6), word(2)};
    return id;
}

struct Whole {
    sim::Computer computer;
    std::uint32_t size;
};

class LiveBackup : public ::testing::TestWithParam<Whole> {};

TEST_P(LiveBackup, TheFileHoldsTheImageByteForByte) {
    const Whole w = GetParam();
    TempDir dir;
    const auto image = Image(w.computer, w.size);
    // The image must be on disk before the simulator starts, as it is handed over by path.
    Write(dir.File("image.bin"), image);
    Simulator sim({"--computer", std::string(sim::ComputerName(w.computer)), "--memory", dir.File("image.bin")});
    const std::string file = dir.File("backup.vbk");
    Process run({kVantrelTool, "backup", sim.Port(), file}, sim.Env());
    const auto status = run.Wait(kWhole);
    ASSERT_EQ(status, 0) << run.Stderr();
    const tool::Backup backup = tool::DecodeBackup(Bytes(ReadFile(file)));
    EXPECT_EQ(backup.memory, image);
    EXPECT_EQ(backup.header.memorySize, w.size);
    // stderr is a pipe here: one plain line per tenth, nothing else.
    EXPECT_EQ(std::count(run.Stderr().begin(), run.Stderr().end(), '\n'), 10) << run.Stderr();
    EXPECT_NE(run.Stderr().find("backup: 100% (" + std::to_string(w.size) + " of " + std::to_string(w.size) +
                                " bytes)\n"),
              std::string::npos);
    // The exact list also rules out a leftover temporary file beside the finished backup.
    EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"backup.vbk", "image.bin"}));
}

// 32760 is 273 * 120, while 32767 leaves 7 bytes over, so the D9 also covers a size that is no
// multiple of 120. The names returned here become part of the test names, where gtest accepts only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Slow, LiveBackup,
                         ::testing::Values(Whole{sim::Computer::D9, 32767}, Whole{sim::Computer::Cobra2, 32760}),
                         [](const auto& info) { return std::string(sim::ComputerName(info.param.computer)); });

TEST(LiveBackupSlow, VerifyAgainstTheSameSimulator) {
    TempDir dir;
    const auto image = Image(sim::Computer::D9, 32767);
    Write(dir.File("image.bin"), image);
    // The backup is encoded in the test itself, with time 0, from the very image the simulator
    // serves; "identical" therefore has to come from the identity and the memory, whatever the
    // time of the run.
    Write(dir.File("same.vbk"), tool::EncodeBackup(IdentityOf(sim::Computer::D9, image), 0, image));
    Simulator sim({"--computer", "D9", "--memory", dir.File("image.bin")});
    Process run({kVantrelTool, "verify", sim.Port(), dir.File("same.vbk")}, sim.Env());
    ASSERT_EQ(run.Wait(kWhole), 0) << run.Stderr();
    EXPECT_EQ(run.Stdout(), "identical\n");
}

TEST(LiveBackupSlow, UnpluggedHalfWayLeavesNoFile) {
    // Requests 1 and 2 identify, so request 140 is about memory read 137 (from
    // 0): 120 bytes at 137 * 120 = 0x4038.
    TempDir dir;
    Simulator sim({"--computer", "D9", "--unplug-after", "140"});
    const std::string file = dir.File("backup.vbk");
    Process run({kVantrelTool, "backup", sim.Port(), file}, sim.Env());
    ASSERT_EQ(run.Wait(kWhole), 1) << run.Stderr();
    const std::string& err = run.Stderr();
    // Progress lines come earlier on stderr, so the text is cut at the last message that carries
    // the tool's name.
    const std::string last = err.substr(err.rfind("vantrel-tool: "));
    // The read that failed is named: one near the unplug (live, the request
    // count can include a retried identification).
    const std::string head = "vantrel-tool: " + sim.Port() + ": reading 120 bytes at 0x";
    // rfind with position 0 can only match at the start, so this is a prefix test. It must stop
    // the test on failure, because the lines below slice by the length of head.
    ASSERT_EQ(last.rfind(head, 0), 0u) << err;
    const unsigned long address = std::stoul(last.substr(head.size(), 4), nullptr, 16);
    // Extra requests before the unplug can only move the failing read to a lower address. Of the
    // multiples of 120, the bounds admit 0x3F48, 0x3FC0 and 0x4038, so up to two extra requests
    // pass.
    EXPECT_GE(address, 0x3F00u) << err;
    EXPECT_LE(address, 0x4038u) << err;
    EXPECT_EQ(address % 120, 0u) << err;
    EXPECT_EQ(last.substr(head.size() + 4), " failed: the dive computer did not answer in time (Listen: Partial Data Read)\n")
        << err;
    EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 1);
    EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{});
}

TEST(LiveBackupSlow, SigintHalfWayCancelsAndPutsThePortBack) {
    TempDir dir;
    Simulator sim({"--computer", "D9"});
    termios before{};
    {
        // O_NOCTTY keeps the port from becoming the test's controlling terminal, and O_NONBLOCK
        // keeps open from waiting for a carrier.
        const int fd = ::open(sim.Port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::tcgetattr(fd, &before), 0);
        before.c_cflag = CS7 | PARENB | CREAD;
        before.c_lflag = ICANON;
        // The speeds are set after c_cflag is assigned, because Linux keeps the speed bits in that
        // field and the assignment would wipe them.
        cfsetispeed(&before, B4800);
        cfsetospeed(&before, B4800);
        ASSERT_EQ(::tcsetattr(fd, TCSANOW, &before), 0);
        // tcsetattr succeeds even if the driver took only some of the changes, so what it really
        // holds is read back as the state to compare with.
        ASSERT_EQ(::tcgetattr(fd, &before), 0);
        ::close(fd);
    }
    const std::string file = dir.File("backup.vbk");
    Process run({kVantrelTool, "backup", sim.Port(), file}, sim.Env());
    ASSERT_TRUE(run.WaitForStderr("backup: 50%", kWhole)) << run.Stderr();
    run.Kill(SIGINT);
    // 130 is 128 + 2, the shell's convention for an end by SIGINT.
    ASSERT_EQ(run.Wait(Ms{20'000}), 130) << run.Stderr();
    // 16320 bytes are 136 reads of 120, or 49.8 %, shown as 50%. The full comparison means no
    // further progress line may come between it and the cancellation.
    EXPECT_EQ(run.Stderr().substr(run.Stderr().rfind("backup: 50%")),
              "backup: 50% (16320 of 32767 bytes)\nvantrel-tool: cancelled\n");
    EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{});

    // The port is opened again only after the tool has exited, so these are the settings it left
    // behind.
    const int fd = ::open(sim.Port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios after{};
    ASSERT_EQ(::tcgetattr(fd, &after), 0);
    ::close(fd);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&before));
    for (int i = 0; i < NCCS; ++i) EXPECT_EQ(after.c_cc[i], before.c_cc[i]) << "c_cc[" << i << "]";
}

// ---- quick ones --------------------------------------------------------------------

TEST(LiveTool, IdentifyAndShow) {
    TempDir dir;
    Simulator sim({"--computer", "Cobra2"});
    Process identify({kVantrelTool, "identify", sim.Port(), "--json"}, sim.Env());
    ASSERT_EQ(identify.Wait(Ms{60'000}), 0) << identify.Stderr();
    EXPECT_EQ(identify.Stdout().rfind("{\"port\":\"" + sim.Port() + "\",\"interface\":\"C2/V2-type\",\"model_code\":4,", 0),
              0u)
        << identify.Stdout();
    EXPECT_EQ(identify.Stderr(), "");

    const auto image = Image(sim::Computer::Cobra2, 32760);
    // 1'797'000'000 is in seconds since 1970 and is the UTC time expected in the output below.
    Write(dir.File("c2.vbk"), tool::EncodeBackup(IdentityOf(sim::Computer::Cobra2, image), 1'797'000'000, image));
    Process show({kVantrelTool, "show", dir.File("c2.vbk")});
    ASSERT_EQ(show.Wait(Ms{10'000}), 0) << show.Stderr();
    EXPECT_NE(show.Stdout().find("interface:       C2/V2-type\n"), std::string::npos);
    EXPECT_NE(show.Stdout().find("backed up:       2026-12-11T14:40:00Z\n"), std::string::npos);
}

TEST(LiveTool, TheSimulatorRefusesAnImageOfTheWrongSize) {
    TempDir dir;
    // This is the Cobra2's size, 7 bytes short of a D9's.
    Write(dir.File("short.bin"), std::vector<std::uint8_t>(32760));
    Process sim({kSimulator, "--computer", "D9", "--memory", dir.File("short.bin")});
    EXPECT_EQ(sim.Wait(Ms{10'000}), 2);
    EXPECT_NE(sim.Stderr().find("vantrel-sim: " + dir.File("short.bin") +
                                ": a D9 memory image has 32767 bytes, this file has 32760"),
              std::string::npos)
        << sim.Stderr();
}

}  // namespace
}  // namespace e2e
