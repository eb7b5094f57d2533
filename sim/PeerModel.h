// The far end of a serial cable, as an event-driven state machine. The virtual
// world drives a model in virtual time; vantrel-sim drives the very same model
// in real time on a pseudo-terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

// Time since the start of a world or a simulator run.
using Time = std::chrono::microseconds;

// One character at 9600 baud, 8N1: start bit, 8 data bits, stop bit.
constexpr Time ByteTime(std::uint32_t baud) { return Time{(10'000'000 + baud / 2) / baud}; }
constexpr Time kByteTime9600 = ByteTime(9600);

struct TimedByte {
    Time at;  // when the byte's stop bit has arrived at the receiving end
    std::uint8_t value;
};

// The host's modem outputs as the far end sees them.
struct LineState {
    bool dtr = false;
    bool rts = false;
    bool operator==(const LineState&) const = default;
};

// Calls arrive in non-decreasing time order, and AdvanceTo(t) always comes
// before an event at t is delivered, so a model never sees the past change.
class PeerModel {
public:
    virtual ~PeerModel() = default;

    // The host's DTR or RTS changed at `at` (also when its port opens or closes).
    virtual void LinesChanged(Time at, LineState lines) = 0;
    // A byte from the host has fully arrived at `at`.
    virtual void ByteFromHost(Time at, std::uint8_t value) = 0;
    // The next moment at which the model acts by itself, if it has anything pending.
    virtual std::optional<Time> NextEvent() const = 0;
    // Runs the model's own events up to and including `until`; every byte it
    // sends toward the host whose arrival time is at most `until` is appended to
    // `toHost`, in order.
    virtual void AdvanceTo(Time until, std::vector<TimedByte>& toHost) = 0;
};

}  // namespace sim
