// The reset sequence with a check from its caller (the companion's reset job
// passes one): made once, with the device the search found, right before the
// three reset commands. A refusal sends none and puts the port back; a pass
// leaves the run exactly as it is without a check.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/Driver.h"
#include "sim/Models.h"
#include "sim/VirtualWorld.h"
#include "unit/device/DeviceTestSupport.h"

namespace {

using namespace device_test;

std::string M(const std::string& text) { return "\n" + text + "\n"; }
const std::string kSearchD = M("Searching for D9/D6 Interface");
const std::string kDNotFound = M("     D Model Not Found");
const std::string kSearchC2V2 = M("Searching for C2/V2 Interface");
// "Success" has no line break of its own in front: the one that closes the message before it is
// enough.
const std::string kReset = M("Beginning Reset Proceedure") + "Success\n";
const std::string kError = M("An Error has Occurred!");
// The line break after the prompt belongs to the pause and shows once the pause is over.
const std::string kPrompt = std::string(platform::kPausePrompt) + "\n";

// Everything the world recorded of a run, one entry a line.
std::vector<std::string> Recorded(const sim::VirtualWorld& world) {
    // Turns each entry into text with all the fields compared here, so two runs can be checked
    // with one EXPECT_EQ and a difference is readable. Times are included: a run that does the
    // same things later is not equal.
    std::vector<std::string> lines;
    for (const sim::TraceEntry& e : world.Trace()) {
        lines.push_back(std::to_string(static_cast<int>(e.kind)) + " at " + std::to_string(e.at.count()) + " call " +
                        std::to_string(static_cast<int>(e.call)) + "(" + std::to_string(e.argument) + ") = " +
                        std::to_string(e.result) + "/" + std::to_string(e.error) + " byte " + std::to_string(e.byte) +
                        " lines " + std::to_string(e.lines.dtr) + std::to_string(e.lines.rts) + " returned " +
                        std::to_string(e.returned.count()) + " " + std::to_string(e.outcome) + " text " + e.text);
    }
    return lines;
}

int ResetFrames(const Bench& bench) {
    int frames = 0;
    // The empty test comes first because frame[0] needs at least one byte. The conditional applies
    // to the whole && expression, so each frame adds 1 or 0.
    for (const auto& frame : bench.requests) frames += !frame.empty() && frame[0] == sim::kResetCommand ? 1 : 0;
    return frames;
}

// The identity that detection reads from this model: the identify reply's four
// bytes, then the identity block's words.
sAPI_IdentityRecord IdentityOf(sim::Computer model) {
    // Builds the record from the simulated computer's own data, independently of the detection
    // code it is compared with.
    const auto bytes = sim::DiveComputer::IdentifyBytes(model);
    const auto block = sim::DiveComputer::IdentityBlock(model);
    // Reads a word with its low byte first: bytes 0x34, 0x12 at low and low + 1 give 0x1234.
    const auto word = [&block](int low) {
        return static_cast<std::uint16_t>(block[static_cast<std::size_t>(low)] |
                                          block[static_cast<std::size_t>(low) + 1] << 8);
    };
    // The values stand in the order of the record's fields, and the word at offset 6 fills two of
    // them. The caller compares with memcmp, so order and widths matter.
    return {bytes[0], bytes[1], bytes[2], bytes[3], word(6), word(0), word(4), word(6), word(2)};
}

// A model together with what the search reports for it: one that the first search finds, and one
// that is found only after that search has failed.
struct Found {
    sim::Computer model;
    search::InterfaceKind type;
    std::string search;  // the console's lines of the search that finds it
};
const Found kFound[] = {
    {sim::Computer::D6, search::InterfaceKind::D, kSearchD},
    {sim::Computer::Vyper2, search::InterfaceKind::C2V2, kSearchD + kDNotFound + kSearchC2V2},
};

TEST(ResetCheck, IsMadeOnceWithTheDeviceFoundAndAPassChangesNothing) {
    for (const Found& f : kFound) {
        SCOPED_TRACE(static_cast<int>(f.type));
        // The reference run, made without a check, whose record the checked run has to match.
        Bench plain(f.model);
        ASSERT_EQ(RunResetSequence(kPort.c_str(), plain.world), ResetOutcome::Reset);

        Bench checked(f.model);
        int checks = 0;
        // Captures the bench by reference to look at the port and the frames while the sequence is
        // still running.
        const ResetCheck check = [&](search::InterfaceKind type, const sAPI_Device& device) {
            ++checks;
            EXPECT_EQ(type, f.type);
            // These codes hold for the two models in kFound, D6 and Vyper2. Another model added
            // there may need its own.
            EXPECT_EQ(device.ModelCode, type == search::InterfaceKind::D ? 2 : 4);
            const sAPI_IdentityRecord expected = IdentityOf(f.model);
            EXPECT_EQ(std::memcmp(&device.IdentityRecord, &expected, sizeof expected), 0);
            // Right before the reset: the computer found, its port open, nothing reset yet.
            EXPECT_TRUE(checked.world.Port(kPort).open);
            EXPECT_EQ(ResetFrames(checked), 0);
            return true;
        };
        EXPECT_EQ(RunResetSequence(kPort.c_str(), checked.world, check), ResetOutcome::Reset);
        // The expectations inside the lambda prove nothing if it is not called, so the count is
        // checked as well.
        EXPECT_EQ(checks, 1);
        EXPECT_EQ(checked.world.Console(), f.search + kReset + kPrompt);
        // The strongest form of "changes nothing": the same calls, bytes, line states, texts and
        // times, entry by entry.
        EXPECT_EQ(Recorded(checked.world), Recorded(plain.world));
        EXPECT_EQ(checked.computer->Resets(), 3);
    }
}

TEST(ResetCheck, ARefusalSendsNoResetAndPutsThePortBack) {
    for (const Found& f : kFound) {
        SCOPED_TRACE(static_cast<int>(f.type));
        Bench bench(f.model);
        // Starts at 0, so a check that was never called also fails the comparison below: the
        // search itself has sent requests by then.
        std::size_t requestsAtCheck = 0;
        const ResetCheck refuse = [&](search::InterfaceKind, const sAPI_Device&) {
            requestsAtCheck = bench.requests.size();
            return false;
        };
        EXPECT_EQ(RunResetSequence(kPort.c_str(), bench.world, refuse), ResetOutcome::Refused);
        EXPECT_EQ(ResetFrames(bench), 0);
        EXPECT_EQ(bench.computer->Resets(), 0);
        EXPECT_EQ(bench.requests.size(), requestsAtCheck) << "nothing sent after the check";
        // Nothing more said, no pause: the caller tells why.
        EXPECT_EQ(bench.world.Console(), f.search);
        // The console text alone would not show a pause that printed nothing, so pauses are
        // counted too.
        EXPECT_EQ(bench.world.Pauses(), 0);
        const sim::PortState& port = bench.world.Port(kPort);
        EXPECT_FALSE(port.open);
        EXPECT_EQ(std::memcmp(&port.dcb, &port.initialDcb, sizeof port.dcb), 0);
        EXPECT_EQ(std::memcmp(&port.timeouts, &port.initialTimeouts, sizeof port.timeouts), 0);
        EXPECT_EQ(bench.world.Holds(), 0);
    }
}

// How each run ends is its outcome, whether there is a check or not.
TEST(ResetCheck, EachEndIsItsOutcome) {
    struct Case {
        const char* name;
        sim::Computer model;
        // Prepares the bench after it is built and before the run, for instance by making a call
        // fail.
        std::function<void(Bench&)> arrange;
        ResetCheck check;
        ResetOutcome outcome;
        std::string console;
        int resets;
    };
    // The search takes two writes on a D9, identify and identity read, so write 3 is the first
    // reset; failing 4 calls (3 to 6) uses up the link's attempts. In the case without a dive
    // computer the check throws: if it were called, the outcome would be Failed, as in the last
    // case, and not NoDiveComputer.
    const Case cases[] = {
        {"reset", sim::Computer::D9, [](Bench&) {}, nullptr, ResetOutcome::Reset, kSearchD + kReset + kPrompt, 3},
        {"no dive computer: no check", sim::Computer::None, [](Bench&) {},
         [](search::InterfaceKind, const sAPI_Device&) -> bool { throw std::logic_error("checked"); },
         ResetOutcome::NoDiveComputer, kSearchD + kDNotFound + kSearchC2V2 + M("     No Device Found") + "\n" + kPrompt,
         0},
        {"the first reset cannot be sent", sim::Computer::D9,
         [](Bench& b) { b.world.FailCall(sim::Call::WriteFile, 3, platform::ERROR_GEN_FAILURE, 4); },
         [](search::InterfaceKind, const sAPI_Device&) { return true; }, ResetOutcome::Failed,
         kSearchD + M("Beginning Reset Proceedure") + kError + kPrompt, 0},
        {"a check that throws", sim::Computer::D9, [](Bench&) {},
         [](search::InterfaceKind, const sAPI_Device&) -> bool { throw std::runtime_error("no"); },
         ResetOutcome::Failed, kSearchD + kError + kPrompt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The interface is D-type in all cases, also in the one without a dive computer, so the
        // model alone decides whether the search succeeds.
        Bench bench(sim::InterfaceType::D, c.model);
        c.arrange(bench);
        EXPECT_EQ(RunResetSequence(kPort.c_str(), bench.world, c.check), c.outcome);
        EXPECT_EQ(bench.world.Console(), c.console);
        // Counts frames that reached the interface, so a refused write leaves it at 0.
        EXPECT_EQ(ResetFrames(bench), c.resets);
        EXPECT_FALSE(bench.world.Port(kPort).open);
    }
}

}  // namespace
