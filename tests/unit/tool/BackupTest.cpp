// `backup` on the virtual world: the file, the exact schedule of the reads, the
// progress, every failure path, and the check of each reply's header.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ToolTestSupport.h"
#include "sim/ScriptedPeer.h"
#include "tool/BackupFile.h"
#include "tool/Command.h"
#include "tool/Failure.h"
#include "tool/Output.h"
#include "tool/Progress.h"
#include "tool/ReadPlan.h"
#include "unit/device/DeviceTestSupport.h"

namespace {

using namespace tool_test;

std::vector<std::uint8_t> ReadRequest(std::uint32_t address, std::uint32_t count) {
    return device_test::Framed({0x05, 0x00, 0x03, static_cast<std::uint8_t>(address >> 8),
                                static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(count)});
}

struct Kind {
    sim::Computer computer;
    tool::InterfaceKind type;
    std::uint32_t size;
    Time (*answered)(int n, int m);
};
const Kind kD9{sim::Computer::D9, tool::InterfaceKind::D, 32767, &device_test::AnsweredD};
const Kind kCobra2{sim::Computer::Cobra2, tool::InterfaceKind::C2V2, 32760, &device_test::AnsweredC2V2};

class WholeBackup : public ::testing::TestWithParam<Kind> {};

// The file is the header and the computer's memory from address 0 to the
// class's highest; the requests after detection are the read plan's, in
// order; each read is its 500 ms pause and its exchange and nothing else.
TEST_P(WholeBackup, FileRequestsAndScheduleAreExact) {
    const Kind kind = GetParam();
    ToolBench bench(kind.computer);
    TempFolder folder;
    const std::string file = folder.File("memory.vbk");
    ASSERT_EQ(bench.env.Run({"backup", kPort, file}), 0) << bench.env.err;

    const auto bytes = ReadBytes(file);
    const tool::Backup backup = tool::DecodeBackup(bytes);
    EXPECT_EQ(backup.memory, bench.Memory(kind.size));
    EXPECT_EQ(backup.header.identity.type, kind.type);
    EXPECT_EQ(backup.header.utcSeconds, bench.env.utc);
    const auto id = sim::DiveComputer::IdentifyBytes(kind.computer);
    EXPECT_EQ(backup.header.identity.record.IdentityByte1, id[0]);
    EXPECT_EQ(backup.header.identity.record.IdentityByte4, id[3]);
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"memory.vbk"});
    bench.ExpectPortPutBack();

    const auto plan = tool::PlanReads(kind.size);
    ASSERT_EQ(bench.requests.size(), 2 + plan.size());  // identify, identity block, the plan
    for (std::size_t i = 0; i < plan.size(); ++i) {
        ASSERT_EQ(bench.requests[2 + i], ReadRequest(plan[i].address, plan[i].count)) << i;
    }

    // The pauses before the memory reads are the last plan.size() of 500 ms.
    std::vector<Time> readPauses;
    for (const sim::TraceEntry& e : bench.world.Trace()) {
        if (e.kind == sim::TraceEntry::Kind::Sleep && e.argument == 500) readPauses.push_back(e.at);
    }
    ASSERT_GE(readPauses.size(), plan.size());
    const Time first = readPauses[readPauses.size() - plan.size()];
    Time schedule{0};
    for (const tool::ReadStep& step : plan) {
        schedule += 500ms + kind.answered(6, static_cast<int>(step.count) + 7);
    }
    EXPECT_EQ(bench.world.Now() - first, schedule);
    // About three minutes, as the help says.
    EXPECT_GT(schedule, 170s);
    EXPECT_LT(schedule, 190s);
    EXPECT_EQ(bench.env.out, "backed up " + std::to_string(kind.size) + " bytes of the " +
                                 std::string(tool::InterfaceName(kind.type)) + " computer (" +
                                 std::string(tool::ComputersOf(kind.type)) + ") on COM7 to " + file + "\n");
}

INSTANTIATE_TEST_SUITE_P(Types, WholeBackup, ::testing::Values(kD9, kCobra2),
                         [](const auto& info) { return std::string(sim::ComputerName(info.param.computer)); });

TEST(BackupProgress, OnePlainLinePerTenthWhenStderrIsNoTerminal) {
    ToolBench bench(sim::Computer::D9);
    TempFolder folder;
    ASSERT_EQ(bench.env.Run({"backup", kPort, folder.File("b.vbk")}), 0);
    std::string expected = "D-type interface: attempt 1 of 4\n";
    for (int tenth = 1; tenth <= 10; ++tenth) {
        // The first read that reaches the tenth: 120-byte reads, the last two 87
        // and 40. 100 % only once the last byte is in, though the tracker rounds
        // 32640 of 32767 up to it.
        std::uint32_t done = 0;
        for (const auto& step : tool::PlanReads(32767)) {
            done += step.count;
            if (tenth < 10 && std::lround(100.0 * done / 32767) >= 10L * tenth) break;
        }
        expected += "backup: " + std::to_string(tenth * 10) + "% (" + std::to_string(done) + " of 32767 bytes)\n";
    }
    EXPECT_EQ(bench.env.err, expected);
}

// Progress goes out on a thread of the display's own: a stderr that blocks (a
// pipe nobody reads yet, a terminal stopped with Ctrl-S) holds up the text,
// never the reads, whose turns of the line must come on time. Here stderr
// stays shut until the tenth read has been asked for; had the job's thread
// written the events itself, it would have waited at its first one.
TEST(BackupProgress, AStderrThatBlocksHoldsUpNoRead) {
    ToolBench bench(sim::Computer::D9);
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    bool gaveUp = false;
    // Not a time the test measures: it only keeps a display that writes on
    // the job's thread from hanging the test.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bench.env.beforeErr = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_until(lock, giveUp, [&] { return open; })) gaveUp = true;
    };
    bench.atRequest = [&](int request) {
        if (request != 10) return;
        const std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    };
    TempFolder folder;
    const std::string file = folder.File("b.vbk");
    ASSERT_EQ(bench.env.Run({"backup", "--progress=json", kPort, file}), 0) << bench.env.err;
    EXPECT_FALSE(gaveUp) << "the reads waited for stderr";
    EXPECT_EQ(tool::DecodeBackup(ReadBytes(file)).memory, bench.Memory(32767));

    // Every event, in order, once stderr let them through.
    std::vector<std::string> kinds;
    std::istringstream lines(bench.env.err);
    for (std::string line; std::getline(lines, line);) {
        kinds.push_back(nlohmann::json::parse(line).at("event").get<std::string>());
    }
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.front(), "searching");
    EXPECT_EQ(kinds.back(), "done");
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "progress"), static_cast<long>(tool::PlanReads(32767).size()));
}

TEST(BackupProgress, ABarRedrawnInPlaceAtATerminal) {
    ToolBench bench(sim::Computer::D9);
    bench.env.errTerminal = true;
    bench.env.width = 80;
    TempFolder folder;
    ASSERT_EQ(bench.env.Run({"backup", kPort, folder.File("b.vbk")}), 0);
    const std::string& err = bench.env.err;
    // The search's status, then one redraw per read, each starting with a
    // carriage return, one newline at the end.
    const std::string pad(79 - 32, ' ');
    EXPECT_EQ(err.rfind("\rD-type interface: attempt 1 of 4" + pad + "\rfound a D-type interface (D9 or D6)", 0), 0u)
        << err.substr(0, 200);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\r'), 2 + 274);
    std::size_t bars = 0;
    for (std::size_t at = err.find("\r["); at != std::string::npos; at = err.find("\r[", at + 1)) ++bars;
    EXPECT_EQ(bars, 274u);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), '\n');
    // Each line is padded to the width less one, over what a longer line left.
    const std::string last = err.substr(err.rfind('\r') + 1);
    EXPECT_EQ(last, "[########################################] 100%  32767/32767 bytes  0:00 left  \n");
    // The line before the last: 32727 bytes are 99.88 %, shown as 99.
    const std::string beforeLast = err.substr(0, err.rfind('\r'));
    EXPECT_EQ(beforeLast.substr(beforeLast.rfind('\r') + 1, 54),
              "[#######################################-]  99%  32727");
    // Half-way: half the bar, and the time left from the pace so far.
    const std::string line = tool::ProgressDisplay::BarLine(50, 16440, 32767, 89, 80);
    EXPECT_EQ(line, "[####################--------------------]  50%  16440/32767 bytes  1:29 left");
    EXPECT_EQ(tool::ProgressDisplay::BarLine(0, 0, 32767, -1, 40), "   0%  0/32767 bytes  --:-- left");
}

// Each way a backup can fail leaves the folder as it was (an existing file
// untouched, no temporary file), the port put back, and one line on stderr
// that names what failed.
struct FailureCase {
    const char* name;
    std::function<void(ToolBench&)> arrange;
    int status;
    std::string message;       // the end of stderr
    bool portGone = false;     // unplugged: there is no port left to put back
    std::size_t requests = 0;  // request frames the computer saw, when it matters
    bool portOpened = true;    // false: the failure came before the port was touched
};

class BackupFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(BackupFailure, LeavesNoTemporaryFileAndTheDestinationUnchanged) {
    const FailureCase& c = GetParam();
    sim::Faults faults;
    // Identify and the identity block come first: request 12 is the tenth
    // memory read, 120 bytes at 0x0438.
    if (std::string(c.name) == "ReadFailsAtAnAddress") faults.unplugAfterRequests = 12;
    // The first identification goes unanswered (its four tries), so the device
    // looks at the cancel flag: the search stops there.
    if (std::string(c.name) == "CancelDuringDetection") faults.silentIdentifications = 4;
    ToolBench bench(sim::Computer::D9, faults);
    c.arrange(bench);
    TempFolder folder;
    const std::string file = folder.File("old.vbk");
    const std::vector<std::uint8_t> before = {1, 2, 3, 4, 5};
    WriteBytes(file, before);

    EXPECT_EQ(bench.env.Run({"backup", kPort, file, "--force"}), c.status);
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"old.vbk"});
    EXPECT_EQ(ReadBytes(file), before);
    if (c.portGone) {
        EXPECT_EQ(bench.world.Uses(sim::Call::CloseHandle), 1);  // the tool still let go of it
    } else {
        bench.ExpectPortPutBack();
    }
    if (c.requests != 0) {
        EXPECT_EQ(bench.requests.size(), c.requests);
    }
    EXPECT_EQ(!bench.world.Opens().empty(), c.portOpened);
    ASSERT_GE(bench.env.err.size(), c.message.size()) << bench.env.err;
    EXPECT_EQ(bench.env.err.substr(bench.env.err.size() - c.message.size()), c.message) << bench.env.err;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, BackupFailure,
    ::testing::Values(
        FailureCase{"ReadFailsAtAnAddress", [](ToolBench&) {}, 1,
                    "vantrel-tool: COM7: reading 120 bytes at 0x0438 failed 4 times: the dive computer did not answer "
                    "in time (Listen: Partial Data Read)\n"},
        FailureCase{
            "UnplugHalfWay", [](ToolBench& b) { b.world.Unplug(kPort16, 90s); }, 1,
            "backup: 40% (12960 of 32767 bytes)\n"
            "vantrel-tool: COM7: reading 120 bytes at 0x3F48 failed: the port went away (system error 31); was it "
            "unplugged?\n",
            true},
        // The file's room is taken before the port is opened: a full disk shows at once.
        FailureCase{"DiskFull", [](ToolBench& b) { b.env.diskRoom = 1000; }, 1,
                    "old.vbk: cannot reserve 32831 bytes: No space left on device\n", false, 0, false},
        FailureCase{"WriteFails", [](ToolBench& b) { b.env.writesFail = true; }, 1,
                    "old.vbk: cannot write: Input/output error\n"},
        FailureCase{"CancelHalfWay", [](ToolBench& b) { b.cancelAtRequest = 140; }, 130,
                    "backup: 50% (16320 of 32767 bytes)\nvantrel-tool: cancelled\n", false, 140},
        FailureCase{"CancelDuringDetection", [](ToolBench& b) { b.cancelAtRequest = 1; }, 130,
                    "vantrel-tool: cancelled\n", false, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// The way a native run is cancelled: the platform turns the interruption into
// a cancel request, which the tool sees between reads and the device after a
// failed detection attempt.
TEST(BackupCancel, AnInterruptionHalfWayIsACancelAfterTheReadUnderWay) {
    ToolBench bench(sim::Computer::D9);
    bench.env.CancelByInterruptions();
    bench.world.InterruptAt(90s);
    TempFolder folder;
    EXPECT_EQ(bench.env.Run({"backup", kPort, folder.File("b.vbk")}), 130);
    EXPECT_TRUE(folder.Names().empty());
    bench.ExpectPortPutBack();
    const std::string& err = bench.env.err;
    EXPECT_EQ(err.substr(err.size() - 32), " bytes)\nvantrel-tool: cancelled\n") << err;
    // The read under way at 90 s (in its pause) was made and answered; no
    // other was started after it.
    int writesAfter = 0;
    for (const sim::TraceEntry& e : bench.world.Trace()) {
        if (e.kind == sim::TraceEntry::Kind::Call && e.call == sim::Call::WriteFile && e.at > 90s) ++writesAfter;
    }
    EXPECT_LE(writesAfter, 1);
    EXPECT_EQ(bench.iface->Replies(), static_cast<int>(bench.requests.size()));
}

TEST(BackupCancel, AnInterruptionDuringDetectionGoesThroughTheDevicesCancelFlag) {
    sim::Faults faults;
    faults.silentIdentifications = sim::Faults::kEvery;
    ToolBench bench(sim::Computer::D9, faults);
    bench.env.CancelByInterruptions();
    bench.world.InterruptAt(100ms);  // during the first identification
    TempFolder folder;
    EXPECT_EQ(bench.env.Run({"backup", kPort, folder.File("b.vbk")}), 130);
    EXPECT_EQ(bench.env.err, "D-type interface: attempt 1 of 4\nvantrel-tool: cancelled\n");
    // One identification of four tries, then the device saw the flag.
    EXPECT_EQ(bench.requests.size(), 4u);
    EXPECT_TRUE(folder.Names().empty());
    bench.ExpectPortPutBack();
}

TEST(BackupDestination, CheckedBeforeThePortIsOpened) {
    TempFolder folder;
    const std::string existing = folder.File("there.vbk");
    WriteBytes(existing, {9, 9});
    struct Case {
        std::string file;
        std::string message;
    };
    const std::vector<Case> cases = {
        {existing, existing + ": exists (--force replaces it)"},
        {folder.File("no/such/folder/b.vbk"),
         folder.File("no/such/folder/b.vbk") + ": the folder " + folder.File("no/such/folder") + " does not exist"},
        {folder.File("there.vbk/b.vbk"), folder.File("there.vbk/b.vbk") + ": " + existing + " is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ToolBench bench(sim::Computer::D9);
        EXPECT_EQ(bench.env.Run({"backup", kPort, c.file}), 1);
        EXPECT_EQ(bench.env.err, "vantrel-tool: " + c.message + "\n");
        EXPECT_TRUE(bench.world.Opens().empty());
    }
    EXPECT_EQ(ReadBytes(existing), (std::vector<std::uint8_t>{9, 9}));
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"there.vbk"});
}

// The kind of each refusal, as programs see it.
TEST(BackupDestination, EachRefusalHasItsKind) {
    TempFolder folder;
    const std::string existing = folder.File("there.vbk");
    WriteBytes(existing, {9, 9});
    struct Case {
        std::vector<std::string> args;
        tool::ErrorKind kind;
    };
    const std::vector<Case> cases = {
        {{kPort, existing}, tool::ErrorKind::DestinationExists},
        {{kPort, folder.File("no/such/folder/b.vbk")}, tool::ErrorKind::FileError},
        {{kPort, folder.File("there.vbk/b.vbk")}, tool::ErrorKind::FileError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        ToolBench bench(sim::Computer::D9);
        EXPECT_EQ(bench.env.Run({"backup", c.args[0], c.args[1], "--json", "--quiet"}), 1);
        const auto error = nlohmann::json::parse(bench.env.out)["error"];
        EXPECT_EQ(error["kind"], tool::ErrorKindName(c.kind));
        EXPECT_EQ(error["file"], c.args[1]);
        EXPECT_TRUE(bench.world.Opens().empty());
    }
}

// Without --force, a file that another program makes at the destination while
// the memory is read is kept: the backup fails and says so.
TEST(BackupDestination, AFileMadeThereDuringTheBackupIsKept) {
    ToolBench bench(sim::Computer::D9);
    TempFolder folder;
    const std::string file = folder.File("b.vbk");
    bench.atRequest = [&](int n) {
        if (n == 100) WriteBytes(file, {4, 2});
    };
    EXPECT_EQ(bench.env.Run({"backup", kPort, file, "--json", "--quiet"}), 1);
    const auto error = nlohmann::json::parse(bench.env.out)["error"];
    EXPECT_EQ(error["kind"], "destination-exists");
    EXPECT_EQ(error["file"], file);
    EXPECT_EQ(error["message"],
              "another program made this file during the backup; it is left as it is, and the "
              "backup was not saved");
    EXPECT_EQ(ReadBytes(file), (std::vector<std::uint8_t>{4, 2}));
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"b.vbk"});
    bench.ExpectPortPutBack();
}

TEST(BackupDestination, ForceReplacesAnExistingFileOnlyAtTheEnd) {
    ToolBench bench(sim::Computer::Cobra2);
    TempFolder folder;
    const std::string file = folder.File("b.vbk");
    WriteBytes(file, {7});
    ASSERT_EQ(bench.env.Run({"backup", kPort, file, "--force"}), 0) << bench.env.err;
    EXPECT_EQ(tool::DecodeBackup(ReadBytes(file)).memory, bench.Memory(32760));
}

// ---- replies that do not belong to their request -----------------------------

// A C2/V2-type peer scripted read by read, so that one reply can come late or
// name another address. No echo on this interface type, so every request is
// its 6 bytes and checksum.
struct ScriptedBackup {
    sim::ScriptedPeer peer;
    sim::VirtualWorld world;
    FakeEnvironment env{world};
    std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(32760);

    ScriptedBackup() {
        for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<std::uint8_t>(i * 13 + (i >> 8));
        world.AddPort(kPort16);
        world.Attach(kPort16, peer);
        // The D-type search comes first: four identifications of four
        // attempts each, which no echo ever answers.
        for (int i = 0; i < 16; ++i) peer.Ignore(4);
        peer.Answer(4, sim::ScriptedPeer::WithChecksum({0x0F, 0x00, 0x04, 1, 2, 3, 4}));
        peer.Answer(7, Reply(0x190, 40));
    }

    sim::ScriptedPeer::Bytes Reply(std::uint32_t address, std::uint32_t count, std::uint32_t named) const {
        sim::ScriptedPeer::Bytes body = {0x05,
                                         0x00,
                                         0x03,
                                         static_cast<std::uint8_t>(named >> 8),
                                         static_cast<std::uint8_t>(named),
                                         static_cast<std::uint8_t>(count)};
        body.insert(body.end(), memory.begin() + address, memory.begin() + address + count);
        return sim::ScriptedPeer::WithChecksum(body);
    }
    sim::ScriptedPeer::Bytes Reply(std::uint32_t address, std::uint32_t count) const {
        return Reply(address, count, address);
    }
};

TEST(ReplyHeader, ALateReplyIsDiscardedAndTheReadRepeated) {
    ScriptedBackup b;
    const auto plan = tool::PlanReads(32760);
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const auto& s = plan[i];
        if (i == 5) {
            // Read 5 is answered after the link's 3400 ms time-out: the link's
            // retry takes that late reply (same request, same bytes), and the
            // answer to the retry is still on its way when read 6 is made.
            b.peer.Answer(7, b.Reply(s.address, s.count), 3500ms);
            b.peer.Answer(7, b.Reply(s.address, s.count));
        } else {
            b.peer.Answer(7, b.Reply(s.address, s.count));
        }
        if (i == 6) b.peer.Answer(7, b.Reply(s.address, s.count));  // the repeated read 6
    }
    TempFolder folder;
    const std::string file = folder.File("c.vbk");
    ASSERT_EQ(b.env.Run({"backup", kPort, file}), 0) << b.env.err;
    EXPECT_EQ(tool::DecodeBackup(ReadBytes(file)).memory, b.memory);
    EXPECT_EQ(b.peer.PendingFrames(), 0u);
    // Read 6 took the stale answer (it had come during read 6's pause); read 6's
    // own answer came after it and was thrown away in the first quiet wait, the
    // second found the line quiet, then read 6 was made again.
    int quietWaits = 0;
    for (const sim::TraceEntry& e : b.world.Trace()) {
        if (e.kind == sim::TraceEntry::Kind::Sleep && e.argument == 200) ++quietWaits;
    }
    EXPECT_EQ(quietWaits, 2);
}

TEST(ReplyHeader, AReplyNamingAnotherAddressIsReadAgain) {
    ScriptedBackup b;
    const auto plan = tool::PlanReads(32760);
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const auto& s = plan[i];
        // Read 100 is answered with the bytes of another address under its header:
        // a sound checksum, so only the header tells.
        if (i == 100) b.peer.Answer(7, b.Reply(s.address + 120, s.count, s.address + 120));
        b.peer.Answer(7, b.Reply(s.address, s.count));
    }
    TempFolder folder;
    const std::string file = folder.File("c.vbk");
    ASSERT_EQ(b.env.Run({"backup", kPort, file, "--verbose"}), 0) << b.env.err;
    EXPECT_EQ(tool::DecodeBackup(ReadBytes(file)).memory, b.memory);
    // --verbose shows the read made again, and each frame of it with its time:
    // the request, then the reply (no echo on this type).
    const std::string& err = b.env.err;
    const std::uint32_t address = plan[100].address;
    const std::string again =
        "reading 120 bytes at " + tool::Hex(address, 4) + " again (attempt 2 of 4): the reply's header 05 00 03 " +
        tool::HexBytes(std::vector<std::uint8_t>{static_cast<std::uint8_t>((address + 120) >> 8),
                                                 static_cast<std::uint8_t>(address + 120)}
                           .data(),
                       2) +
        " 78 does not repeat the request 05 00 03 " +
        tool::HexBytes(
            std::vector<std::uint8_t>{static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)}
                .data(),
            2) +
        " 78\n";
    const std::size_t at = err.find(again);
    ASSERT_NE(at, std::string::npos) << err.substr(0, 2000);
    const std::string after = err.substr(at + again.size(), 200);
    EXPECT_NE(after.find(" s  request  05 00 03 "), std::string::npos) << after;
    EXPECT_NE(after.find(" s  reply    05 00 03 "), std::string::npos) << after;
    int quietWaits = 0;
    for (const sim::TraceEntry& e : b.world.Trace()) {
        if (e.kind == sim::TraceEntry::Kind::Sleep && e.argument == 200) ++quietWaits;
    }
    EXPECT_EQ(quietWaits, 1);
}

TEST(ReplyHeader, AfterFourWrongHeadersTheBackupFailsAtThatAddress) {
    ScriptedBackup b;
    const auto plan = tool::PlanReads(32760);
    for (std::size_t i = 0; i < 10; ++i) {
        const auto& s = plan[i];
        if (i == 9) {
            for (int k = 0; k < 4; ++k) b.peer.Answer(7, b.Reply(s.address, s.count, 0x1234));
        } else {
            b.peer.Answer(7, b.Reply(s.address, s.count));
        }
    }
    TempFolder folder;
    EXPECT_EQ(b.env.Run({"backup", kPort, folder.File("c.vbk")}), 1);
    EXPECT_EQ(b.env.err.substr(b.env.err.find("vantrel-tool:")),
              "vantrel-tool: COM7: reading 120 bytes at 0x0438 failed 4 times: the reply's header 05 00 03 12 34 78 "
              "does not repeat the request 05 00 03 04 38 78\n");
    EXPECT_TRUE(folder.Names().empty());
    // Four reads of that address, each answered: none fewer, none more.
    EXPECT_EQ(b.peer.PendingFrames(), 0u);
    const auto request = ReadRequest(0x0438, 120);
    const auto sent = b.peer.ReceivedValues();
    int asked = 0;
    for (std::size_t i = 0; i + request.size() <= sent.size(); ++i) {
        asked += std::equal(request.begin(), request.end(), sent.begin() + static_cast<std::ptrdiff_t>(i));
    }
    EXPECT_EQ(asked, 4);
}

}  // namespace
