// vantrel-tool restore live on vantrel-sim, in real time: backup, reset,
// verify, restore, verify for a D9 (confirmed at a terminal) and a Cobra2
// (--yes); a dry run; the refusals; a restore unplugged half-way that the
// next one completes; and a computer swapped while the question waits. Whole-memory reads take about three minutes, so the
// steps that do not wait for each other run side by side, on simulators that
// start from the same memory.
#include <unistd.h>

#include <gtest/gtest.h>
#include <csignal>
#include <fstream>

#include "CompanionLive.h"
#include "Live.h"
#include "sim/Models.h"
#include "tool/BackupFile.h"
#include "tool/Restore.h"
#include "tool/WritePlan.h"

namespace e2e {
namespace {

constexpr Ms kWhole{300'000};
constexpr std::uint32_t kSeed = 0x9E3779B9u;  // of the images

// The image as the simulator's reset leaves it.
std::vector<std::uint8_t> AfterReset(std::vector<std::uint8_t> image) {
    std::fill_n(image.begin() + sim::kSettingsAddress, sim::kSettingsSize, sim::kFactorySetting);
    std::fill_n(image.begin() + sim::kLogIndexAddress, sim::kLogIndexSize, sim::kErasedLog);
    return image;
}

std::size_t Differing(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
    return n;
}

// The reset tool on the simulator; a key is pressed at its pause.
std::unique_ptr<Process> StartReset(const Simulator& sim) {
    return std::make_unique<Process>(std::vector<std::string>{kResetTool, sim.Port()}, sim.Env());
}

void FinishReset(Process& reset) {
    ASSERT_TRUE(reset.WaitForStdout(kPrompt, Ms{150'000})) << reset.Stdout() << reset.Stderr();
    reset.Write("k");
    ASSERT_EQ(reset.Wait(Ms{10'000}), 0) << reset.Stdout();
    ASSERT_NE(reset.Stdout().find("Success"), std::string::npos) << reset.Stdout();
}

// Ends a simulator started with --save-memory and reads what it saved.
std::vector<std::uint8_t> Saved(Simulator& sim, const std::string& path) {
    EXPECT_EQ(sim.Stop(), 0) << sim.Proc().Stderr();
    return Bytes(ReadFile(path));
}

struct Trip {
    sim::Computer computer;
    std::uint32_t size;
    bool atATerminal;  // confirmed by typing, else --yes
};

class RestoreSlowTwoReads : public ::testing::TestWithParam<Trip> {};

// A backs up while B and C are reset. B's restore (of a file with the same
// bytes as A's backup, so that it need not wait for it) puts the reset's bytes
// back; C's verify against A's backup finds them, B's verify against it finds
// the memory identical.
TEST_P(RestoreSlowTwoReads, BackupResetVerifyRestoreVerify) {
    const Trip t = GetParam();
    const std::string model(sim::ComputerName(t.computer));
    TempDir dir;
    const auto image = Image(t.computer, t.size, kSeed);
    Write(dir.File("image.bin"), image);
    Write(dir.File("same.vbk"), BackupOf(t.computer, image));
    const std::vector<std::string> args{"--computer", model, "--memory", dir.File("image.bin")};
    Simulator a(args);
    std::vector<std::string> withSave = args;
    withSave.insert(withSave.end(), {"--save-memory", dir.File("b.bin")});
    Simulator b(withSave);
    Simulator c(args);

    const std::string backupFile = dir.File("backup.vbk");
    Process backup({kCompanion, "backup", a.Port(), backupFile}, a.Env());
    {
        const auto resetB = StartReset(b);
        const auto resetC = StartReset(c);
        FinishReset(*resetB);
        FinishReset(*resetC);
    }
    Terminal tty;
    host::Command command;
    command.argv = {kCompanion, "restore", b.Port(), dir.File("same.vbk")};
    if (t.atATerminal) {
        command.stdinFrom = tty.Slave();
    } else {
        command.argv.push_back("--yes");
    }
    command.env = b.Env();
    Process restore(std::move(command));
    if (t.atATerminal) {
        ASSERT_TRUE(restore.WaitForStderr("Type restore to go on: ", kWhole)) << restore.Stderr();
        tty.Type("restore\n");
    }

    ASSERT_EQ(backup.Wait(kWhole), 0) << backup.Stderr();
    EXPECT_EQ(tool::DecodeBackup(Bytes(ReadFile(backupFile))).memory, image);
    Process verifyReset({kCompanion, "verify", c.Port(), backupFile}, c.Env());

    ASSERT_EQ(restore.Wait(kWhole), 0) << restore.Stderr();
    const auto reset = AfterReset(image);
    const tool::RestorePlan plan = tool::PlanRestore(image, reset);
    EXPECT_EQ(restore.Stdout(), tool::DescribePlan(plan) + "restored: " + std::to_string(plan.writes.size()) +
                                    " blocks, " + std::to_string(plan.bytesToWrite) + " bytes written to the " +
                                    (t.size == 32767 ? "D-type" : "C2/V2-type") + " computer on " + b.Port() +
                                    ", each read back equal\n");
    EXPECT_NE(restore.Stderr().find("restore (writing): 100% (" + std::to_string(plan.bytesToWrite) + " of "),
              std::string::npos)
        << restore.Stderr();
    Process verify({kCompanion, "verify", b.Port(), backupFile}, b.Env());

    ASSERT_EQ(verifyReset.Wait(kWhole), 1) << verifyReset.Stderr();
    EXPECT_EQ(verifyReset.Stdout().substr(0, verifyReset.Stdout().find('\n')),
              std::to_string(Differing(image, reset)) + " bytes differ (the first 10):");
    ASSERT_EQ(verify.Wait(kWhole), 0) << verify.Stderr();
    EXPECT_EQ(verify.Stdout(), "identical\n");
    EXPECT_EQ(Saved(b, dir.File("b.bin")), image);
}

INSTANTIATE_TEST_SUITE_P(LiveCompanion, RestoreSlowTwoReads,
                         ::testing::Values(Trip{sim::Computer::D9, 32767, true},
                                           Trip{sim::Computer::Cobra2, 32760, false}),
                         [](const auto& info) { return std::string(sim::ComputerName(info.param.computer)); });

// The interface is pulled out with the third block's write, which the
// computer takes in; its reply never leaves. (Counted in writes, so that reads
// made again on a busy machine do not move it.)
TEST(LiveCompanionRestoreSlowTwoReadsUnplug, UnpluggedHalfWayTheNextRestoreCompletesIt) {
    TempDir dir;
    const auto image = Image(sim::Computer::D9, 32767, kSeed);
    Write(dir.File("reset.bin"), AfterReset(image));
    Write(dir.File("d9.vbk"), BackupOf(sim::Computer::D9, image));
    const std::size_t blocks = tool::PlanRestore(image, AfterReset(image)).writes.size();
    ASSERT_EQ(blocks, 6u);

    std::vector<std::uint8_t> kept;
    {
        Simulator first({"--computer", "D9", "--memory", dir.File("reset.bin"), "--unplug-at-write", "3",
                         "--save-memory", dir.File("kept.bin")});
        Process restore({kCompanion, "restore", first.Port(), dir.File("d9.vbk"), "--yes"}, first.Env());
        ASSERT_EQ(restore.Wait(kWhole), 1) << restore.Stderr();
        const std::string& err = restore.Stderr();
        const std::size_t at = err.rfind("\nrestore: ");
        ASSERT_NE(at, std::string::npos) << err;
        const std::string note = err.substr(at + 1);
        const std::size_t written = std::stoul(note.substr(9));
        EXPECT_GE(written, 1u) << err;  // 2, unless the link sent a write again
        EXPECT_LE(written, 2u) << err;
        const std::string said =
            " of 6 blocks written; run restore again to complete it (it compares the memory "
            "again first, so it is safe to repeat)\nvantrel-tool: " +
            first.Port() + ": ";
        const std::size_t of = note.find(" of ");
        ASSERT_NE(of, std::string::npos) << err;
        EXPECT_EQ(note.substr(of, said.size()), said) << err;
        EXPECT_EQ(note.substr(std::min(note.size(), of + said.size()), 8), "writing ") << err;
        kept = Saved(first, dir.File("kept.bin"));
    }
    // The write that went with the plug is in: one block more than were done.
    const tool::RestorePlan left = tool::PlanRestore(image, kept);
    EXPECT_GE(left.writes.size(), 3u);
    EXPECT_LE(left.writes.size(), 4u);

    Simulator second({"--computer", "D9", "--memory", dir.File("kept.bin"), "--save-memory", dir.File("final.bin")});
    Process again({kCompanion, "restore", second.Port(), dir.File("d9.vbk"), "--yes"}, second.Env());
    ASSERT_EQ(again.Wait(kWhole), 0) << again.Stderr();
    EXPECT_EQ(again.Stdout(), tool::DescribePlan(left) + "restored: " + std::to_string(left.writes.size()) +
                                  " blocks, " + std::to_string(left.bytesToWrite) +
                                  " bytes written to the D-type computer on " + second.Port() +
                                  ", each read back equal\n");
    EXPECT_EQ(Saved(second, dir.File("final.bin")), image);
}

TEST(LiveCompanionRestoreSlow, ADryRunPrintsThePlanAndWritesNothing) {
    TempDir dir;
    const auto image = Image(sim::Computer::Vyper2, 32760, kSeed);
    const auto reset = AfterReset(image);
    Write(dir.File("reset.bin"), reset);
    Write(dir.File("v2.vbk"), BackupOf(sim::Computer::Vyper2, image));
    Simulator sim({"--computer", "Vyper2", "--memory", dir.File("reset.bin"), "--save-memory", dir.File("after.bin")});
    Process run({kCompanion, "restore", sim.Port(), dir.File("v2.vbk"), "--dry-run"}, sim.Env());
    ASSERT_EQ(run.Wait(kWhole), 1) << run.Stderr();
    EXPECT_EQ(run.Stdout(), tool::DescribePlan(tool::PlanRestore(image, reset)));
    EXPECT_EQ(Saved(sim, dir.File("after.bin")), reset);
}

// The computer swapped while the question waits. The tool is given a link to
// A's pty; while it asks, it holds no port (A's lines are down, no exclusive
// hold), and what was typed before the question does not answer it. The link
// is then pointed at B's pty (a D6, on the same interface type), and the
// answer typed: the tool opens the link again, identifies B, and writes to
// neither: identity-mismatch, exit 1.
TEST(LiveCompanionRestoreSlow, AComputerSwappedWhileTheQuestionWaitsGetsNoWrite) {
    TempDir dir;
    const auto image = Image(sim::Computer::D9, 32767, kSeed);
    const auto reset = AfterReset(image);
    Write(dir.File("reset.bin"), reset);
    Write(dir.File("d9.vbk"), BackupOf(sim::Computer::D9, image));
    const std::string link = dir.File("port");
    Simulator a(
        {"--computer", "D9", "--memory", dir.File("reset.bin"), "--link", link, "--save-memory", dir.File("a.bin")});
    Simulator b({"--computer", "D6", "--save-memory", dir.File("b.bin")});
    Terminal tty;
    host::Command command;
    command.argv = {kCompanion, "restore", link, dir.File("d9.vbk")};
    command.stdinFrom = tty.Slave();
    command.env = host::PreloadEnv(kModemLines, a.Socket() + ":" + b.Socket());
    Process restore(std::move(command));
    tty.Type("restore\n");  // ahead of the question

    ASSERT_TRUE(restore.WaitForStderr("Type restore to go on: ", kWhole)) << restore.Stderr();
    // Taken, the answer typed ahead would have the link opened again at once.
    EXPECT_FALSE(restore.WaitForStderr("Type restore to go on: D-type", Ms{2000})) << restore.Stderr();
    ExpectReleased(a);
    const std::string repointed = link + ".new";
    ASSERT_EQ(::symlink(b.Port().c_str(), repointed.c_str()), 0);
    ASSERT_EQ(::rename(repointed.c_str(), link.c_str()), 0);
    tty.Type("restore\n");

    ASSERT_EQ(restore.Wait(Ms{60'000}), 1) << restore.Stderr();
    const std::string& err = restore.Stderr();
    EXPECT_NE(err.find("Type restore to go on: D-type interface: attempt 1 of 4\nvantrel-tool: " + dir.File("d9.vbk") +
                       ": identity byte 2 differs (backup 0x09 (9), " + link + " 0x06 (6)): the computer on " + link +
                       " is not the one the plan was made for; nothing was written\n"),
              std::string::npos)
        << err;
    for (const Simulator* sim : {&a, &b}) {
        for (const WireEvent& e : HostFrames(ParseWireLog(sim->Log()))) EXPECT_NE(e.bytes[0], 0x06) << Hex(e.bytes);
    }
    EXPECT_EQ(Saved(a, dir.File("a.bin")), reset);
    const sim::DiveComputer d6(sim::Computer::D6);
    EXPECT_EQ(Saved(b, dir.File("b.bin")), std::vector<std::uint8_t>(d6.Memory().begin(), d6.Memory().begin() + 32767));
}

// ---- quick ones --------------------------------------------------------------------

TEST(LiveCompanionRestore, ABackupOfAnotherComputerIsRefusedAfterTheIdentification) {
    TempDir dir;
    const auto d9 = Image(sim::Computer::D9, 32767, kSeed);
    Write(dir.File("d9.bin"), d9);
    Write(dir.File("c2.vbk"), BackupOf(sim::Computer::Cobra2, Image(sim::Computer::Cobra2, 32760, kSeed)));
    // Another D9's backup: its header and its identity block hold another word 2.
    tool::Backup other = tool::DecodeBackup(BackupOf(sim::Computer::D9, d9));
    other.header.identity.record.IdentityWord2 ^= 0x0001;
    other.memory[sim::kIdentityAddress] ^= 0x01;
    Write(dir.File("other.vbk"), tool::EncodeBackup(other.header.identity, 0, other.memory));
    const std::uint16_t word = other.header.identity.record.IdentityWord2;
    Simulator sim({"--computer", "D9", "--memory", dir.File("d9.bin"), "--save-memory", dir.File("after.bin")});
    const struct {
        std::string file;
        std::string message;
    } cases[] = {
        {dir.File("c2.vbk"), "the backup is of a C2/V2-type interface, " + sim.Port() + " has a D-type one"},
        {dir.File("other.vbk"), "identity word 2 differs (backup " + tool::HexAndDecimal(word, 4) + ", " + sim.Port() +
                                    " " + tool::HexAndDecimal(word ^ 1u, 4) + ")"},
    };
    for (const auto& c : cases) {
        Process run({kCompanion, "restore", sim.Port(), c.file, "--yes", "--quiet"}, sim.Env());
        ASSERT_EQ(run.Wait(Ms{60'000}), 1) << run.Stderr();
        EXPECT_EQ(run.Stderr(), "vantrel-tool: " + c.file + ": " + c.message + "\n");
        EXPECT_EQ(run.Stdout(), "");
    }
    // Identification alone: no memory read, no write.
    for (const WireEvent& e : HostFrames(ParseWireLog(sim.Log()))) {
        EXPECT_TRUE(e.bytes[0] == 0x0F || Hex(e.bytes) == "05 00 03 01 90 28 BF") << Hex(e.bytes);
    }
    EXPECT_EQ(Saved(sim, dir.File("after.bin")), d9);
}

TEST(LiveCompanionRestore, WithoutATerminalOrYesItRefusesBeforeThePortIsOpened) {
    TempDir dir;
    const auto image = Image(sim::Computer::D9, 32767, kSeed);
    Write(dir.File("d9.vbk"), BackupOf(sim::Computer::D9, image));
    Simulator sim({"--computer", "D9"});
    Process run({kCompanion, "restore", sim.Port(), dir.File("d9.vbk")}, sim.Env());  // stdin: a pipe
    ASSERT_EQ(run.Wait(Ms{10'000}), 2);
    EXPECT_EQ(run.Stderr(),
              "vantrel-tool: standard input is not a terminal, so the writes cannot be confirmed: give --yes to write "
              "without asking, or --dry-run to see the plan (see: vantrel-tool restore --help)\n");
    // Nothing reached the port: no line set, no byte sent.
    for (const WireEvent& e : ParseWireLog(sim.Log())) {
        EXPECT_NE(e.kind, WireEvent::Kind::Host) << Hex(e.bytes);
        if (e.kind == WireEvent::Kind::Lines) {
            EXPECT_NE(e.text.find('('), std::string::npos) << e.text;
        }
    }
}

}  // namespace
}  // namespace e2e
