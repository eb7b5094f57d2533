// Interruptions in the virtual world, as the native platforms make them: the
// end with every port put back (or, unhandled, left as it was), held sections,
// the cancel request, and a world that takes nothing more once the process ended.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/VirtualWorld.h"

namespace {

using namespace std::chrono_literals;
using sim::Time;

constexpr const char16_t* kPort = u"COM7";

// A world with one port already open and set up, which is where each test starts.
struct World {
    sim::VirtualWorld world;
    platform::HANDLE port = nullptr;

    World() {
        world.AddPort(kPort);
        port = world.CreateFileW(kPort, platform::GENERIC_READ | platform::GENERIC_WRITE, 0, nullptr,
                                 platform::OPEN_EXISTING, 0, nullptr);
        platform::DCB dcb{};
        // The current state is read first, so the members not named below go back unchanged.
        world.GetCommState(port, &dcb);
        dcb.BaudRate = 9600;
        dcb.fDtrControl = platform::DTR_CONTROL_DISABLE;
        dcb.fRtsControl = platform::RTS_CONTROL_DISABLE;
        world.SetCommState(port, &dcb);
        // The third member is the constant part of the read timeout: a read that gets no byte
        // gives up after 1000 ms.
        platform::COMMTIMEOUTS timeouts{0, 0, 1000, 0, 0};
        world.SetCommTimeouts(port, &timeouts);
    }
    // An open port is not as found, even if its settings match: the end has to close it as well as
    // restore both records.
    bool AsFound() {
        const sim::PortState& p = world.Port(kPort);
        return std::memcmp(&p.dcb, &p.initialDcb, sizeof p.dcb) == 0 &&
               std::memcmp(&p.timeouts, &p.initialTimeouts, sizeof p.timeouts) == 0 && !p.open;
    }
    std::string LastInterruption() const {
        // Searched from the back for the latest interruption. With none in the trace the result is
        // empty, which matches none of the texts the tests expect.
        for (auto e = world.Trace().rbegin(); e != world.Trace().rend(); ++e) {
            if (e->kind == sim::TraceEntry::Kind::Interrupted) return e->text;
        }
        return "";
    }
};

TEST(VirtualWorldInterruptions, EndAWaitAtTheirTimeWithThePortPutBack) {
    World w;
    w.world.HandleInterruptions(platform::Interruption::EndRestoringPorts);
    w.world.InterruptAt(Time{250ms});
    unsigned char byte = 0;
    platform::DWORD got = 0;
    // Left alone, this read would wait for its 1000 ms timeout; the interruption cuts it short at
    // 250 ms.
    EXPECT_FALSE(w.world.ReadFile(w.port, &byte, 1, &got, nullptr));
    EXPECT_EQ(w.world.EndedAt(), Time{250ms});
    EXPECT_EQ(w.world.Now(), Time{250ms});
    EXPECT_TRUE(w.AsFound());
    EXPECT_EQ(w.LastInterruption(), "end");
    // Nothing more reaches the world, and its clock stands.
    const std::size_t traced = w.world.Trace().size();
    EXPECT_EQ(w.world.CreateFileW(kPort, 0, 0, nullptr, platform::OPEN_EXISTING, 0, nullptr),
              platform::INVALID_HANDLE_VALUE);
    w.world.Sleep(1000);
    w.world.ConsoleWrite("after");
    w.world.Pause();
    EXPECT_EQ(w.world.Trace().size(), traced);
    EXPECT_EQ(w.world.Now(), Time{250ms});
    EXPECT_EQ(w.world.Console(), "");
    EXPECT_FALSE(w.world.Port(kPort).open);
}

TEST(VirtualWorldInterruptions, UnhandledTheyEndWithThePortLeftAsItWas) {
    World w;
    // HandleInterruptions is not called here, and that alone makes the end a kill that restores
    // nothing.
    w.world.InterruptAt(Time{100ms});
    w.world.Sleep(500);
    EXPECT_EQ(w.world.EndedAt(), Time{100ms});
    EXPECT_EQ(w.LastInterruption(), "killed");
    EXPECT_EQ(w.world.Port(kPort).dcb.BaudRate, 9600u);
}

TEST(VirtualWorldInterruptions, WaitForTheLastHoldToEnd) {
    World w;
    w.world.HandleInterruptions(platform::Interruption::EndRestoringPorts);
    w.world.InterruptAt(Time{10ms});
    w.world.HoldInterruptions();
    w.world.HoldInterruptions();
    // The interruption falls due at 10 ms, inside this sleep, and stays pending because of the
    // holds.
    w.world.Sleep(20);
    // Holds are counted: one of the two is still in force after this release.
    w.world.ReleaseInterruptions();
    w.world.Sleep(20);
    EXPECT_FALSE(w.world.EndedAt());
    w.world.ReleaseInterruptions();
    // Two sleeps of 20 ms put the last release at 40 ms, and the end takes that time, not the 10
    // ms at which it was asked for.
    EXPECT_EQ(w.world.EndedAt(), Time{40ms});
    EXPECT_TRUE(w.AsFound());
}

TEST(VirtualWorldInterruptions, ACancelRequestFirstThenTheEnd) {
    World w;
    w.world.HandleInterruptions(platform::Interruption::RequestCancel);
    w.world.InterruptAt(Time{100ms});
    w.world.InterruptAt(Time{300ms});
    // This sleep passes the first interruption at 100 ms but stops short of the second at 300 ms.
    w.world.Sleep(200);
    EXPECT_TRUE(w.world.CancelRequested());
    EXPECT_FALSE(w.world.EndedAt());
    EXPECT_EQ(w.LastInterruption(), "cancel");
    EXPECT_TRUE(w.world.Port(kPort).open) << "the program lets its port go itself";
    w.world.Sleep(200);
    EXPECT_EQ(w.world.EndedAt(), Time{300ms});
    EXPECT_TRUE(w.AsFound());
}

}  // namespace
