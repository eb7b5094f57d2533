// A far end for link tests, scripted rather than modelled: it echoes what the
// host sends (or not) and answers frames from a queue, with exact timing. It
// ignores DTR and RTS (it only records them); the interface models do the
// electrical side.
//
//   sim::VirtualWorld world;
//   world.AddPort(u"COM7");
//   sim::ScriptedPeer peer;
//   peer.Echo()                                                  // loop every byte back
//       .Answer(4, ScriptedPeer::WithChecksum({0x0F, 1, 2}))    // reply to the 4-byte request
//       .Ignore(4)                                               // no reply to the next one
//       .Answer(7, {0x05, 0x00}, std::chrono::milliseconds(2000)); // a late, partial reply
//   world.Attach(u"COM7", peer);
//
// Timing. A host byte is "received" when its stop bit arrives (ByteFromHost).
// - An echoed byte arrives back at the host `delay` after it reached the peer
//   (a loopback: it is not sent again, so delay 0 means at the same moment).
// - The answer to a frame starts `delay` after the frame's last byte arrived;
//   its byte j (from 0) arrives one byte time (at the peer's baud, 9600 by
//   default) later per byte: last + delay + (j + 1) * ByteTime. An answer never
//   starts before the previous answer has finished.
// - SendAt sends bytes unasked, paced the same way from `at`.
// Frames are counted in host bytes: each Answer or Ignore takes the next
// `frameLength` bytes that arrive after the previous entry fired. Once the
// queue is empty, further bytes are only recorded (and echoed).
// Anything an answer sends after the host stopped reading stays in the host's
// input queue, so a "late" answer is also how to leave bytes for the next read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "sim/PeerModel.h"

namespace sim {

class ScriptedPeer final : public PeerModel {
public:
    using Bytes = std::vector<std::uint8_t>;

    struct LineChange {
        Time at;
        LineState lines;
        bool operator==(const LineChange&) const = default;
    };

    explicit ScriptedPeer(std::uint32_t baud = 9600);

    // Echo every host byte, `delay` after it arrived; Echo(false) stops echoing.
    ScriptedPeer& Echo(bool on = true, Time delay = Time::zero());
    // After the next `frameLength` host bytes, send `reply` (which may be short,
    // empty, wrong or late: the peer sends exactly what it is given).
    ScriptedPeer& Answer(std::size_t frameLength, Bytes reply, Time delay = Time::zero());
    // Take the next `frameLength` host bytes as a frame and send nothing.
    ScriptedPeer& Ignore(std::size_t frameLength);
    // Send `bytes` unasked, the first arriving one byte time after `at`.
    ScriptedPeer& SendAt(Time at, Bytes bytes);

    // body followed by its checksum (the XOR of the body), or by a wrong one.
    static Bytes WithChecksum(Bytes body);
    static Bytes WithBadChecksum(Bytes body);

    // What the peer has seen.
    const std::vector<TimedByte>& Received() const { return received_; }
    Bytes ReceivedValues() const;
    const std::vector<LineChange>& Lines() const { return lines_; }
    // Script entries not yet fired, and bytes scheduled but not yet delivered.
    std::size_t PendingFrames() const { return script_.size(); }
    std::size_t PendingBytes() const { return outgoing_.size(); }

    // ---- PeerModel ---------------------------------------------------------
    void LinesChanged(Time at, LineState lines) override;
    void ByteFromHost(Time at, std::uint8_t value) override;
    std::optional<Time> NextEvent() const override;
    void AdvanceTo(Time until, std::vector<TimedByte>& toHost) override;

private:
    struct Entry {
        std::size_t frameLength;
        bool answers;
        Bytes reply;
        Time delay;
    };

    void Schedule(TimedByte byte);
    void SendPaced(Time start, const Bytes& bytes);

    Time byteTime_;
    bool echo_ = false;
    Time echoDelay_{0};
    std::deque<Entry> script_;
    std::size_t frameBytes_ = 0;      // host bytes of the current frame so far
    Time answersEnd_{0};              // when the last scheduled answer byte arrives
    std::deque<TimedByte> outgoing_;  // in arrival order
    std::vector<TimedByte> received_;
    std::vector<LineChange> lines_;
};

}  // namespace sim
