// A reset or a restore that names the computer the user approved (the web
// page's do) acts on that computer alone: the identity the job has just read is
// compared with the approved one, interface type, model code and every field,
// before anything is done to the computer; on any difference the job fails with
// identity-mismatch and nothing is reset, read or written.
#include <gtest/gtest.h>

#include <functional>

#include "ToolTestSupport.h"
#include "tool/BackupFile.h"
#include "tool/jobs/Job.h"

namespace {

using namespace tool_test;

class NoDisplay final : public tool::EventSink {
public:
    void Deliver(const tool::Event&) override {}
};

tool::JobOutcome RunJob(const tool::JobRequest& request, ToolBench& bench) {
    NoDisplay none;
    tool::Job job(request, bench.env, none);
    return job.Run();
}

tool::Identity IdentityOf(sim::Computer model) {
    ToolBench bench(model);
    tool::JobRequest identify;
    identify.port = kPort;
    const tool::JobOutcome outcome = RunJob(identify, bench);
    EXPECT_TRUE(outcome.identity.has_value());
    return outcome.identity.value_or(tool::Identity{});
}

// The identity with one thing changed, and how the job's message names it.
struct Change {
    std::string name;
    std::function<void(tool::Identity&)> apply;
};

std::vector<Change> Changes() {
    std::vector<Change> changes = {
        {"interface",
         [](tool::Identity& i) {
             i.type = tool::InterfaceKind::C2V2;
             i.modelCode = tool::ModelCodeOf(i.type);
         }},
        {"model code", [](tool::Identity& i) { ++i.modelCode; }},
    };
    const tool::IdentityFields fields = tool::FieldsOf(sAPI_IdentityRecord{});
    for (int k = 0; k < tool::kIdentityFieldCount; ++k) {
        changes.push_back(
            {std::string(fields.field[k].name), [k](tool::Identity& i) {
                 sAPI_IdentityRecord& r = i.record;
                 std::uint8_t* bytes[] = {&r.IdentityByte1, &r.IdentityByte2, &r.IdentityByte3, &r.IdentityByte4};
                 std::uint16_t* words[] = {&r.IdentityWord1, &r.IdentityWord2, &r.IdentityWord3, &r.IdentityWord4,
                                           &r.IdentityWord5};
                 if (k < 4) {
                     *bytes[k] ^= 0x01;
                 } else {
                     *words[k - 4] ^= 0x0100;
                 }
             }});
    }
    return changes;
}

// The failure of a job refused as not the approved computer: the port's, with
// the field and both values for whoever reads the job's message.
void ExpectRefused(const tool::JobOutcome& outcome, const tool::Identity& approved, const tool::Identity& found,
                   const std::string& field) {
    EXPECT_EQ(outcome.status, 1);
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->kind, tool::ErrorKind::IdentityMismatch);
    EXPECT_EQ(outcome.error->port, kPort);
    EXPECT_EQ(outcome.error->file, "");
    const std::optional<tool::IdentityDifference> differs = tool::FirstDifference(approved, found);
    ASSERT_TRUE(differs.has_value());
    EXPECT_EQ(differs->field, field);
    EXPECT_EQ(outcome.error->message, "the computer on the cable is not the one identified (" + field +
                                          ": identified " + differs->first + ", on the cable " + differs->second +
                                          "); nothing was done");
}

int FramesOf(const ToolBench& bench, std::uint8_t command) {
    int frames = 0;
    for (const auto& frame : bench.requests) frames += !frame.empty() && frame[0] == command ? 1 : 0;
    return frames;
}

// `request` run on a D9 with an approved identity that differs from the D9's
// in each way in turn: refused after the identification's two requests, with
// nothing sent after them and the port put back; `more` checks the rest.
void RefusedForEveryChange(tool::JobRequest request, const tool::Identity& d9,
                           const std::function<void(const ToolBench&, const tool::JobOutcome&)>& more) {
    for (const Change& change : Changes()) {
        SCOPED_TRACE(change.name);
        ToolBench bench(sim::Computer::D9);
        tool::Identity approved = d9;
        change.apply(approved);
        request.approved = approved;
        const tool::JobOutcome outcome = RunJob(request, bench);
        ExpectRefused(outcome, approved, d9, change.name);
        EXPECT_EQ(bench.requests.size(), 2u);
        bench.ExpectPortPutBack();
        more(bench, outcome);
    }
}

TEST(ApprovedComputer, AResetGoesToItAndToNoOther) {
    const tool::Identity d9 = IdentityOf(sim::Computer::D9);
    tool::JobRequest request;
    request.kind = tool::JobKind::Reset;
    request.port = kPort;
    {
        SCOPED_TRACE("the approved computer");
        ToolBench bench(sim::Computer::D9);
        request.approved = d9;
        const tool::JobOutcome outcome = RunJob(request, bench);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(bench.computer.Resets(), 3);
        EXPECT_EQ(outcome.lines.back(), "Success");
    }
    {
        SCOPED_TRACE("a D6 where a D9 was identified");
        ToolBench bench(sim::Computer::D6);
        const tool::JobOutcome outcome = RunJob(request, bench);
        ExpectRefused(outcome, d9, IdentityOf(sim::Computer::D6), "identity byte 2");
        EXPECT_EQ(FramesOf(bench, sim::kResetCommand), 0);
    }
    RefusedForEveryChange(request, d9, [](const ToolBench& bench, const tool::JobOutcome& outcome) {
        // No reset sent, not even announced.
        EXPECT_EQ(FramesOf(bench, sim::kResetCommand), 0);
        EXPECT_EQ(bench.computer.Resets(), 0);
        EXPECT_EQ(outcome.lines, std::vector<std::string>{"Searching for D9/D6 Interface"});
    });
}

TEST(ApprovedComputer, ARestoreReadsAndWritesNothingOfAnother) {
    const tool::Identity d9 = IdentityOf(sim::Computer::D9);
    // A backup of this D9 whose memory differs from the computer's in one run.
    const std::vector<std::uint8_t> before = ToolBench(sim::Computer::D9).Memory(tool::MemorySizeOf(d9.type));
    std::vector<std::uint8_t> memory = before;
    for (std::size_t a = 0x1000; a < 0x1010; ++a) memory[a] ^= 0xFF;
    tool::JobRequest request;
    request.kind = tool::JobKind::Restore;
    request.port = kPort;
    request.file = "the backup";
    request.backup = tool::EncodeBackup(d9, 1'760'000'000, memory);
    request.yes = true;
    {
        SCOPED_TRACE("the approved computer");
        ToolBench bench(sim::Computer::D9);
        request.approved = d9;
        const tool::JobOutcome outcome = RunJob(request, bench);
        EXPECT_EQ(outcome.status, 0) << (outcome.error ? outcome.error->message : "");
        EXPECT_GT(outcome.blocksWritten, 0u);
        EXPECT_EQ(bench.Memory(tool::MemorySizeOf(d9.type)), memory);
    }
    RefusedForEveryChange(request, d9, [&before, &d9](const ToolBench& bench, const tool::JobOutcome& outcome) {
        // No memory read, no write.
        EXPECT_EQ(FramesOf(bench, sim::kWriteCommand), 0);
        EXPECT_EQ(outcome.blocksWritten, 0u);
        EXPECT_EQ(bench.Memory(tool::MemorySizeOf(d9.type)), before);
    });
}

}  // namespace
