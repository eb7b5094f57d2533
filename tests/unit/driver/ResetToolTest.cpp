/*
 * Runs the whole reset tool against a simulated serial port and compares what it does with
 * expected console text, virtual time, exit code and frames. A table of paths drives the main
 * test: each entry sets up a fresh bench, the tool runs once, and the bench's records are checked
 * afterwards. The expected values are put together from small parts, so a path reads as the sum of
 * its steps. Further tests reduce the same trace to a short story to check the order of messages,
 * port and pause, and look at the settings and opens of single runs. Injected failures are counted
 * by call or allocation number, so those entries depend on how many writes, opens and device
 * allocations come before.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "device/Device.h"
#include "driver/Driver.h"
#include "platform/SerialPorts.h"
#include "sim/Models.h"
#include "sim/VirtualWorld.h"
#include "tests/support/FailingAllocator.h"
#include "unit/device/DeviceTestSupport.h"

namespace {

using namespace device_test;

// ---- expected console text ---------------------------------------------------

const std::string kBanner = "\nVantrel\n\n   Dive computer reset tool, version 1.0\n";
// The pause adds a line break after its prompt, so each finished run ends with one.
const std::string kPrompt = std::string(platform::kPausePrompt) + "\n";
// Puts a message between two line breaks; the opening one sets it off with a blank line from the
// message before.
std::string M(const std::string& text) { return "\n" + text + "\n"; }

const std::string kSearchD = M("Searching for D9/D6 Interface");
const std::string kDNotFound = M("     D Model Not Found");
const std::string kSearchC2V2 = M("Searching for C2/V2 Interface");
// Has one line break more than the other messages, which leaves a blank line before the pause
// prompt.
const std::string kNoDevice = M("     No Device Found") + "\n";
const std::string kResetting = M("Beginning Reset Proceedure");
const std::string kSuccess = "Success\n";
const std::string kError = M("An Error has Occurred!");
const std::string kUsage = M("Usage: Vantrel.exe <port>") + "\n";

// Whole transcripts, each in the order of the run. A device found on the second interface type
// still shows the failed first search.
const std::string kFoundOnD = kBanner + kSearchD + kResetting + kSuccess + kPrompt;
const std::string kFoundOnC2V2 = kBanner + kSearchD + kDNotFound + kSearchC2V2 + kResetting + kSuccess + kPrompt;
const std::string kNothingFound = kBanner + kSearchD + kDNotFound + kSearchC2V2 + kNoDevice + kPrompt;
const std::string kErrorInD = kBanner + kSearchD + kError + kPrompt;
const std::string kErrorInC2V2 = kBanner + kSearchD + kDNotFound + kSearchC2V2 + kError + kPrompt;
// Shows the reset message and then the error, without "Success": a failed reset ends the run even
// when an earlier reset went out.
const std::string kErrorInReset = kBanner + kSearchD + kResetting + kError + kPrompt;

// ---- expected virtual time, from its parts -------------------------------------

Time IdentifiedD() { return AnsweredD(3, 8) + 100ms + 500ms + AnsweredD(6, 47); }
// The same steps as for the D-type, with the time the other link needs for its exchanges.
Time IdentifiedC2V2() { return AnsweredC2V2(3, 8) + 100ms + 500ms + AnsweredC2V2(6, 47); }
// Only the sending is counted: the dive computer does not answer a reset, so no time goes into
// waiting for a reply.
Time ResetsD() { return SentD(3) * 3; }
Time ResetsC2V2() { return SentC2V2(3) * 3; }
// Four attempts that each spend the link's 4 exchanges and then 1 s of pauses
// (D-type) or 0.5 s (C2/V2-type).
Time SearchD(Time exchange) { return (GivenUp(exchange) + 1000ms) * 4; }
// The pauses alone make 4 x 500 ms = 2 s, against 4 s in the D-type search.
Time SearchC2V2(Time exchange) { return (GivenUp(exchange) + 500ms) * 4; }
// A write that fails 4 times: each attempt turns the line (16 ms) and is refused.
Time FailedSendD() { return GivenUp(16ms); }

// ---- the bench -------------------------------------------------------------------

const std::u16string kLongName = u"COM7-" + std::u16string(250, u'x');  // 255 characters
// 3 + 252 = 255 characters, the longest name accepted. Being a COM name, it is opened in a longer
// form, which shows that the limit applies before the name is changed.
const std::u16string kLongCom = u"COM" + std::u16string(252, u'1');     // 255 characters, a COM name

// A bench whose port, interface and computer are chosen by the path. The interface keeps a pointer
// to the computer and its callback keeps one to the Rig, so a Rig has to stay where it is after
// Put. The world is declared last and is therefore destroyed first, while the interface attached
// to it still exists.
struct Rig {
    // Stays empty when nothing is behind the interface, and the checks on resets are then skipped.
    std::optional<sim::DiveComputer> computer;
    std::optional<sim::DownloadInterface> iface;
    sim::VirtualWorld world;
    // The name of the port whose state the test looks at, which can differ from the one passed to
    // the tool.
    std::u16string port = kPort;
    std::vector<std::vector<std::uint8_t>> requests;

    // The order matters: the computer exists before the interface takes its address, and the port
    // before the interface is attached to it.
    void Put(sim::InterfaceType type, sim::Computer model, const std::u16string& name = kPort) {
        port = name;
        if (model != sim::Computer::None) computer.emplace(model);
        iface.emplace(type, computer ? &*computer : nullptr);
        world.AddPort(name);
        world.Attach(name, *iface);
        // Keeps only frames going to the computer; what comes back is left out of requests.
        iface->OnFrame([this](Time, sim::Direction direction, const std::vector<std::uint8_t>& frame) {
            if (direction == sim::Direction::ToComputer) requests.push_back(frame);
        });
    }
    // For a real model, whose interface type follows from it. Paths with Computer::None name the
    // type themselves.
    void Put(sim::Computer model) { Put(sim::InterfaceFor(model), model); }
};

// Both device classes have the same size: the first allocation of it is the
// D-type device, the second the C2/V2-type one.
constexpr std::size_t kDeviceSize = sizeof(sAPI_Device_TypeD_Control);
// Failures are injected by allocation size. With two different sizes, the second allocation of
// kDeviceSize would no longer be the C2/V2-type device.
static_assert(sizeof(sAPI_Device_TypeC2V2_Control) == kDeviceSize);

// One way through the tool: what it is given, how the bench is prepared, and all that has to be
// observed afterwards.
struct Path {
    const char* name;
    // May be empty, which is the path that prints the usage text.
    std::vector<std::u16string> arguments;  // after the program's name
    // Runs on a fresh Rig right before the tool, so the failures it arranges count the tool's own
    // calls.
    std::function<void(Rig&)> setup;
    std::string transcript;
    int exitCode;
    // The exact virtual time at the end of the run. Paths that fail before any exchange take 0.
    Time duration;
    // Tells whether a device is still alive at the pause. It is false after a success, and also
    // when a device could not be created or could not open its port.
    std::optional<bool> openDuringPause;  // empty: no port of that name
    // -1 marks the paths without a dive computer, where there is nothing to count.
    int resets;                           // reset frames the dive computer took
};

std::vector<Path> Paths() {
    using sim::Computer;
    using sim::InterfaceType;
    // Durations follow the steps of each path: a Vyper2 costs the complete failed D-type search,
    // then its identification, then three resets.
    return {
        {"a D9 answers",
         {u"COM7"},
         [](Rig& r) { r.Put(Computer::D9); },
         kFoundOnD,
         0,
         IdentifiedD() + ResetsD(),
         false,
         3},
        {"a D6 answers",
         {u"COM7"},
         [](Rig& r) { r.Put(Computer::D6); },
         kFoundOnD,
         0,
         IdentifiedD() + ResetsD(),
         false,
         3},
        // The D-type link turns the C2/V2 line the wrong way: no echo, two time-outs.
        {"a Vyper2 answers after the D-type search",
         {u"COM7"},
         [](Rig& r) { r.Put(Computer::Vyper2); },
         kFoundOnC2V2,
         0,
         SearchD(DeafD()) + IdentifiedC2V2() + ResetsC2V2(),
         false,
         3},
        {"a Cobra2 answers after the D-type search",
         {u"COM7"},
         [](Rig& r) { r.Put(Computer::Cobra2); },
         kFoundOnC2V2,
         0,
         SearchD(DeafD()) + IdentifiedC2V2() + ResetsC2V2(),
         false,
         3},
        {"an interface with nothing behind it",
         {u"COM7"},
         [](Rig& r) { r.Put(InterfaceType::D, Computer::None); },
         kNothingFound,
         1,
         SearchD(UnansweredD(3)) + SearchC2V2(UnansweredC2V2(3)),
         true,
         -1},
        {"a port with nothing on it",
         {u"COM7"},
         [](Rig& r) { r.world.AddPort(kPort); },
         kNothingFound,
         1,
         SearchD(DeafD()) + SearchC2V2(UnansweredC2V2(3)),
         true,
         -1},
        {"a port that does not exist",
         {u"COM9"},
         [](Rig& r) { r.Put(Computer::D9); },
         kErrorInD,
         1,
         Time{0},
         std::nullopt,
         0},
        {"an empty port name", {u""}, [](Rig& r) { r.Put(Computer::D9); }, kErrorInD, 1, Time{0}, std::nullopt, 0},
        {"a port held by another program",
         {u"COM7"},
         [](Rig& r) {
             // The port has to exist before it can be opened here. The handle is not closed, so
             // the port is still open at the pause and after the run, which is why the main test
             // leaves this path out of its closed-port check.
             r.Put(Computer::D9);
             r.world.CreateFileW(kPort.c_str(), platform::GENERIC_READ | platform::GENERIC_WRITE, 0, nullptr,
                                 platform::OPEN_EXISTING, 0, nullptr);
         },
         kErrorInD,
         1,
         Time{0},
         true,
         0},
        {"the C2/V2-type device cannot open the port",
         {u"COM7"},
         [](Rig& r) {
             r.Put(InterfaceType::D, Computer::None);
             // Open 1 is the D-type device's and succeeds; open 2 is the C2/V2-type device's. The
             // first device has closed the port by then, so it is not open at the pause.
             r.world.FailCall(sim::Call::CreateFileW, 2, platform::ERROR_ACCESS_DENIED);
         },
         kErrorInC2V2,
         1,
         SearchD(UnansweredD(3)),
         false,
         -1},
        {"no memory for the D-type device",
         {u"COM7"},
         [](Rig& r) {
             r.Put(Computer::D9);
             // Set as the last step, after the bench is built. Allocation 1 of this size is the
             // D-type device, so the tool fails before it opens the port.
             test_support::FailNthAllocationOf(kDeviceSize, 1);
         },
         kErrorInD,
         1,
         Time{0},
         false,
         0},
        {"no memory for the C2/V2-type device",
         {u"COM7"},
         [](Rig& r) {
             r.Put(InterfaceType::D, Computer::None);
             // Allocation 1 succeeds and the D-type search runs to its end; allocation 2 fails,
             // which gives the error after the second search message.
             test_support::FailNthAllocationOf(kDeviceSize, 2);
         },
         kErrorInC2V2,
         1,
         SearchD(UnansweredD(3)),
         false,
         -1},
        {"the first reset cannot be sent",
         {u"COM7"},
         [](Rig& r) {
             r.Put(Computer::D9);
             // Writes 1 and 2 are identify and the identity read, so write 3 is the first reset.
             // Writes 3 to 6 fail, the link's four attempts, and the dive computer sees no reset.
             r.world.FailCall(sim::Call::WriteFile, 3, platform::ERROR_GEN_FAILURE, 4);
         },
         kErrorInReset,
         1,
         IdentifiedD() + FailedSendD(),
         true,
         0},
        {"the second reset cannot be sent",
         {u"COM7"},
         [](Rig& r) {
             r.Put(Computer::D9);
             // Write 3 sends the first reset and writes 4 to 7 fail, so exactly one reset arrives
             // and its sending time is part of the duration.
             r.world.FailCall(sim::Call::WriteFile, 4, platform::ERROR_GEN_FAILURE, 4);
         },
         kErrorInReset,
         1,
         IdentifiedD() + SentD(3) + FailedSendD(),
         true,
         1},
        // Each attempt sends one byte, reads its echo back and counts as failed.
        {"every reset write reports 1 of its 4 bytes",
         {u"COM7"},
         [](Rig& r) {
             r.Put(Computer::D9);
             // From write 3 on, four writes report 1 byte. SentD(0) is the time for that single
             // byte, as SentD(3) is for four.
             r.world.ShortWrite(3, 1, 4);
         },
         kErrorInReset,
         1,
         IdentifiedD() + GivenUp(SentD(0)),
         true,
         0},
        {"no argument", {}, [](Rig& r) { r.Put(Computer::D9); }, kBanner + kUsage + kPrompt, 1, Time{0}, false, 0},
        {"a name of 255 characters is used whole",
         {kLongName},
         [](Rig& r) { r.Put(InterfaceType::D, Computer::D9, kLongName); },
         kFoundOnD,
         0,
         IdentifiedD() + ResetsD(),
         false,
         3},
        // Not cut to the 255 characters that name a D9: nothing is opened.
        {"a name of 300 characters is refused",
         {kLongName + std::u16string(45, u'y')},
         [](Rig& r) { r.Put(InterfaceType::D, Computer::D9, kLongName); },
         kErrorInD,
         1,
         Time{0},
         false,
         0},
        {"a name of 256 characters is refused",
         {kLongName + u"y"},
         [](Rig& r) { r.Put(InterfaceType::D, Computer::D9, kLongName); },
         kErrorInD,
         1,
         Time{0},
         false,
         0},
        // Windows opens COM10 and above only as \\.\COM10: the typed name is
        // passed so; the 255 characters count what was typed.
        {"a bare COM12 is opened by the name the system needs",
         {u"COM12"},
         [](Rig& r) { r.Put(InterfaceType::D, Computer::D9, platform::PortNameToOpen(u"COM12")); },
         kFoundOnD,
         0,
         IdentifiedD() + ResetsD(),
         false,
         3},
        {"a COM name of 255 characters is opened whole",
         {kLongCom},
         [](Rig& r) { r.Put(InterfaceType::D, Computer::D9, platform::PortNameToOpen(kLongCom)); },
         kFoundOnD,
         0,
         IdentifiedD() + ResetsD(),
         false,
         3},
        {"a COM name of 256 characters is refused",
         {kLongCom + u"1"},
         [](Rig& r) { r.Put(InterfaceType::D, Computer::D9, platform::PortNameToOpen(kLongCom + u"1")); },
         kErrorInD,
         1,
         Time{0},
         false,
         0},
        {"arguments after the port are ignored",
         {u"COM7", u"COM8", u"--force"},
         [](Rig& r) {
             r.Put(Computer::D9);
             // COM8 exists, so a tool that went on to it could open it; the check on the opened
             // names would then fail.
             r.world.AddPort(u"COM8");
         },
         kFoundOnD,
         0,
         IdentifiedD() + ResetsD(),
         false,
         3},
    };
}

// Builds the argument list and runs the tool. The pointers refer to the strings in arguments,
// which outlive the call.
int RunTool(Rig& rig, const std::vector<std::u16string>& arguments) {
    std::vector<const char16_t*> argv{u"Vantrel.exe"};
    for (const std::u16string& a : arguments) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    // The closing null is not counted: for one argument the list has 3 entries and the count
    // passed is 2.
    return RunVantrel(static_cast<int>(argv.size() - 1), argv.data(), rig.world);
}

// Every line break is flushed before anything else happens, and nothing
// follows a line break within one write.
void ExpectFlushAtEveryLineBreak(const std::vector<sim::TraceEntry>& trace) {
    using Kind = sim::TraceEntry::Kind;
    // Works on single trace entries, not on the joined text, because only they show where one
    // write ends and the next begins.
    for (std::size_t i = 0; i < trace.size(); ++i) {
        if (trace[i].kind != Kind::Console) continue;
        const std::string& text = trace[i].text;
        const std::size_t lineBreak = text.find('\n');
        if (lineBreak == std::string::npos) continue;
        // The first line break has to be the last character: "\nVantrel" in one write has it at 0
        // of 8 characters and fails.
        EXPECT_EQ(lineBreak, text.size() - 1) << "text after a line break in one write: " << text;
        // Stops here when the line break is the last entry, since the next line reads entry i + 1.
        ASSERT_LT(i + 1, trace.size());
        EXPECT_EQ(trace[i + 1].kind, Kind::Flush) << "not flushed after: " << text;
    }
}

TEST(ResetTool, EveryPathWritesItsTranscriptTakesItsTimeAndEndsWithItsCode) {
    for (const Path& path : Paths()) {
        SCOPED_TRACE(path.name);
        Rig rig;
        path.setup(rig);
        // Stays empty when there is no port to look at, which matches the empty expectation of
        // those paths.
        std::optional<bool> openAtPause;
        const bool portExists = path.openDuringPause.has_value();
        // Looks at the port from inside the pause, because after the run it is closed in either
        // case. The hook asks for the port only if the path says it exists.
        rig.world.OnPause([&] {
            if (portExists) openAtPause = rig.world.Port(rig.port).open;
        });

        EXPECT_EQ(RunTool(rig, path.arguments), path.exitCode);
        // Disarms the injected failure before the checks allocate memory and before the next path
        // begins.
        test_support::FailNthAllocationOf(0, 0);

        EXPECT_EQ(rig.world.Console(), path.transcript);
        EXPECT_EQ(rig.world.Pauses(), 1);
        // Equality, not a limit: one extra pause, retry or time-out anywhere in the run shows up
        // here.
        EXPECT_EQ(rig.world.Now(), path.duration);
        EXPECT_EQ(openAtPause, path.openDuringPause);
        ExpectFlushAtEveryLineBreak(rig.world.Trace());
        // Whatever happened, the port is closed at the end: the device is gone.
        if (portExists && path.name != std::string("a port held by another program")) {
            EXPECT_FALSE(rig.world.Port(rig.port).open);
        }

        // Only the port that was asked for, with the name as the system opens
        // it (the typed one, or on Windows \\.\COM12 for COM12); a name too
        // long for it is not opened at all.
        for (const sim::OpenArguments& open : rig.world.Opens()) {
            // Compares with the first argument only, so an open of a later argument or of a
            // shortened name fails.
            EXPECT_EQ(open.name, platform::PortNameToOpen(path.arguments[0]));
        }
        // The length is that of the typed name: 255 characters are accepted, 256 are not, whatever
        // is added in front for the system.
        if (path.arguments.empty() || path.arguments[0].size() > 255) {
            EXPECT_TRUE(rig.world.Opens().empty());
        }
        // Nothing on the error stream, whatever happened: the console's texts are all.
        EXPECT_EQ(rig.world.Errors(), "");

        // Both conditions are needed: a path may have no computer, and -1 is no count to compare
        // with.
        if (path.resets >= 0 && rig.computer) {
            // Counted twice, by the simulated computer and by the frames on the line, so a reset
            // that was sent but not taken is noticed.
            EXPECT_EQ(rig.computer->Resets(), path.resets);
            int resetFrames = 0;
            for (const auto& frame : rig.requests) {
                if (!frame.empty() && frame[0] == 0x0B) {
                    ++resetFrames;
                    // The count goes by the first byte alone, so the rest of the frame is checked
                    // here.
                    EXPECT_EQ(frame, (std::vector<std::uint8_t>{0x0B, 0x00, 0x00, 0x0B}));
                }
            }
            EXPECT_EQ(resetFrames, path.resets);
        }
        if (path.exitCode == 0) {
            // Identify and the identity read are answered; the resets are not.
            EXPECT_EQ(rig.iface->Replies(), 2);
            // Guards the next check, which steps back 3 from the end and needs at least that many
            // requests.
            ASSERT_GE(rig.requests.size(), 3u);
            EXPECT_EQ(std::vector(rig.requests.end() - 3, rig.requests.end()),
                      std::vector<std::vector<std::uint8_t>>(3, {0x0B, 0x00, 0x00, 0x0B}));
        }
    }
}

// What a run does, in order: each console line, each open and close of the
// port, each run of frames written, and the pause.
std::vector<std::string> Story(const std::vector<sim::TraceEntry>& trace) {
    using Kind = sim::TraceEntry::Kind;
    std::vector<std::string> story;
    // Joins writes that follow each other into one event with a count: "write", then "write 2",
    // then "write 3". Any other recorded event in between starts a new run.
    auto add = [&story](std::string event) {
        if (event == "write" && !story.empty() && story.back().rfind("write", 0) == 0) {
            // A plain "write" stands for 1. Otherwise the number starts at position 6, after
            // "write " with its space.
            const int count = story.back() == "write" ? 1 : std::stoi(story.back().substr(6));
            story.back() = "write " + std::to_string(count + 1);
            return;
        }
        story.push_back(std::move(event));
    };
    // Entries of other kinds, such as reads and flushes, are passed over without ending a run of
    // writes, so the count covers a whole search.
    for (const sim::TraceEntry& e : trace) {
        // Line breaks written alone are left out, and the one at the end of a text is cut off, so
        // the story holds the bare messages.
        if (e.kind == Kind::Console && e.text != "\n") {
            std::string text = e.text;
            if (!text.empty() && text.back() == '\n') text.pop_back();
            add("say:" + text);
        } else if (e.kind == Kind::Pause) {
            add("pause");
        } else if (e.kind == Kind::Call && e.call == sim::Call::CreateFileW) {
            add("open");
        } else if (e.kind == Kind::Call && e.call == sim::Call::CloseHandle) {
            add("close");
        } else if (e.kind == Kind::Call && e.call == sim::Call::WriteFile) {
            add("write");
        }
    }
    return story;
}

// Each message comes before the step it announces; on success the port is
// closed before "Success", otherwise only after the pause.
TEST(ResetTool, MessagesPortAndPauseComeInTheirOrder) {
    // The first words of each run, kept apart so that the stories below start with the search.
    const std::vector<std::string> banner{"say:Vantrel", "say:   Dive computer reset tool, version 1.0"};
    struct Case {
        const char* name;
        std::function<void(Rig&)> setup;
        int exitCode;
        std::vector<std::string> story;  // after the banner
    };
    // A search that finds a device takes 2 writes, identify and identity read. One that fails
    // takes 16: 4 attempts of 4 exchanges. In the last case, "write 5" is the first reset plus the
    // 4 refused attempts at the second.
    const Case cases[] = {
        {"a D9 answers",
         [](Rig& r) { r.Put(sim::Computer::D9); },
         0,
         {"say:Searching for D9/D6 Interface", "open", "write 2", "say:Beginning Reset Proceedure", "write 3", "close",
          "say:Success", "pause"}},
        {"a Vyper2 answers",
         [](Rig& r) { r.Put(sim::Computer::Vyper2); },
         0,
         {"say:Searching for D9/D6 Interface", "open", "write 16", "say:     D Model Not Found", "close",
          "say:Searching for C2/V2 Interface", "open", "write 2", "say:Beginning Reset Proceedure", "write 3", "close",
          "say:Success", "pause"}},
        {"nothing answers",
         [](Rig& r) { r.Put(sim::InterfaceType::D, sim::Computer::None); },
         1,
         {"say:Searching for D9/D6 Interface", "open", "write 16", "say:     D Model Not Found", "close",
          "say:Searching for C2/V2 Interface", "open", "write 16", "say:     No Device Found", "pause", "close"}},
        {"the second reset cannot be sent",
         [](Rig& r) {
             r.Put(sim::Computer::D9);
             r.world.FailCall(sim::Call::WriteFile, 4, platform::ERROR_GEN_FAILURE, 4);
         },
         1,
         {"say:Searching for D9/D6 Interface", "open", "write 2", "say:Beginning Reset Proceedure", "write 5",
          "say:An Error has Occurred!", "pause", "close"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.setup(rig);
        EXPECT_EQ(RunTool(rig, {u"COM7"}), c.exitCode);
        // Starts from the banner, so the comparison covers the run from its first word to its last
        // event.
        std::vector<std::string> expected = banner;
        expected.insert(expected.end(), c.story.begin(), c.story.end());
        EXPECT_EQ(Story(rig.world.Trace()), expected);
    }
}

// When the D-type search finds the dive computer, the port is opened once and
// never sees the C2/V2-type settings.
TEST(ResetTool, AD9IsResetWithoutTryingTheOtherInterfaceType) {
    Rig rig;
    rig.Put(sim::Computer::D9);
    // At every frame the port runs with the D-type settings.
    int framesSeen = 0;
    // Takes the place of the callback that Put installed, so it has to record the requests itself.
    rig.iface->OnFrame([&](Time, sim::Direction direction, const std::vector<std::uint8_t>& frame) {
        if (direction == sim::Direction::ToComputer) rig.requests.push_back(frame);
        const sim::PortState& port = rig.world.Port(kPort);
        // Read at each frame in both directions, while the port is in use: after the run the found
        // settings are back and would show nothing.
        EXPECT_EQ(port.timeouts.ReadTotalTimeoutConstant, 1100u);
        EXPECT_EQ(port.dcb.fDtrControl, platform::DTR_CONTROL_DISABLE);
        EXPECT_EQ(port.dcb.fAbortOnError, 1u);
        ++framesSeen;
    });
    ASSERT_EQ(RunTool(rig, {u"COM7"}), 0);
    EXPECT_EQ(rig.world.Opens().size(), 1u);
    // Without any frame the expectations in the callback would not have run, and the test would
    // pass without checking the settings.
    EXPECT_GT(framesSeen, 0);
    // The complete traffic to the computer: identify, the identity read, then three equal resets.
    // Comparing the whole list also rules out repeats and extra requests.
    const std::vector<std::vector<std::uint8_t>> expected{
        {0x0F, 0x00, 0x00, 0x0F}, {0x05, 0x00, 0x03, 0x01, 0x90, 0x28, 0xBF},
        {0x0B, 0x00, 0x00, 0x0B}, {0x0B, 0x00, 0x00, 0x0B},
        {0x0B, 0x00, 0x00, 0x0B},
    };
    EXPECT_EQ(rig.requests, expected);
}

// The D-type device is gone (its port closed) before the C2/V2-type one opens.
TEST(ResetTool, OneDeviceAtATime) {
    Rig rig;
    // This model is found only in the second search, so both devices are needed in one run.
    rig.Put(sim::Computer::Vyper2);
    ASSERT_EQ(RunTool(rig, {u"COM7"}), 0);
    std::vector<std::string> opensAndCloses;
    // Keeps only opens and closes, in their order. Two opens in a row would mean that the first
    // device still held the port.
    for (const std::string& call : rig.world.CallSequence()) {
        if (call == "CreateFileW" || call == "CloseHandle") opensAndCloses.push_back(call);
    }
    EXPECT_EQ(opensAndCloses, (std::vector<std::string>{"CreateFileW", "CloseHandle", "CreateFileW", "CloseHandle"}));
    // The sequence is taken from the call names; this checks the same count in the separate record
    // of opens.
    EXPECT_EQ(rig.world.Opens().size(), 2u);
}

}  // namespace
