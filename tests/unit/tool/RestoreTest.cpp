// `restore` on the virtual world: a backup put back after the simulator's
// reset, with every write read back; the refusals; a block that reads back
// different; and restores that stop half-way and are completed by another.
#include <gtest/gtest.h>

#include "ToolTestSupport.h"
#include "support/IdentityBlock.h"
#include "tool/BackupFile.h"
#include "tool/Failure.h"
#include "tool/Output.h"
#include "tool/ReadPlan.h"
#include "tool/Restore.h"
#include "unit/device/DeviceTestSupport.h"

namespace {

using namespace tool_test;
using test_support::Framed;

const std::vector<std::uint8_t> kReset = Framed({0x0B, 0x00, 0x00});
const std::vector<std::uint8_t> kIdentify = Framed({0x0F, 0x00, 0x00});

std::vector<std::uint8_t> ReadRequest(std::uint32_t address, std::uint32_t count) {
    return Framed({0x05, 0x00, 0x03, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
                   static_cast<std::uint8_t>(count)});
}

std::vector<std::uint8_t> WriteRequest(const std::vector<std::uint8_t>& memory, const tool::WriteStep& w) {
    std::vector<std::uint8_t> body = {0x06,
                                      0x00,
                                      static_cast<std::uint8_t>(w.count + 3),
                                      static_cast<std::uint8_t>(w.address >> 8),
                                      static_cast<std::uint8_t>(w.address),
                                      static_cast<std::uint8_t>(w.count)};
    body.insert(body.end(), memory.begin() + w.address, memory.begin() + w.address + w.count);
    return Framed(body);
}

// A backup that the tool made of a computer of this model, as it left the factory.
std::string BackupOf(sim::Computer model, const TempFolder& folder, const std::string& name) {
    ToolBench source(model);
    std::string file = folder.File(name);
    EXPECT_EQ(source.env.Run({"backup", kPort, file}), 0) << source.env.err;
    return file;
}

std::vector<std::uint8_t> MemoryOf(const std::string& file) { return tool::DecodeBackup(ReadBytes(file)).memory; }

std::size_t WriteRequests(const ToolBench& bench) {
    return static_cast<std::size_t>(
        std::count_if(bench.requests.begin(), bench.requests.end(), [](const auto& r) { return r[0] == 0x06; }));
}

struct Kind {
    sim::Computer computer;
    std::uint32_t size;
    Time (*answered)(int n, int m);
    std::vector<tool::WriteStep> afterReset;  // the blocks that put the backup back after a reset
    std::string typeName;
};
// The reset returns 0x0100-0x011F to 0x00 and 0x0200-0x03FF to 0xFF; where the
// factory's bytes already were so, nothing differs (one byte of the log's
// index on each, 0x0284 and 0x0277 here, and 0x03CF and 0x03C2).
const Kind kD9{sim::Computer::D9,
               32767,
               &device_test::AnsweredD,
               {{0x100, 40}, {0x200, 103}, {0x267, 120}, {0x2DF, 120}, {0x357, 120}, {0x3D0, 48}},
               "D-type"};
const Kind kVyper2{sim::Computer::Vyper2,
                   32760,
                   &device_test::AnsweredC2V2,
                   {{0x100, 40}, {0x200, 119}, {0x278, 90}, {0x2D2, 120}, {0x34A, 120}, {0x3C3, 61}},
                   "C2/V2-type"};

class RoundTrip : public ::testing::TestWithParam<Kind> {};

// Backup, reset, restore: the memory is the backup's again, each block written
// and at once read back, in the plan's order, with nothing else on the wire
// after the whole memory's reads; then verify finds it identical.
TEST_P(RoundTrip, AResetIsUndoneBlockByBlock) {
    const Kind kind = GetParam();
    TempFolder folder;
    const std::string file = BackupOf(kind.computer, folder, "before.vbk");
    const std::vector<std::uint8_t> saved = MemoryOf(file);
    ToolBench bench(kind.computer);
    for (int i = 0; i < 3; ++i) bench.computer.Answer(kReset);
    ASSERT_NE(bench.Memory(kind.size), saved);

    ASSERT_EQ(bench.env.Run({"restore", kPort, file, "--yes"}), 0) << bench.env.err;
    EXPECT_EQ(bench.Memory(kind.size), saved);
    bench.ExpectPortPutBack();

    // The computer is identified again before the first block, after the
    // fourth and after the last: the identify exchange, the pause, the
    // identity block.
    const auto reads = tool::PlanReads(kind.size);
    const std::size_t identifications = 3;
    ASSERT_EQ(bench.requests.size(), 2 + reads.size() + 2 * kind.afterReset.size() + 2 * identifications);
    for (std::size_t i = 0; i < reads.size(); ++i) {
        ASSERT_EQ(bench.requests[2 + i], ReadRequest(reads[i].address, reads[i].count)) << i;
    }
    std::size_t next = 2 + reads.size();
    const Time identification = kind.answered(3, 8) + 100ms + 500ms + kind.answered(6, 47);
    const auto expectIdentification = [&](const char* when) {
        EXPECT_EQ(bench.requests[next++], kIdentify) << when;
        EXPECT_EQ(bench.requests[next++], ReadRequest(0x190, 40)) << when;
    };
    expectIdentification("before the writes");
    Time writing = identifications * identification;
    for (std::size_t i = 0; i < kind.afterReset.size(); ++i) {
        const tool::WriteStep& w = kind.afterReset[i];
        EXPECT_EQ(bench.requests[next++], WriteRequest(saved, w)) << i;
        EXPECT_EQ(bench.requests[next++], ReadRequest(w.address, w.count)) << i;
        // A write goes at once; its read-back has the read's pause before it.
        writing +=
            kind.answered(static_cast<int>(w.count) + 6, 7) + 500ms + kind.answered(6, static_cast<int>(w.count) + 7);
        if (i == 3) expectIdentification("after 4 blocks");
    }
    expectIdentification("after the last block");
    // The write phase began when the last memory read was answered.
    std::vector<Time> readPauses;
    for (const sim::TraceEntry& e : bench.world.Trace()) {
        if (e.kind == sim::TraceEntry::Kind::Sleep && e.argument == 500) readPauses.push_back(e.at);
    }
    const Time lastRead = readPauses[readPauses.size() - kind.afterReset.size() - identifications - 1];
    const Time writesBegan = lastRead + 500ms + kind.answered(6, static_cast<int>(reads.back().count) + 7);
    EXPECT_EQ(bench.world.Now() - writesBegan, writing);

    const tool::RestorePlan plan = tool::PlanRestore(saved, bench.Memory(kind.size));
    EXPECT_TRUE(plan.Identical());
    std::uint32_t bytes = 0;
    std::string blocks;
    for (const auto& w : kind.afterReset) {
        bytes += w.count;
        char line[64];
        std::snprintf(line, sizeof line, "  0x%04X-0x%04X %5u bytes\n", static_cast<unsigned>(w.address),
                      static_cast<unsigned>(w.address + w.count - 1), static_cast<unsigned>(w.count));
        blocks += line;
    }
    const std::string& out = bench.env.out;
    EXPECT_EQ(out.substr(out.find("to write:")), "to write: 6 blocks, " + std::to_string(bytes) + " bytes:\n" + blocks +
                                                     "restored: 6 blocks, " + std::to_string(bytes) +
                                                     " bytes written to the " + kind.typeName +
                                                     " computer on COM7, each read back equal\n");
    // Progress of both phases, one plain line for each tenth reached: all ten
    // of the reads; of the six blocks, the tenths that a block reaches.
    const std::string& err = bench.env.err;
    EXPECT_NE(err.find("restore (reading): 100% (" + std::to_string(kind.size) + " of "), std::string::npos) << err;
    EXPECT_NE(
        err.find("restore (writing): 100% (" + std::to_string(bytes) + " of " + std::to_string(bytes) + " bytes)\n"),
        std::string::npos)
        << err;
    // And before them the search's attempts: one for the D9, the D-type four and one for the Vyper2.
    const int attempts = kind.computer == sim::Computer::D9 ? 1 : 5;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), attempts + 10 + 5) << err;

    bench.env.out.clear();
    EXPECT_EQ(bench.env.Run({"verify", kPort, file}), 0);
    EXPECT_EQ(bench.env.out, "identical\n");
}

INSTANTIATE_TEST_SUITE_P(Types, RoundTrip, ::testing::Values(kD9, kVyper2),
                         [](const auto& info) { return std::string(sim::ComputerName(info.param.computer)); });

TEST(Restore, AnEqualMemoryIsLeftAloneDryRunOrNot) {
    TempFolder folder;
    const std::string file = BackupOf(sim::Computer::D9, folder, "d9.vbk");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"restore", kPort, file, "--yes"}, {"restore", kPort, file, "--dry-run"}}) {
        ToolBench bench(sim::Computer::D9);
        EXPECT_EQ(bench.env.Run(args), 0) << bench.env.err;
        EXPECT_EQ(bench.env.out, "already identical: nothing written\n");
        EXPECT_EQ(WriteRequests(bench), 0u);
        EXPECT_EQ(bench.requests.size(), 2u + 274u);
        bench.ExpectPortPutBack();
    }
}

TEST(Restore, ADryRunPrintsThePlanWritesNothingAndExitsAsVerify) {
    TempFolder folder;
    const std::string file = BackupOf(sim::Computer::Cobra2, folder, "c2.vbk");
    ToolBench bench(sim::Computer::Cobra2);
    bench.computer.Answer(kReset);
    const auto reset = bench.Memory(32760);
    EXPECT_EQ(bench.env.Run({"restore", kPort, file, "--dry-run"}), 1) << bench.env.err;
    EXPECT_EQ(bench.env.out, tool::DescribePlan(tool::PlanRestore(MemoryOf(file), reset)));
    EXPECT_EQ(bench.env.out.substr(0, bench.env.out.find('\n')), "542 bytes differ, in 4 ranges:");
    EXPECT_EQ(WriteRequests(bench), 0u);
    EXPECT_EQ(bench.Memory(32760), reset);
    EXPECT_EQ(bench.env.linesAsked, 0);
}

// Every refusal: what it says, its exit status, and how far it let the tool go.
struct Refusal {
    const char* name;
    std::function<void(FakeEnvironment&)> arrange;
    std::vector<std::string> flags;
    int status;
    std::string message;   // the end of stderr
    std::size_t requests;  // request frames the computer saw
    bool portOpened = true;
    bool whole = true;  // false: the message is the start of the last line (the system's reason follows)
};

class RestoreRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(RestoreRefusal, WritesNothing) {
    const Refusal& c = GetParam();
    TempFolder folder;
    std::string file = BackupOf(sim::Computer::D9, folder, "d9.vbk");
    if (std::string(c.name) == "ABackupOfTheOtherType") file = BackupOf(sim::Computer::Cobra2, folder, "c2.vbk");
    // Another computer's backup (its identity block holds the word too), or
    // one whose header alone was changed.
    const bool whole = std::string(c.name) == "AnIdentityFieldDiffers";
    if (whole || std::string(c.name) == "AFileThatDisagreesWithItself") {
        tool::Backup backup = tool::DecodeBackup(ReadBytes(file));
        backup.header.identity.record.IdentityWord5 ^= 0x0100;
        if (whole) test_support::PutIdentityWords(backup.header.identity.record, backup.memory);
        WriteBytes(file, tool::EncodeBackup(backup.header.identity, backup.header.utcSeconds, backup.memory));
    }
    if (std::string(c.name) == "ADamagedFile") WriteBytes(file, {'V', 'A', 'N', 'T'});
    if (std::string(c.name) == "NoSuchFile") file = folder.File("missing.vbk");
    ToolBench bench(sim::Computer::D9);
    bench.computer.Answer(kReset);
    const auto before = bench.Memory(32767);
    c.arrange(bench.env);
    std::vector<std::string> args = {"restore", kPort, file};
    args.insert(args.end(), c.flags.begin(), c.flags.end());

    EXPECT_EQ(bench.env.Run(args), c.status);
    EXPECT_EQ(WriteRequests(bench), 0u);
    EXPECT_EQ(bench.Memory(32767), before);
    EXPECT_EQ(bench.requests.size(), c.requests);
    if (c.portOpened) {
        bench.ExpectPortPutBack();
    } else {
        EXPECT_TRUE(bench.world.Opens().empty());
    }
    std::string expected = c.message;
    for (std::size_t at; (at = expected.find("FILE")) != std::string::npos;) expected.replace(at, 4, file);
    const std::string& err = bench.env.err;
    if (!c.whole) {
        EXPECT_EQ(err.rfind(expected, 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        return;
    }
    ASSERT_GE(err.size(), expected.size()) << err;
    EXPECT_EQ(err.substr(err.size() - expected.size()), expected) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreRefusal,
    ::testing::Values(
        Refusal{"StdinIsNoTerminalAndNoYes",
                [](FakeEnvironment&) {},
                {},
                2,
                "vantrel-tool: standard input is not a terminal, so the writes cannot be confirmed: give --yes to "
                "write without asking, or --dry-run to see the plan (see: vantrel-tool restore --help)\n",
                0,
                false},
        Refusal{"ADamagedFile",
                [](FakeEnvironment&) {},
                {"--yes"},
                1,
                "vantrel-tool: FILE: not a backup file (it does not start with the backup magic)\n",
                0,
                false},
        Refusal{
            "NoSuchFile", [](FakeEnvironment&) {}, {"--yes"}, 1, "vantrel-tool: FILE: cannot open: ", 0, false, false},
        Refusal{"AFileThatDisagreesWithItself",
                [](FakeEnvironment&) {},
                {"--yes"},
                1,
                "vantrel-tool: FILE: the header's identity word 5, 0x0311 (785), is not what the memory's identity "
                "block holds at 0x0192-0x0193, 0x0211 (529): the file disagrees with itself\n",
                0,
                false},
        Refusal{"ABackupOfTheOtherType",
                [](FakeEnvironment&) {},
                {"--yes"},
                1,
                "vantrel-tool: FILE: the backup is of a C2/V2-type interface, COM7 has a D-type one\n",
                2},
        Refusal{"AnIdentityFieldDiffers",
                [](FakeEnvironment&) {},
                {"--yes"},
                1,
                "vantrel-tool: FILE: identity word 5 differs (backup 0x0311 (785), COM7 0x0211 (529))\n",
                2},
        Refusal{"AnswerNotRestore",
                [](FakeEnvironment& env) {
                    env.inTerminal = true;
                    env.input = {"yes"};
                },
                {},
                130,
                "Write 6 blocks (551 bytes) of FILE to the computer on COM7? Type restore to go on: "
                "restore: not confirmed; nothing was written\nvantrel-tool: cancelled\n",
                2 + 274},
        Refusal{"EndOfInputAtTheQuestion",
                [](FakeEnvironment& env) { env.inTerminal = true; },
                {},
                130,
                "Type restore to go on: \nrestore: not confirmed; nothing was written\nvantrel-tool: cancelled\n",
                2 + 274},
        // Typed before the question was asked: thrown away, so no answer came.
        Refusal{"AnAnswerTypedAheadOfTheQuestion",
                [](FakeEnvironment& env) {
                    env.inTerminal = true;
                    env.typedAhead = {"restore"};
                },
                {},
                130,
                "Type restore to go on: \nrestore: not confirmed; nothing was written\nvantrel-tool: cancelled\n",
                2 + 274},
        Refusal{"CtrlCAtTheQuestion",
                [](FakeEnvironment& env) {
                    env.inTerminal = true;
                    env.input = {"restore"};
                    env.cancelAtPrompt = true;
                },
                {},
                130,
                "Type restore to go on: \nvantrel-tool: cancelled\n",
                2 + 274}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Restore, AtATerminalTheAnswerRestoreGoesOn) {
    TempFolder folder;
    const std::string file = BackupOf(sim::Computer::D9, folder, "d9.vbk");
    ToolBench bench(sim::Computer::D9);
    bench.computer.Answer(kReset);
    bench.env.inTerminal = true;
    bench.env.input = {"  restore "};
    ASSERT_EQ(bench.env.Run({"restore", kPort, file}), 0) << bench.env.err;
    EXPECT_EQ(bench.env.linesAsked, 1);
    EXPECT_EQ(bench.Memory(32767), MemoryOf(file));
    // Once answered, the port is opened again and the computer searched for
    // (its type alone), then the writes go.
    EXPECT_NE(bench.env.err.find("Write 6 blocks (551 bytes) of " + file +
                                 " to the computer on COM7? Type restore to go on: D-type interface: attempt 1 of 4\n"
                                 "restore (writing): 20% (143 of 551 bytes)\n"),
              std::string::npos)
        << bench.env.err;
}

// At a terminal both phases draw a bar, each ended before what comes next: the
// plan, the question, the result.
TEST(Restore, AtATerminalEachBarEndsBeforeTheNextLine) {
    TempFolder folder;
    const std::string file = BackupOf(sim::Computer::D9, folder, "d9.vbk");
    ToolBench bench(sim::Computer::D9);
    bench.computer.Answer(kReset);
    bench.env.errTerminal = true;
    bench.env.inTerminal = true;
    bench.env.input = {"restore"};
    ASSERT_EQ(bench.env.Run({"restore", kPort, file}), 0) << bench.env.err;
    const std::string& both = bench.env.both;
    const auto before = [&](const std::string& text) {
        const std::size_t at = both.find(text);
        return at == std::string::npos || at == 0 ? std::string("(not found)") : both.substr(at - 3, 3);
    };
    EXPECT_EQ(before("542 bytes differ"), "  \n");  // the reading bar's padding, then its end
    EXPECT_EQ(before("Write 6 blocks"), "es\n");    // after the plan's last line
    EXPECT_EQ(before("restored: 6 blocks"), "  \n");
    // The search's status and what it found (before the plan, and again once
    // answered), then a bar per read and per block.
    EXPECT_EQ(std::count(both.begin(), both.end(), '\r'), 2 + 274 + 2 + 6);
    EXPECT_EQ(both.back(), '\n');
}

// restore --from DIR names the backup it picked wherever the file is named:
// before the plan, in the question, in the JSON. A newer file of this computer
// whose identity block disagrees with its header is passed over, and said so.
TEST(RestoreFrom, NamesTheBackupItPicked) {
    TempFolder folder;
    const std::string dir = folder.File("");
    const std::string older = BackupOf(sim::Computer::D9, folder, "older.vbk");
    tool::Backup newer = tool::DecodeBackup(ReadBytes(older));
    newer.memory[0x194] ^= 0x01;
    const std::string disagreeing = folder.File("newer.vbk");
    WriteBytes(disagreeing, tool::EncodeBackup(newer.header.identity, newer.header.utcSeconds + 60, newer.memory));
    const std::string picked = "the newest backup of this computer in " + dir + ": " + older + "\n";
    const std::uint16_t word = newer.header.identity.record.IdentityWord3;
    const std::string passedOver = "restore: passed over " + disagreeing + ": the header's identity word 3, " +
                                   tool::HexAndDecimal(word, 4) +
                                   ", is not what the memory's identity block holds at 0x0194-0x0195, " +
                                   tool::HexAndDecimal(word ^ 1u, 4) + ": the file disagrees with itself\n";
    struct Case {
        std::vector<std::string> flags;
        int status;
    };
    for (const Case& c : std::vector<Case>{{{}, 0}, {{"--dry-run"}, 1}, {{"--dry-run", "--json"}, 1}}) {
        ToolBench bench(sim::Computer::D9);
        bench.computer.Answer(kReset);
        bench.env.inTerminal = true;
        bench.env.input = {"restore"};
        std::vector<std::string> args = {"restore", kPort, "--from", dir};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        ASSERT_EQ(bench.env.Run(args), c.status) << bench.env.err;
        const std::string& out = bench.env.out;
        const std::string& err = bench.env.err;
        EXPECT_NE(err.find(passedOver), std::string::npos) << err;
        if (c.flags.empty()) {
            EXPECT_EQ(out.rfind(picked, 0), 0u) << out;
            EXPECT_NE(err.find("Write 6 blocks (551 bytes) of " + older + " to the computer on COM7?"),
                      std::string::npos)
                << err;
            EXPECT_EQ(bench.Memory(32767), MemoryOf(older));
        } else if (c.flags.size() == 1) {
            EXPECT_EQ(out, picked + tool::DescribePlan(tool::PlanRestore(MemoryOf(older), bench.Memory(32767))));
        } else {
            EXPECT_EQ(nlohmann::json::parse(out)["file"], older);
        }
    }
}

// ---- a block that reads back different -------------------------------------------

// A block that did not land is written again and read back again, and the
// restore goes on: the first block, none of whose bytes landed; the second
// (0x0200-0x0266), whose last byte alone was found as it was.
TEST(RestoreReadBack, ABlockThatDidNotLandIsWrittenAgain) {
    TempFolder folder;
    const std::string file = BackupOf(sim::Computer::D9, folder, "d9.vbk");
    struct Case {
        int unsavedWrites;
        std::size_t block;  // of the plan, from 0
        tool::WriteStep step;
        std::string differs;  // the first address that read back different
    };
    for (const Case& c : std::vector<Case>{{1, 0, {0x100, 40}, "0x0100"}, {0, 1, {0x200, 103}, "0x0266"}}) {
        sim::Faults faults;
        faults.unsavedWrites = c.unsavedWrites;
        ToolBench bench(sim::Computer::D9, faults);
        bench.computer.Answer(kReset);
        // After the identification, the reads and the identification again:
        // block 1's write and read-back, then block 2's write, whose last byte
        // goes back to what it was before its read-back.
        const std::uint8_t erased = bench.computer.Memory()[0x266];
        ASSERT_NE(erased, MemoryOf(file)[0x266]);
        bench.atRequest = [&](int n) {
            if (c.unsavedWrites == 0 && n == 2 + 274 + 2 + 4) bench.computer.Memory()[0x266] = erased;
        };
        ASSERT_EQ(bench.env.Run({"restore", kPort, file, "--yes"}), 0) << bench.env.err;
        EXPECT_EQ(bench.Memory(32767), MemoryOf(file));
        // That block twice, each time read back; the others once.
        EXPECT_EQ(WriteRequests(bench), 7u);
        const std::size_t at = 2 + 274 + 2 + 2 * c.block;
        EXPECT_EQ(bench.requests[at], bench.requests[at + 2]);
        EXPECT_EQ(bench.requests[at + 1], ReadRequest(c.step.address, c.step.count));
        EXPECT_EQ(bench.requests[at + 3], ReadRequest(c.step.address, c.step.count));
        EXPECT_NE(
            bench.env.err.find("restore: the block at " + tool::Hex(c.step.address, 4) + " read back different from " +
                               c.differs + "; writing it again (attempt 2 of 3)\n"),
            std::string::npos)
            << bench.env.err;
    }
}

TEST(RestoreReadBack, ABlockThatNeverLandsFailsNamingTheAddress) {
    TempFolder folder;
    const std::string file = BackupOf(sim::Computer::D9, folder, "d9.vbk");
    const std::vector<std::uint8_t> saved = MemoryOf(file);
    sim::Faults faults;
    faults.unsavedWrites = sim::Faults::kEvery;
    ToolBench bench(sim::Computer::D9, faults);
    bench.computer.Answer(kReset);
    EXPECT_EQ(bench.env.Run({"restore", kPort, file, "--yes"}), 1);
    EXPECT_EQ(WriteRequests(bench), 3u);
    EXPECT_EQ(bench.requests.size(), 2u + 274u + 2u + 6u);
    bench.ExpectPortPutBack();
    char expected[400];
    std::snprintf(expected, sizeof expected,
                  "restore: the block at 0x0100 read back different from 0x0100; writing it again (attempt 3 of 3)\n"
                  "restore: 0 of 6 blocks written; run restore again to complete it (it compares the memory again "
                  "first, so it is safe to repeat)\n"
                  "vantrel-tool: COM7: writing 40 bytes at 0x0100 failed (read back, 0x0100 holds 0x00 where 0x%02X "
                  "was written; 3 attempts)\n",
                  saved[0x100]);
    const std::string& err = bench.env.err;
    ASSERT_GE(err.size(), std::strlen(expected));
    EXPECT_EQ(err.substr(err.size() - std::strlen(expected)), expected) << err;
}

// Ctrl-C while a block reads back different: it is not written again.
TEST(RestoreReadBack, ACancelComesBeforeTheBlockIsWrittenAgain) {
    TempFolder folder;
    const std::string file = BackupOf(sim::Computer::D9, folder, "d9.vbk");
    sim::Faults faults;
    faults.unsavedWrites = sim::Faults::kEvery;
    ToolBench bench(sim::Computer::D9, faults);
    bench.computer.Answer(kReset);
    bench.cancelAtRequest = 2 + 274 + 2 + 2;  // the first block's read-back
    EXPECT_EQ(bench.env.Run({"restore", kPort, file, "--yes"}), 130);
    EXPECT_EQ(WriteRequests(bench), 1u);
    EXPECT_EQ(bench.requests.size(), 2u + 274u + 2u + 2u);
    const std::string& err = bench.env.err;
    EXPECT_EQ(err.substr(err.find("restore: ")),
              "restore: the block at 0x0100 read back different from 0x0100; writing it again (attempt 2 of 3)\n"
              "restore: 0 of 6 blocks written; run restore again to complete it (it compares the memory again first, "
              "so it is safe to repeat)\nvantrel-tool: cancelled\n");
    bench.ExpectPortPutBack();
}

// The job's side of the same: the failures carry their kinds.
class RecordingReporter final : public tool::RestoreReporter {
public:
    void Planned(const tool::RestorePlan&) override { events.push_back("planned"); }
    bool Confirm(const tool::RestorePlan&) override {
        events.push_back("confirm");
        return true;
    }
    void Writing(const tool::RestorePlan&) override { events.push_back("writing"); }
    void Written(std::size_t blocks, std::uint32_t bytes, const tool::RestorePlan&) override {
        events.push_back("written " + std::to_string(blocks) + " " + std::to_string(bytes));
    }
    void Retrying(const tool::WriteStep& block, std::uint32_t address, int attempt) override {
        events.push_back("retry " + std::to_string(block.address) + " " + std::to_string(address) + " " +
                         std::to_string(attempt));
    }
    void Interrupted(std::size_t blocks, const tool::RestorePlan&) override {
        events.push_back("interrupted " + std::to_string(blocks));
    }
    std::vector<std::string> events;
};

TEST(RestoreReadBack, FailuresCarryTheirKinds) {
    TempFolder folder;
    const std::string file = BackupOf(sim::Computer::D9, folder, "d9.vbk");
    const tool::Backup backup = tool::DecodeBackup(ReadBytes(file));
    tool::Backup other = backup;
    other.header.identity.record.IdentityByte2 ^= 1;
    sim::Faults faults;
    faults.unsavedWrites = sim::Faults::kEvery;
    ToolBench bench(sim::Computer::D9, faults);
    bench.computer.Answer(kReset);
    struct Case {
        const tool::Backup* backup;
        tool::ErrorKind kind;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {&other, tool::ErrorKind::IdentityMismatch, {}},
        {&backup,
         tool::ErrorKind::WriteMismatch,
         {"planned", "confirm", "writing", "retry 256 256 2", "retry 256 256 3", "interrupted 0"}},
    };
    for (const Case& c : cases) {
        RecordingReporter reporter;
        tool::Session session(kPort, bench.env);
        try {
            tool::Restore(session, *c.backup, file, tool::RestoreMode::Ask, reporter);
            ADD_FAILURE() << "no failure";
        } catch (const tool::Failure& e) {
            EXPECT_EQ(e.Kind(), c.kind) << e.what();
            EXPECT_EQ(e.Subject(), c.kind == tool::ErrorKind::IdentityMismatch ? file : kPort);
        }
        EXPECT_EQ(reporter.events, c.events);
    }
}

// ---- the computer the writes go to --------------------------------------------------

// While the question waits, no port is held: closed, put back, both lines
// down. Once answered, the port is opened as the type found alone (no D-type
// search before a C2/V2-type computer) and the computer identified again.
TEST(RestoreIdentity, ThePortIsLetGoWhileTheQuestionWaits) {
    TempFolder folder;
    const std::string file = BackupOf(sim::Computer::Vyper2, folder, "v2.vbk");
    ToolBench bench(sim::Computer::Vyper2);
    bench.computer.Answer(kReset);
    bench.env.inTerminal = true;
    bench.env.input = {"restore"};
    bench.env.atQuestion = [&] {
        bench.ExpectPortPutBack();
        EXPECT_EQ(bench.world.Port(kPort16).lines, (sim::LineState{false, false}));
        EXPECT_EQ(bench.world.Opens().size(), 2u);  // D-type, then C2/V2-type
    };
    ASSERT_EQ(bench.env.Run({"restore", kPort, file}), 0) << bench.env.err;
    EXPECT_EQ(bench.env.linesAsked, 1);
    EXPECT_EQ(bench.world.Opens().size(), 3u);
    EXPECT_EQ(bench.Memory(32760), MemoryOf(file));
}

// A computer whose identity block differs from the backup's beyond the
// identity values (a byte of its model name): the block is never written, and
// restore says what it left, after the reset's blocks or alone.
TEST(RestoreIdentity, WhatDiffersInTheIdentityBlockIsLeft) {
    TempFolder folder;
    const std::string file = BackupOf(sim::Computer::D9, folder, "d9.vbk");
    const std::string left =
        "left as they are, in the identity block (0x0190-0x01B7), which restore never writes: 1 byte:\n"
        "  0x0198             1 byte\n";
    struct Case {
        bool reset;
        std::size_t writes;
        std::string end;  // of stdout
    };
    const std::vector<Case> cases = {
        {true, 6,
         left + "restored: 6 blocks, 551 bytes written to the D-type computer on COM7, each read back equal; "
                "1 byte of the identity block left as it is\n"},
        {false, 0, left + "nothing written: only the identity block differs (1 byte), which restore never writes\n"},
    };
    for (const Case& c : cases) {
        ToolBench bench(sim::Computer::D9);
        if (c.reset) bench.computer.Answer(kReset);
        bench.computer.Memory()[0x198] = 'X';  // "D9 WRIST" -> "X9 WRIST"
        ASSERT_EQ(bench.env.Run({"restore", kPort, file, "--yes"}), 0) << bench.env.err;
        EXPECT_EQ(WriteRequests(bench), c.writes);
        std::vector<std::uint8_t> expected = MemoryOf(file);
        expected[0x198] = 'X';
        EXPECT_EQ(bench.Memory(32767), expected);
        const std::string& out = bench.env.out;
        ASSERT_GE(out.size(), c.end.size()) << out;
        EXPECT_EQ(out.substr(out.size() - c.end.size()), c.end);
    }
}

// Another D9 on the cable (its serial number differs, and so does its own
// memory): put on while the question waits, while the memory is read (with
// --yes), with the second block's write, or with its read-back. Nothing is
// written to it but the blocks that went out before the identity was read
// again; the writes stop at once and say where the blocks went.
struct Swap {
    const char* name;
    bool atTheQuestion;     // else --yes, and at request `atRequest`
    int atRequest;          // counted from 1: identification 2, reads 274, identification 2, blocks 2 each
    std::string message;    // after "vantrel-tool: FILE: identity word 3 differs (...): "
    std::size_t toBackups;  // write requests that reached the backup's computer
    std::size_t toOther;
    std::size_t written;  // blocks counted as written: those the identity held after
};

class RestoreSwapped : public ::testing::TestWithParam<Swap> {};

TEST_P(RestoreSwapped, TheOtherComputerGetsNothingMore) {
    const Swap& c = GetParam();
    TempFolder folder;
    const std::string file = BackupOf(sim::Computer::D9, folder, "d9.vbk");
    ToolBench bench(sim::Computer::D9);
    bench.computer.Answer(kReset);
    sim::DiveComputer other(sim::Computer::D9);
    other.Memory()[0x190 + 4] ^= 0x01;                                    // serial number: identity word 3
    std::fill_n(other.Memory().begin() + 0x100, 32, std::uint8_t{0x55});  // its own settings and log
    std::fill_n(other.Memory().begin() + 0x200, 512, std::uint8_t{0x55});
    const std::vector<std::uint8_t> otherIdentity(other.Memory().begin() + 0x190, other.Memory().begin() + 0x190 + 40);
    const sim::DiveComputer* behind = &bench.computer;
    const auto swap = [&] {
        bench.iface->PutComputer(&other);
        behind = &other;
    };
    std::size_t toBackups = 0;
    std::size_t toOther = 0;
    bench.atRequest = [&](int n) {
        if (!c.atTheQuestion && n == c.atRequest) swap();
        if (bench.requests.back()[0] == 0x06) ++(behind == &other ? toOther : toBackups);
    };
    std::vector<std::string> args = {"restore", kPort, file, "--json"};
    if (c.atTheQuestion) {
        bench.env.inTerminal = true;
        bench.env.input = {"restore"};
        bench.env.atQuestion = swap;
    } else {
        args.push_back("--yes");
    }

    EXPECT_EQ(bench.env.Run(args), 1);
    EXPECT_EQ(toBackups, c.toBackups);
    EXPECT_EQ(toOther, c.toOther);
    bench.ExpectPortPutBack();
    const std::uint16_t word = MemoryOf(file)[0x194] | (MemoryOf(file)[0x195] << 8);
    const std::string expected = "vantrel-tool: " + file + ": identity word 3 differs (backup " +
                                 tool::HexAndDecimal(word, 4) + ", COM7 " + tool::HexAndDecimal(word ^ 1u, 4) +
                                 "): " + c.message + "\n";
    const std::string& err = bench.env.err;
    ASSERT_GE(err.size(), expected.size()) << err;
    EXPECT_EQ(err.substr(err.size() - expected.size()), expected) << err;
    const std::string note = "restore: " + std::to_string(c.written) + " of 6 blocks written; run restore again";
    EXPECT_EQ(err.find(note) != std::string::npos, c.toBackups + c.toOther > 0) << err;
    EXPECT_EQ(std::vector<std::uint8_t>(other.Memory().begin() + 0x190, other.Memory().begin() + 0x190 + 40),
              std::vector<std::uint8_t>(otherIdentity.begin(), otherIdentity.end()));
    const auto json = nlohmann::json::parse(bench.env.out);
    EXPECT_EQ(json["error"]["kind"], "identity-mismatch");
    EXPECT_EQ(json["error"]["file"], file);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreSwapped,
    ::testing::Values(
        Swap{"WhileTheQuestionWaits", true, 0,
             "the computer on COM7 is not the one the plan was made for; nothing was written", 0, 0, 0},
        Swap{"WhileTheMemoryIsRead", false, 2 + 274,
             "the computer on COM7 is not the one the plan was made for; nothing was written", 0, 0, 0},
        // Blocks 2 to 4 go to it; the identity read after the fourth stops the rest.
        Swap{"AtTheSecondBlocksWrite", false, 2 + 274 + 2 + 3,
             "another computer is on COM7 now, so the writes stopped: blocks 1 to 4 of 6 (at 0x0100, 0x0200, 0x0267, "
             "0x02DF) went to the backup's computer or to the one on COM7 now; nothing more was written",
             1, 3, 0},
        // Blocks 5 and 6, after the identity held: the one read after the last stops it.
        Swap{"AtTheFifthBlocksWrite", false, 2 + 274 + 2 + 8 + 2 + 1,
             "another computer is on COM7 now, so the writes stopped: blocks 1 to 4 of 6 went to the backup's "
             "computer (its identity held after them); blocks 5 and 6 (at 0x0357, 0x03D0), written since, went to it "
             "or to the one on COM7 now; nothing more was written",
             4, 2, 4},
        // Its read-back holds neither side's bytes: the identity is read at once.
        Swap{"AtTheSecondBlocksReadBack", false, 2 + 274 + 2 + 4,
             "another computer is on COM7 now, so the writes stopped: blocks 1 and 2 of 6 (at 0x0100, 0x0200) went "
             "to the backup's computer or to the one on COM7 now; nothing more was written",
             2, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- stopped half-way, completed by the next restore --------------------------------

struct Stop {
    const char* name;
    sim::Faults faults;
    int cancelAtRequest;
    int status;
    std::string note;    // stderr from the note on
    std::size_t landed;  // blocks in memory when it stopped
};

class RestoreStopped : public ::testing::TestWithParam<Stop> {};

TEST_P(RestoreStopped, TheNextRestoreCompletesIt) {
    const Stop& c = GetParam();
    TempFolder folder;
    const std::string file = BackupOf(sim::Computer::D9, folder, "d9.vbk");
    const std::vector<std::uint8_t> saved = MemoryOf(file);
    ToolBench first(sim::Computer::D9, c.faults);
    first.computer.Answer(kReset);
    first.cancelAtRequest = c.cancelAtRequest;
    EXPECT_EQ(first.env.Run({"restore", kPort, file, "--yes"}), c.status);
    const std::string& err = first.env.err;
    ASSERT_NE(err.find("restore: "), std::string::npos) << err;
    EXPECT_EQ(err.substr(err.find("restore: ")), c.note) << err;
    const tool::RestorePlan left = tool::PlanRestore(saved, first.Memory(32767));
    EXPECT_EQ(left.writes.size(), 6 - c.landed);

    // The computer keeps its memory: plugged in again, the next restore diffs
    // again and writes only what is left.
    ToolBench second(sim::Computer::D9);
    const auto kept = first.computer.Memory();
    std::copy(kept.begin(), kept.end(), second.computer.Memory().begin());
    ASSERT_EQ(second.env.Run({"restore", kPort, file, "--yes"}), 0) << second.env.err;
    EXPECT_EQ(second.Memory(32767), saved);
    EXPECT_EQ(WriteRequests(second), 6 - c.landed);
    EXPECT_NE(second.env.out.find("restored: " + std::to_string(6 - c.landed) + " blocks"), std::string::npos);
}

sim::Faults UnplugAt(int request) {
    sim::Faults faults;
    faults.unplugAfterRequests = request;
    return faults;
}

sim::Faults UnplugAtWrite(int write) {
    sim::Faults faults;
    faults.unplugAtWrite = write;
    return faults;
}

// Identification is 2 requests, the memory 274 reads, the identification
// again 2; then each block is its write and its read-back.
INSTANTIATE_TEST_SUITE_P(
    Cases, RestoreStopped,
    ::testing::Values(
        // The third block's write reaches the computer, which takes it in; the
        // reply never comes back.
        Stop{
            "UnpluggedAtAWrite", UnplugAtWrite(3), 0, 1,
            "restore: 2 of 6 blocks written; run restore again to complete it (it compares the memory again first, "
            "so it is safe to repeat)\n"
            "vantrel-tool: COM7: writing 120 bytes at 0x0267 failed: the dive computer did not answer in time (Listen: "
            "Partial Data Read)\n",
            3},
        Stop{"UnpluggedAtAReadBack", UnplugAt(2 + 274 + 2 + 4), 0, 1,
             "restore: 1 of 6 blocks written; run restore again to complete it (it compares the memory again first, "
             "so it is safe to repeat)\n"
             "vantrel-tool: COM7: reading 103 bytes at 0x0200 failed 4 times: the dive computer did not answer in time "
             "(Listen: Partial Data Read)\n",
             2},
        // A cancel while the second block is written: that block is finished
        // and read back, then the restore stops.
        Stop{"CancelledDuringAWrite",
             {},
             2 + 274 + 2 + 3,
             130,
             "restore: 2 of 6 blocks written; run restore again to complete it (it compares the memory again first, "
             "so it is safe to repeat)\n"
             "vantrel-tool: cancelled\n",
             2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
