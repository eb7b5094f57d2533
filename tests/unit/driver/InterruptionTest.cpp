// The reset tool interrupted (a signal, Ctrl+C) at each stage of a run: it ends
// there, with the port put back as it was found, except during the three reset
// frames, which are always sent whole.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "driver/Driver.h"
#include "sim/Models.h"
#include "sim/VirtualWorld.h"
#include "unit/device/DeviceTestSupport.h"

namespace {

using namespace device_test;

// The texts below are spelled out rather than taken from the tool, so a changed word or line break
// in its output fails the comparison.
const std::string kBanner = "\nVantrel\n\n   Dive computer reset tool, version 1.0\n";
// A message stands between two line breaks, so two messages in a row leave a blank line between
// them: M("a") + M("b") is "\na\n\nb\n".
std::string M(const std::string& text) { return "\n" + text + "\n"; }
const std::string kSearchD = M("Searching for D9/D6 Interface");
const std::string kDNotFound = M("     D Model Not Found");
const std::string kSearchC2V2 = M("Searching for C2/V2 Interface");
const std::string kNoDevice = M("     No Device Found") + "\n";
const std::string kResetting = M("Beginning Reset Proceedure");

// The time from the start of a run to the first reset. The first arguments are one less than the
// request's length: 3 for the 4-byte identify frame, 6 for the 7-byte identity read. The fixed
// pauses between the two are added as they are.
Time IdentifiedD() { return AnsweredD(3, 8) + 100ms + 500ms + AnsweredD(6, 47); }
// Four attempts, each an exchange repeated until the link gives up and then 1000 ms of pauses. The
// last attempt pauses too, so the pauses alone make 4 s.
Time SearchD(Time exchange) { return (GivenUp(exchange) + 1000ms) * 4; }
Time SearchC2V2(Time exchange) { return (GivenUp(exchange) + 500ms) * 4; }

// A bench with the tool's run and the reset frames that left the host.
struct Rig : Bench {
    // With no dive computer there is no model to derive the interface type from, so a D-type
    // interface stands alone on the port.
    explicit Rig(sim::Computer model)
        : Bench(model == sim::Computer::None ? sim::InterfaceType::D : sim::InterfaceFor(model), model) {}
    // Arguments as a program's entry point gets them: the count is 2 and leaves out the closing
    // null.
    int Run() {
        const char16_t* argv[] = {u"Vantrel.exe", kPort.c_str(), nullptr};
        return RunVantrel(2, argv, world);
    }
    // Counts whole reset frames in the raw bytes that left the host, so a frame cut short by the
    // interruption is not counted.
    int ResetFramesSent() const {
        int frames = 0;
        const std::vector<sim::TimedByte> bytes = world.BytesToPeer();
        // Written as i + 3 < size because size - 3 would wrap around for fewer than three bytes.
        for (std::size_t i = 0; i + 3 < bytes.size(); ++i) {
            if (bytes[i].value == 0x0B && bytes[i + 1].value == 0x00 && bytes[i + 2].value == 0x00 &&
                bytes[i + 3].value == 0x0B) {
                ++frames;
                // Together with the loop's own ++i this steps past the whole frame, so its closing
                // 0x0B cannot open another match.
                i += 3;
            }
        }
        return frames;
    }
};

TEST(ResetToolInterrupted, AsksToEndWithThePortPutBack) {
    // This run is not interrupted: it checks what the tool asks of the platform, and that each
    // hold it took was given back.
    Rig rig(sim::Computer::D9);
    rig.Run();
    EXPECT_EQ(rig.world.Handling(), platform::Interruption::EndRestoringPorts);
    EXPECT_EQ(rig.world.Holds(), 0) << "every hold released";
}

struct Stage {
    const char* name;
    sim::Computer computer;
    // Called before the run starts. It either sets a fixed virtual time or hooks the pause to
    // interrupt from there.
    std::function<void(Rig&)> interrupt;
    // Equals the moment of the interruption, except during the resets, where the end waits until
    // the third frame is out.
    Time endsAt;
    std::string transcript;  // all the console shows before the end
    int resetFrames;
};

std::vector<Stage> Stages() {
    using sim::Computer;
    // The three reset stages are placed relative to this window. An interruption inside it has to
    // end the run at resetsEnd, not at its own time.
    const Time resetsStart = IdentifiedD();
    const Time resetsEnd = IdentifiedD() + SentD(3) * 3;
    // The pause itself takes no virtual time, so the end falls exactly where the two failed
    // searches stop.
    const Time atNoDevice = SearchD(UnansweredD(3)) + SearchC2V2(UnansweredC2V2(3));
    // Captures t by value, since the returned function is called after this lambda's parameter is
    // gone.
    auto at = [](Time t) { return [t](Rig& r) { r.world.InterruptAt(t); }; };
    // The offsets pick the step that is cut. In the second reset, SentD(3) passes the first frame
    // whole and 18 ms is 2 ms beyond the 16 ms line turn. The last stage's transcript ends at the
    // prompt, without the line break that follows it in a finished run.
    return {
        {"in the D-type search, during a pause", Computer::None, at(2500ms), 2500ms, kBanner + kSearchD, 0},
        {"in the D-type search, during a read", Computer::None, at(16ms + kBt * 4 + 3ms), 16ms + kBt * 4 + 3ms,
         kBanner + kSearchD, 0},
        {"in the C2/V2-type search", Computer::None, at(SearchD(UnansweredD(3)) + 700ms),
         SearchD(UnansweredD(3)) + 700ms, kBanner + kSearchD + kDNotFound + kSearchC2V2, 0},
        {"while the D9 identifies itself", Computer::D9, at(resetsStart - 200ms), resetsStart - 200ms,
         kBanner + kSearchD, 0},
        // Cut in the middle of the first, the second or the third reset: all
        // three go out, and the end comes after them.
        {"in the first reset's line turn", Computer::D9, at(resetsStart + 5ms), resetsEnd,
         kBanner + kSearchD + kResetting, 3},
        {"in the second reset's echo", Computer::D9, at(resetsStart + SentD(3) + 18ms), resetsEnd,
         kBanner + kSearchD + kResetting, 3},
        {"in the third reset", Computer::D9, at(resetsEnd - 1ms), resetsEnd, kBanner + kSearchD + kResetting, 3},
        {"at the No Device Found pause", Computer::None,
         [](Rig& r) { r.world.OnPause([&r] { r.world.InterruptAt(r.world.Now()); }); }, atNoDevice,
         kBanner + kSearchD + kDNotFound + kSearchC2V2 + kNoDevice + std::string(platform::kPausePrompt), 0},
    };
}

TEST(ResetToolInterrupted, EndsThereWithThePortAsItWasFound) {
    for (const Stage& stage : Stages()) {
        SCOPED_TRACE(stage.name);
        Rig rig(stage.computer);
        // Has to come before Run, which returns only when the simulated program has ended.
        stage.interrupt(rig);
        rig.Run();
        EXPECT_EQ(rig.world.EndedAt(), stage.endsAt);
        EXPECT_EQ(rig.world.Console(), stage.transcript);
        EXPECT_EQ(rig.ResetFramesSent(), stage.resetFrames);
        // Without a dive computer only the bytes on the wire can be counted.
        if (rig.computer) {
            EXPECT_EQ(rig.computer->Resets(), stage.resetFrames);
        }
        const sim::PortState& port = rig.world.Port(kPort);
        EXPECT_FALSE(port.open);
        // Compared byte by byte, so a difference in any field of the settings counts.
        EXPECT_EQ(std::memcmp(&port.dcb, &port.initialDcb, sizeof port.dcb), 0) << "line settings as found";
        EXPECT_EQ(std::memcmp(&port.timeouts, &port.initialTimeouts, sizeof port.timeouts), 0);
        EXPECT_EQ(port.eventMask, port.initialEventMask);
        // The end has to be the last thing recorded: restoring and closing the port come before
        // it.
        const sim::TraceEntry& last = rig.world.Trace().back();
        EXPECT_EQ(last.kind, sim::TraceEntry::Kind::Interrupted);
        EXPECT_EQ(last.text, "end");
        // The modem lines as the found settings leave them, set before the end.
        const sim::TraceEntry* lines = nullptr;
        // Keeps the last change of the lines, which is the one made when the settings were put
        // back.
        for (const sim::TraceEntry& e : rig.world.Trace()) {
            if (e.kind == sim::TraceEntry::Kind::Lines) lines = &e;
        }
        // An assertion that stops the test, because the next line reads through the pointer.
        ASSERT_NE(lines, nullptr);
        EXPECT_EQ(lines->lines, port.lines);
        EXPECT_TRUE(port.lines.dtr && port.lines.rts) << "the found DCB enables both";
    }
}

}  // namespace
