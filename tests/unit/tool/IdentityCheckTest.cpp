// What the tool takes for a dive computer's identity, and what it compares:
// a cancel during the identification that succeeds, every field of a backup's
// identity against the computer's, the reply of the identity read.
#include <gtest/gtest.h>

#include <functional>

#include "ToolTestSupport.h"
#include "sim/ScriptedPeer.h"
#include "support/IdentityBlock.h"
#include "tool/BackupFile.h"
#include "unit/device/DeviceTestSupport.h"

namespace {

using namespace tool_test;

// The identify exchange and the identity block are requests 1 and 2 of the
// identification that succeeds: a cancel that comes with either is honoured,
// though the device, whose attempt succeeded, never looks at the flag.
TEST(CancelDuringIdentification, EndsEveryCommandWithCancelled) {
    TempFolder folder;
    std::string backup;
    {
        ToolBench bench(sim::Computer::D9);
        backup = folder.File("d9.vbk");
        ASSERT_EQ(bench.env.Run({"backup", kPort, backup}), 0) << bench.env.err;
    }
    const std::vector<std::vector<std::string>> commands = {{"identify", kPort},
                                                            {"identify", kPort, "--json"},
                                                            {"backup", kPort, folder.File("new.vbk")},
                                                            {"verify", kPort, backup}};
    for (const auto& args : commands) {
        for (int at : {1, 2}) {
            SCOPED_TRACE(args[0] + (args.size() > 2 ? " " + args[2] : "") + ", request " + std::to_string(at));
            ToolBench bench(sim::Computer::D9);
            bench.cancelAtRequest = at;
            std::vector<std::string> quiet = args;
            quiet.push_back("--quiet");  // stderr: the error alone
            EXPECT_EQ(bench.env.Run(quiet), 130);
            const bool json = args.back() == "--json";
            EXPECT_EQ(bench.env.out,
                      json ? "{\"error\":{\"kind\":\"cancelled\",\"port\":\"COM7\",\"message\":\"cancelled\"}}\n" : "");
            EXPECT_EQ(bench.env.err, "vantrel-tool: cancelled\n");
            EXPECT_EQ(bench.requests.size(), 2u);  // nothing after the identification
            bench.ExpectPortPutBack();
        }
    }
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"d9.vbk"});
}

// verify refuses a backup of another computer: whichever one identity field
// differs, it is named with both values, and no memory is read. (The backup
// is another computer's as a whole: its identity block holds the words too.
// Words 1 and 4 are the same two bytes, so they differ together, and word 1
// is named.)
TEST(VerifyIdentity, EveryFieldIsCompared) {
    TempFolder folder;
    ToolBench maker(sim::Computer::D9);
    const std::string file = folder.File("d9.vbk");
    ASSERT_EQ(maker.env.Run({"backup", kPort, file}), 0) << maker.env.err;
    const tool::Backup original = tool::DecodeBackup(ReadBytes(file));
    const tool::IdentityFields fields = tool::FieldsOf(original.header.identity.record);

    for (int i = 0; i < tool::kIdentityFieldCount; ++i) {
        const tool::IdentityField& f = fields.field[i];
        SCOPED_TRACE(std::string(f.name));
        tool::Identity changed = original.header.identity;
        // The fields in the order FieldsOf gives them.
        std::uint8_t* bytes[] = {&changed.record.IdentityByte1, &changed.record.IdentityByte2,
                                 &changed.record.IdentityByte3, &changed.record.IdentityByte4};
        std::uint16_t* words[] = {&changed.record.IdentityWord1, &changed.record.IdentityWord2,
                                  &changed.record.IdentityWord3, &changed.record.IdentityWord4,
                                  &changed.record.IdentityWord5};
        const std::uint32_t other = f.value ^ 0x01u;
        if (i < 4) {
            *bytes[i] = static_cast<std::uint8_t>(other);
        } else {
            *words[i - 4] = static_cast<std::uint16_t>(other);
        }
        const bool sixAndSeven = i == 4 || i == 7;  // words 1 and 4
        if (sixAndSeven) {
            changed.record.IdentityWord1 = changed.record.IdentityWord4 = static_cast<std::uint16_t>(other);
        }
        ASSERT_EQ(tool::FieldsOf(changed.record).field[i].value, other);
        std::vector<std::uint8_t> memory = original.memory;
        test_support::PutIdentityWords(changed.record, memory);
        const std::string name = folder.File("changed.vbk");
        WriteBytes(name, tool::EncodeBackup(changed, original.header.utcSeconds, memory));

        ToolBench bench(sim::Computer::D9);
        EXPECT_EQ(bench.env.Run({"verify", kPort, name, "--quiet"}), 2);  // could not compare
        const std::string named = sixAndSeven ? "identity word 1" : std::string(f.name);
        EXPECT_EQ(bench.env.err, "vantrel-tool: " + name + ": " + named + " differs (backup " +
                                     tool::HexAndDecimal(other, f.hexDigits) + ", COM7 " +
                                     tool::HexAndDecimal(f.value, f.hexDigits) + ")\n");
        EXPECT_EQ(bench.env.out, "");
        EXPECT_EQ(bench.requests.size(), 2u);  // identification only
    }
}

// ---- the identity read's reply ------------------------------------------------

// A peer that floods 0x00: every reply of any length has a sound checksum, and
// detection, which looks at nothing else, takes it for a D-type computer with
// an all-zero identity. Its identity read does not repeat the request; the line
// never goes quiet for the read again (twenty waits of 200 ms), so neither
// interface type has a dive computer.
TEST(IdentityRead, AFloodOfZerosIsNoDiveComputer) {
    const std::vector<std::vector<std::string>> commands = {
        {"identify", kPort}, {"identify", kPort, "--json"}, {"backup", kPort, "b.vbk"}};
    for (const auto& args : commands) {
        SCOPED_TRACE(args.back());
        TempFolder folder;
        std::vector<std::string> run = args;
        if (run[0] == "backup") run[2] = folder.File(run[2]);
        sim::ScriptedPeer peer;
        peer.SendAt(Time{0}, sim::ScriptedPeer::Bytes(40'000, 0x00));  // about 42 s of zeros
        sim::VirtualWorld world;
        world.AddPort(kPort16);
        world.Attach(kPort16, peer);
        FakeEnvironment env(world);
        run.push_back("--quiet");
        EXPECT_EQ(env.Run(run), 1);
        EXPECT_EQ(env.out, args.back() == "--json" ? "{\"error\":{\"kind\":\"no-dive-computer\",\"port\":\"COM7\","
                                                     "\"message\":\"no dive computer answered (D-type and C2/V2-type "
                                                     "interfaces tried)\"}}\n"
                                                   : "");
        EXPECT_EQ(env.err.substr(0, env.err.find('\n') + 1),
                  "vantrel-tool: COM7: no dive computer answered (D-type and C2/V2-type interfaces tried)\n");
        EXPECT_TRUE(folder.Names().empty());

        // Each type: the quiet waits back to back, then the port is closed.
        std::vector<Time> quiet;
        std::vector<Time> closed;
        for (const sim::TraceEntry& e : world.Trace()) {
            if (e.kind == sim::TraceEntry::Kind::Sleep && e.argument == 200) quiet.push_back(e.at);
            if (e.kind == sim::TraceEntry::Kind::Call && e.call == sim::Call::CloseHandle) closed.push_back(e.at);
        }
        ASSERT_EQ(quiet.size(), 40u);
        ASSERT_EQ(closed.size(), 2u);
        for (std::size_t type = 0; type < 2; ++type) {
            for (std::size_t k = 1; k < 20; ++k) {
                EXPECT_EQ(quiet[type * 20 + k] - quiet[type * 20 + k - 1], 200ms) << type << ' ' << k;
            }
            EXPECT_EQ(closed[type], quiet[type * 20 + 19] + 200ms) << type;
        }
        EXPECT_FALSE(world.Port(kPort16).open);
    }
}

// A line held in break during the whole search (a break and a framing error
// every 4 ms, as vantrel-sim --break-flood makes them): the D-type link
// aborts every exchange on them, the C2/V2-type search gets no answer from a
// D-type interface, and what failed is the line, with the errors it reported,
// not the absence of a computer.
TEST(IdentityRead, ABreakFloodIsLineErrors) {
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        ToolBench bench(sim::Computer::D9);
        for (Time t = 0ms; t < 200s; t += 4ms)
            bench.world.LineError(kPort16, platform::CE_BREAK | platform::CE_FRAME, t);
        std::vector<std::string> args = {"identify", kPort, "--quiet"};
        if (json) args.push_back("--json");
        EXPECT_EQ(bench.env.Run(args), 1);
        const std::string message =
            "no dive computer answered: the line reported framing and break errors (D-type and C2/V2-type "
            "interfaces tried)";
        EXPECT_EQ(bench.env.err, "vantrel-tool: COM7: " + message + "\n");
        EXPECT_EQ(
            bench.env.out,
            json ? "{\"error\":{\"kind\":\"line-errors\",\"port\":\"COM7\",\"message\":\"" + message + "\"}}\n" : "");
        EXPECT_LT(bench.world.Now(), 200s);  // the flood lasted the whole search
        bench.ExpectPortPutBack();
    }
}

// A D9 that answers the identity read with a reply of sound checksum whose
// header names 0x0191 (and whose bytes are others), then the read again with
// its identity block.
void ScriptAShiftedIdentityReply(sim::ScriptedPeer& peer) {
    const auto block = sim::DiveComputer::IdentityBlock(sim::Computer::D9);
    const auto reply = [&](std::uint8_t addressLow, std::uint8_t fill) {
        sim::ScriptedPeer::Bytes body = {0x05, 0x00, 0x03, 0x01, addressLow, 0x28};
        for (std::size_t i = 0; i < 40; ++i) body.push_back(fill != 0 ? fill : block[i]);
        return sim::ScriptedPeer::WithChecksum(body);
    };
    peer.Echo();
    peer.Answer(4, sim::ScriptedPeer::WithChecksum({0x0F, 0x00, 0x04, 9, 8, 7, 6}), sim::kTurnaroundD);
    peer.Answer(7, reply(0x91, 0x11), sim::kTurnaroundD);
    peer.Answer(7, reply(0x90, 0), sim::kTurnaroundD);
}

// A D9 whose identity reply comes shifted, with a sound checksum but a header
// that names another request: the block is read again and its words are the
// ones shown; nothing is waited for or read when the header is right (the
// schedules of the backup tests).
TEST(IdentityRead, AReplyThatNamesAnotherRequestIsReadAgain) {
    const auto block = sim::DiveComputer::IdentityBlock(sim::Computer::D9);
    sim::ScriptedPeer peer;
    ScriptAShiftedIdentityReply(peer);
    sim::VirtualWorld world;
    world.AddPort(kPort16);
    world.Attach(kPort16, peer);
    FakeEnvironment env(world);
    ASSERT_EQ(env.Run({"identify", kPort}), 0) << env.err;
    EXPECT_EQ(peer.PendingFrames(), 0u);
    const auto word = [&](int low) { return static_cast<unsigned>(block[low] | (block[low + 1] << 8)); };
    std::string expected = "port:            COM7\ninterface:       D-type (D9 or D6)\nmodel code:      2\n";
    const int bytes[4] = {9, 8, 7, 6};
    for (int i = 0; i < 4; ++i) {
        expected += "identity byte " + std::to_string(i + 1) + ": " + tool::HexAndDecimal(bytes[i], 2) + "\n";
    }
    const int words[5] = {6, 0, 4, 6, 2};
    for (int i = 0; i < 5; ++i) {
        expected += "identity word " + std::to_string(i + 1) + ": " + tool::HexAndDecimal(word(words[i]), 4) + "\n";
    }
    EXPECT_EQ(env.out, expected);
    // One quiet wait that finds nothing, then the read again: its 500 ms and exchange.
    std::vector<const sim::TraceEntry*> sleeps;
    for (const sim::TraceEntry& e : world.Trace()) {
        if (e.kind == sim::TraceEntry::Kind::Sleep) sleeps.push_back(&e);
    }
    ASSERT_GE(sleeps.size(), 3u);
    const sim::TraceEntry& quiet = *sleeps[sleeps.size() - 3];
    EXPECT_EQ(quiet.argument, 200);
    EXPECT_EQ(sleeps[sleeps.size() - 2]->argument, 500);
    EXPECT_EQ(sleeps[sleeps.size() - 2]->at, quiet.at + 200ms);
    EXPECT_EQ(world.Now() - quiet.at, 200ms + 500ms + device_test::AnsweredD(6, 47));
}

// A peer whose bytes from the host are counted on their way to it: the user
// asks to stop as byte `at` (from 1) arrives.
class CancelAtHostByte final : public sim::PeerModel {
public:
    CancelAtHostByte(sim::PeerModel& peer, FakeEnvironment& env, std::size_t at) : peer_(peer), env_(env), at_(at) {}
    void LinesChanged(Time at, sim::LineState lines) override { peer_.LinesChanged(at, lines); }
    void ByteFromHost(Time at, std::uint8_t value) override {
        peer_.ByteFromHost(at, value);
        if (++bytes_ == at_) env_.cancel = 1;
    }
    std::optional<Time> NextEvent() const override { return peer_.NextEvent(); }
    void AdvanceTo(Time until, std::vector<sim::TimedByte>& toHost) override { peer_.AdvanceTo(until, toHost); }

private:
    sim::PeerModel& peer_;
    FakeEnvironment& env_;
    std::size_t at_;
    std::size_t bytes_ = 0;
};

// A cancel that comes with the identity read whose reply names another request
// is honoured after the quiet wait, before the block is read again: nothing
// goes on the line after the identity read's request.
TEST(IdentityRead, ACancelComesBeforeTheReadAgain) {
    sim::ScriptedPeer peer;
    ScriptAShiftedIdentityReply(peer);
    sim::VirtualWorld world;
    FakeEnvironment env(world);
    CancelAtHostByte cancelling(peer, env, 4 + 7);  // the identify request, then the identity read's
    world.AddPort(kPort16);
    world.Attach(kPort16, cancelling);
    EXPECT_EQ(env.Run({"identify", kPort, "--quiet"}), 130);
    EXPECT_EQ(env.out, "");
    EXPECT_EQ(env.err, "vantrel-tool: cancelled\n");
    EXPECT_EQ(peer.ReceivedValues().size(), 4u + 7u) << "a request after the identity read's";
    EXPECT_EQ(peer.PendingFrames(), 1u);
    EXPECT_FALSE(world.Port(kPort16).open);
}

// A request names the computer it is meant for as identify gives it; anything
// short of that whole identity names none.
TEST(IdentityFromJson, TakesBackWhatIdentifyGivesAndNothingElse) {
    tool::Identity c2v2;
    c2v2.type = tool::InterfaceKind::C2V2;
    c2v2.modelCode = tool::ModelCodeOf(c2v2.type);
    c2v2.record = {0x12, 0x34, 0x56, 0x78, 0xFFFF, 0x0001, 0x0203, 0xFFFF, 0x0405};
    const tool::Json json = tool::IdentityJson(c2v2);
    const auto back = tool::IdentityFromJson(json);
    ASSERT_TRUE(back);
    EXPECT_EQ(tool::IdentityJson(*back), json);

    struct Case {
        const char* what;
        std::function<void(tool::Json&)> change;
    };
    const Case cases[] = {
        {"another type's name", [](tool::Json& j) { j["interface"] = "D-type"; }},
        {"a type by its code", [](tool::Json& j) { j["interface"] = "c2v2"; }},
        {"another model code", [](tool::Json& j) { j["model_code"] = 2; }},
        {"a byte beyond 255", [](tool::Json& j) { j["identity_byte_1"] = 256; }},
        {"a word beyond 65535", [](tool::Json& j) { j["identity_word_3"] = 65536; }},
        {"a negative field", [](tool::Json& j) { j["identity_byte_2"] = -1; }},
        {"a fraction", [](tool::Json& j) { j["identity_word_1"] = 1.5; }},
        {"a field as text", [](tool::Json& j) { j["identity_byte_3"] = "86"; }},
        {"a field missing", [](tool::Json& j) { j.erase("identity_word_5"); }},
        {"a member more", [](tool::Json& j) { j["port"] = "COM7"; }},
        {"an array", [](tool::Json& j) { j = tool::Json::array({j}); }},
        {"null", [](tool::Json& j) { j = nullptr; }},
    };
    for (const Case& c : cases) {
        tool::Json changed = json;
        c.change(changed);
        EXPECT_FALSE(tool::IdentityFromJson(changed)) << c.what;
    }
}

}  // namespace
