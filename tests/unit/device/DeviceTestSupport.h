// A port with a download interface on it, and the costs of one exchange in
// virtual time, built from the link's pauses, the wire and the interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/Device.h"
#include "sim/Models.h"
#include "sim/VirtualWorld.h"
#include "tests/support/Wire.h"

namespace device_test {

using namespace std::chrono_literals;
using sim::Time;

inline const std::u16string kPort = u"COM7";
using test_support::Framed;
using test_support::kBt;

// A dive computer (or nothing) behind an interface of the given type on COM7.
struct Bench {
    explicit Bench(sim::Computer model, sim::Faults faults = {}) : Bench(sim::InterfaceFor(model), model, faults) {}
    Bench(sim::InterfaceType type, sim::Computer model, sim::Faults faults = {}) {
        if (model != sim::Computer::None) computer.emplace(model);
        iface.emplace(type, computer ? &*computer : nullptr, faults);
        world.AddPort(kPort);
        world.Attach(kPort, *iface);
        iface->OnFrame([this](Time, sim::Direction direction, const std::vector<std::uint8_t>& frame) {
            if (direction == sim::Direction::ToComputer) requests.push_back(frame);
        });
    }

    std::optional<sim::DiveComputer> computer;
    std::optional<sim::DownloadInterface> iface;
    sim::VirtualWorld world;
    std::vector<std::vector<std::uint8_t>> requests;  // request frames that reached the computer
};

// Costs of one attempt of an exchange: a body of n bytes, a reply of m bytes.
// D-type: RTS low and 16 ms, the frame on the wire (its echo is back as the
// last byte arrives), the interface's turnaround, the reply on the wire.
inline Time AnsweredD(int n, int m) { return 16ms + kBt * (n + 1) + sim::kTurnaroundD + kBt * m; }
// ...no reply: the read runs into its 1100 ms time-out.
inline Time UnansweredD(int n) { return 16ms + kBt * (n + 1) + 1100ms; }
// ...not even an echo (the line turned the other way): two time-outs.
inline Time DeafD() { return 16ms + 1100ms + 1100ms; }
// Only the frame, no reply expected (the reset): pause, frame, echo.
inline Time SentD(int n) { return 16ms + kBt * (n + 1); }

// C2/V2-type: RTS high and 15 ms, the frame until the transmit queue is empty,
// 10 ms, then the reply, which the interface starts after its turnaround.
inline Time AnsweredC2V2(int n, int m) { return 15ms + kBt * (n + 1) + sim::kTurnaroundC2V2 + kBt * m; }
inline Time UnansweredC2V2(int n) { return 15ms + kBt * (n + 1) + 10ms + 3400ms; }
inline Time SentC2V2(int n) { return 15ms + kBt * (n + 1) + 10ms; }

// A Transact that gives up: 4 attempts and 3 pauses of 100 ms.
inline Time GivenUp(Time attempt) { return attempt * 4 + 300ms; }

}  // namespace device_test
