// The two download interfaces and the dive computers behind them, as the
// hardware behaves, written as event-driven state machines: the virtual world
// drives them in virtual time, vantrel-sim in real time on a pseudo-terminal.
//
//   sim::DiveComputer computer(sim::Computer::D9);
//   sim::DownloadInterface iface(sim::InterfaceFor(sim::Computer::D9), &computer, faults);
//   world.Attach(u"COM7", iface);
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/PeerModel.h"

namespace sim {

// ---- dive computers ---------------------------------------------------------

enum class Computer { None, D9, D6, Cobra2, Vyper2 };

// Which download interface a dive computer sits behind.
enum class InterfaceType {
    D,     // D9, D6: RTS low = host transmits, echoes every byte it passes on
    C2V2,  // Cobra2, Vyper2: RTS high = host transmits, no echo
};

// The interface each model comes with. Computer::None gives a D-type interface
// with nothing behind it: it still echoes, but nothing ever answers.
InterfaceType InterfaceFor(Computer computer);

// "D9", "D6", "Cobra2", "Vyper2", "none".
std::string_view ComputerName(Computer computer);
// "D-type", "C2/V2-type".
std::string_view InterfaceName(InterfaceType type);
// Reads a model name as given on vantrel-sim's command line, ignoring case
// ("D9", "d6", "cobra2", "VYPER2", "none"); nullopt for anything else.
std::optional<Computer> ParseComputer(std::string_view name);

constexpr std::size_t kMemorySize = 0x8000;  // 32 KiB, addresses 0 to 0x7FFF
constexpr std::uint16_t kIdentityAddress = 0x190;
constexpr std::size_t kIdentitySize = 40;

// What a reset does to the computer's memory, so that a backup made before one
// has something to put back: the settings and the dive log's index return to
// their state from the factory. The identity block stays as it is.
constexpr std::uint16_t kSettingsAddress = 0x0100;
constexpr std::size_t kSettingsSize = 32;  // 0x00 after a reset
constexpr std::uint8_t kFactorySetting = 0x00;
constexpr std::uint16_t kLogIndexAddress = 0x0200;
constexpr std::size_t kLogIndexSize = 512;  // 0xFF (erased) after a reset
constexpr std::uint8_t kErasedLog = 0xFF;

// Command bytes of the request bodies.
constexpr std::uint8_t kReadCommand = 0x05;
constexpr std::uint8_t kWriteCommand = 0x06;
constexpr std::uint8_t kResetCommand = 0x0B;
constexpr std::uint8_t kIdentifyCommand = 0x0F;

// XOR of all bytes, starting from 0.
std::uint8_t XorChecksum(std::span<const std::uint8_t> bytes);

// Silence between two bytes' arrivals longer than this drops a partial frame,
// so a frame cut short (bytes lost on the way) cannot swallow the next request.
constexpr Time kResyncGap = std::chrono::milliseconds{100};

// Splits the bytes that reach a dive computer into request frames: body =
// 3 + byte 2 bytes, then one checksum byte. No start marker, so the only way
// back into step after a lost byte is a gap of silence.
class FrameAssembler {
public:
    // Takes one byte that arrived at `at`; returns the whole frame (checksum
    // included, not verified) when this byte completes one.
    std::optional<std::vector<std::uint8_t>> Push(Time at, std::uint8_t value);
    const std::vector<std::uint8_t>& Partial() const { return partial_; }

private:
    std::vector<std::uint8_t> partial_;
    Time lastArrival_{0};
};

// A dive computer's memory and its answers to whole request frames.
class DiveComputer {
public:
    // Throws std::invalid_argument for Computer::None.
    explicit DiveComputer(Computer model);

    Computer Model() const { return model_; }

    // Answers one request frame (body and checksum) and applies its effect:
    //   identify 0x0F 0x00 0x00          -> 0x0F 0x00 0x04, 4 identify bytes, checksum
    //   read  0x05 0x00 0x03 hi lo n     -> the 6 request bytes, n data bytes, checksum
    //   write 0x06 0x00 n+3 hi lo n d... -> the 6 request bytes, checksum; memory updated
    //   reset 0x0B 0x00 0x00             -> no reply; Resets() counts it, and the
    //                                       settings and the log's index are reset (above)
    // A wrong checksum, an unknown command, a malformed body or a range beyond
    // memory gets no reply (an empty vector) and changes nothing.
    std::vector<std::uint8_t> Answer(std::span<const std::uint8_t> frame);

    int Resets() const { return resets_; }
    std::span<const std::uint8_t, kMemorySize> Memory() const { return memory_; }
    std::span<std::uint8_t, kMemorySize> Memory() { return memory_; }

    // What each model answers; for tests and the simulator's log.
    static std::array<std::uint8_t, 4> IdentifyBytes(Computer model);
    static std::array<std::uint8_t, kIdentitySize> IdentityBlock(Computer model);
    // The contents of memory outside the identity block before anything was written.
    static std::uint8_t InitialByte(Computer model, std::uint16_t address);

private:
    Computer model_;
    std::array<std::uint8_t, kMemorySize> memory_{};
    int resets_ = 0;
};

// ---- download interfaces ----------------------------------------------------

// The interface needs DTR high this long before a byte starts to pass it on.
constexpr Time kPowerUpSettle = std::chrono::milliseconds{10};
// The D-type echo is the host's own byte on the shared line: it has fully
// arrived back at the host the moment it has fully arrived at the interface.
constexpr Time kEchoLatency = Time{0};
// From the arrival of a request's last byte to the start of the reply's first.
// D-type: the host turns the line (RTS high) right after its echo read, well
// within this. C2/V2-type: the host waits for the transmit queue to empty,
// pauses 10 ms and only then lowers RTS, so the computer starts its reply 20 ms
// after the request: 10 ms of margin, and a host that never turns the line
// loses the reply (the interface does not hold it).
constexpr Time kTurnaroundD = std::chrono::milliseconds{5};
constexpr Time kTurnaroundC2V2 = std::chrono::milliseconds{20};
constexpr Time Turnaround(InterfaceType type) { return type == InterfaceType::D ? kTurnaroundD : kTurnaroundC2V2; }

// Whether a level of the host's RTS turns the half-duplex line toward the dive
// computer (host transmits) on that interface type.
constexpr bool TowardComputer(InterfaceType type, bool rts) { return type == InterfaceType::D ? !rts : rts; }

// Faults on demand. Counts start at 1; 0 means the fault is off.
struct Faults {
    static constexpr int kEvery = std::numeric_limits<int>::max();

    // The first N identify requests that would be answered get no answer (a
    // D-type interface still echoes them).
    int silentIdentifications = 0;
    // The first K replies go out with a wrong checksum (kEvery: all of them).
    int badChecksumReplies = 0;
    // The first K replies are cut after partialReplyLength bytes (kEvery: all;
    // a length of 0 sends nothing at all).
    int partialReplies = 0;
    std::size_t partialReplyLength = 0;
    // When the Nth request frame has arrived, the interface is pulled out: the
    // computer still takes that frame in, but from then on nothing passes, no
    // reply leaves, and Unplugged() / the unplug observer report the moment.
    int unplugAfterRequests = 0;
    // The same at the Nth write request frame, whatever came before it.
    int unplugAtWrite = 0;
    // The first K write requests are answered as usual but change nothing in
    // memory (kEvery: none ever does), as a memory that did not take them.
    int unsavedWrites = 0;
    // The interface turns its line by itself (automatic direction control), as
    // some do: bytes pass both ways whatever RTS says. A host that turns the
    // line too early then loses nothing, and bytes left over from one reply
    // reach the next read.
    bool autoDirection = false;
    // Reply N (counted as above, over every reply) starts lateReplyBy after it
    // would have.
    int lateReply = 0;
    Time lateReplyBy{0};
    // Reply N carries one byte more after its checksum (kStrayByte), which
    // belongs to no frame.
    int strayByteAfterReply = 0;
    // Reply N goes out twice, the copy right behind it.
    int duplicatedReply = 0;
    // Reply N trickles: its bytes start trickleGap apart (at least one byte
    // time) instead of back to back.
    int tricklingReply = 0;
    Time trickleGap{0};
};

// The byte that strayByteAfterReply adds.
constexpr std::uint8_t kStrayByte = 0xFF;

enum class Direction { ToComputer, ToHost };

// A whole frame on the interface: a request frame when its last byte reached the
// computer, a reply frame (as sent, faults applied) stamped with the start of
// its first byte, reported from the AdvanceTo that reaches that moment.
using FrameObserver = std::function<void(Time, Direction, const std::vector<std::uint8_t>&)>;
using UnplugObserver = std::function<void(Time)>;

// The cable's far end: a download interface, powered by DTR, half-duplex by
// RTS, 9600 baud, with a dive computer behind it or nothing (null).
//
// A host byte reaches the computer only when, at its arrival, DTR has been high
// since kPowerUpSettle before the byte started and the line is turned toward
// the computer; otherwise it is lost (and not echoed). A reply byte reaches the
// host only when DTR stays high for the whole byte and the line is turned toward
// the host when it starts. (With Faults::autoDirection the line's direction
// plays no part.) Reply bytes follow each other without gaps, one per
// kByteTime9600.
class DownloadInterface final : public PeerModel {
public:
    DownloadInterface(InterfaceType type, DiveComputer* computer, Faults faults = {});

    InterfaceType Type() const { return type_; }

    // The computer on the interface is taken off and `computer` put on (null:
    // none), as on a cable that stays plugged in: the request frames that
    // complete from now on reach it (one whose observer makes the change
    // included); a reply already on its way still leaves.
    void PutComputer(DiveComputer* computer) { computer_ = computer; }

    void OnFrame(FrameObserver observer) { frameObserver_ = std::move(observer); }
    void OnUnplug(UnplugObserver observer) { unplugObserver_ = std::move(observer); }
    // When the unplug fault struck, if it has.
    std::optional<Time> Unplugged() const { return unpluggedAt_; }

    // Request frames that reached the computer (whatever their checksum), and
    // replies that left it (faults applied, whether or not the host got them).
    int RequestFrames() const { return requestFrames_; }
    int Replies() const { return replies_; }
    // Bytes lost on the way: host bytes the interface did not pass on (dead or
    // turned the wrong way), and reply bytes that never reached the host.
    int LostFromHost() const { return lostFromHost_; }
    int LostToHost() const { return lostToHost_; }
    // The latest moment at which a byte was judged (passed on or lost): a line
    // change can still be placed at any moment from then on.
    Time DecidedUpTo() const { return decidedUpTo_; }

    // For a driver that hands the host its bytes in real time and may be late
    // doing so: what was due at `due` (an echo, the end of the host's write)
    // reached the host only at `handedOver`. A host that waits for it before it
    // turns the line could not turn sooner, so a reply byte starting after `due`
    // also passes when the line turns toward the host within that delay of its
    // start; until then it waits (and the bytes after it). Without such calls
    // (a virtual clock, where everything is handed over when due) nothing changes.
    void HostHeldUp(Time due, Time handedOver);

    // ---- PeerModel ----
    void LinesChanged(Time at, LineState lines) override;
    void ByteFromHost(Time at, std::uint8_t value) override;
    std::optional<Time> NextEvent() const override;
    void AdvanceTo(Time until, std::vector<TimedByte>& toHost) override;

private:
    struct Outgoing {
        Time start;    // when its start bit leaves the interface
        Time arrival;  // when its stop bit has arrived at the host
        std::uint8_t value;
        bool echo;
    };
    struct LineChange {
        Time at;
        LineState lines;
    };
    struct ScheduledReply {
        Time start;
        std::vector<std::uint8_t> bytes;
    };

    LineState LinesAt(Time t) const;
    // When `byte` is judged (on arrival, or for a reply byte that the host was
    // held up for, once the line has turned toward the host or the delay has
    // passed), which is also when it counts as arrived, and whether it reaches
    // the host; `through` holds only once `at` has been reached.
    struct Verdict {
        Time at;
        bool through;
    };
    Verdict Judge(const Outgoing& byte) const;
    // The first moment in (from, to] at which the line turns toward the host.
    std::optional<Time> TurnTowardHost(Time from, Time to) const;
    // How long a reply byte starting at `start` may wait for the line to turn.
    Time HeldUpFor(Time start) const { return start >= heldUpFrom_ ? heldUpBy_ : Time{0}; }
    // DTR high at `from` and unchanged until `to`, inclusive.
    bool PoweredThroughout(Time from, Time to) const;
    // Whether a host byte arriving at `t` passes toward the computer.
    bool TurnedTowardComputer(Time t) const;
    void Queue(Outgoing byte);
    void TakeFrame(Time at, const std::vector<std::uint8_t>& frame);
    void Unplug(Time at);
    void Prune(Time now);

    InterfaceType type_;
    DiveComputer* computer_;
    Faults faults_;
    FrameObserver frameObserver_;
    UnplugObserver unplugObserver_;

    std::vector<LineChange> history_;              // oldest first; the first entry stands for "since ever"
    std::vector<Outgoing> pending_;                // ordered by arrival
    std::vector<ScheduledReply> unloggedReplies_;  // for the frame log, in start order
    FrameAssembler assembler_;
    Time replyFreeAt_{0};  // when the computer's transmitter is free for another reply
    std::optional<Time> unpluggedAt_;

    int requestFrames_ = 0;
    int identifications_ = 0;
    int writes_ = 0;
    int replies_ = 0;
    int lostFromHost_ = 0;
    int lostToHost_ = 0;
    Time decidedUpTo_{0};
    Time heldUpFrom_ = Time::max();  // HostHeldUp's latest call
    Time heldUpBy_{0};
};

}  // namespace sim
