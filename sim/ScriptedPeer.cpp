/*
 * Turns host bytes into timed bytes for the host without knowing what they mean. ByteFromHost
 * records a byte, may echo it and counts it toward the script entry at the front; a completed
 * entry may queue a paced reply. Echoes, replies and unasked bytes share one queue sorted by
 * arrival, which NextEvent peeks at and AdvanceTo drains, so the driver alone decides when they
 * are handed over.
 */
#include "sim/ScriptedPeer.h"

#include <algorithm>
#include <utility>

#include "sim/Models.h"

namespace sim {

// A baud of 0 falls back to 9600, since ByteTime divides by it.
ScriptedPeer::ScriptedPeer(std::uint32_t baud) : byteTime_(ByteTime(baud == 0 ? 9600 : baud)) {}

ScriptedPeer& ScriptedPeer::Echo(bool on, Time delay) {
    echo_ = on;
    echoDelay_ = delay;
    return *this;
}

ScriptedPeer& ScriptedPeer::Answer(std::size_t frameLength, Bytes reply, Time delay) {
    script_.push_back(Entry{frameLength, true, std::move(reply), delay});
    return *this;
}

ScriptedPeer& ScriptedPeer::Ignore(std::size_t frameLength) {
    script_.push_back(Entry{frameLength, false, {}, Time::zero()});
    return *this;
}

ScriptedPeer& ScriptedPeer::SendAt(Time at, Bytes bytes) {
    for (std::size_t j = 0; j < bytes.size(); ++j) {
        Schedule(TimedByte{at + byteTime_ * static_cast<std::int64_t>(j + 1), bytes[j]});
    }
    return *this;
}

ScriptedPeer::Bytes ScriptedPeer::WithChecksum(Bytes body) {
    body.push_back(XorChecksum(body));
    return body;
}

ScriptedPeer::Bytes ScriptedPeer::WithBadChecksum(Bytes body) {
    body = WithChecksum(std::move(body));
    // XOR with a nonzero constant changes the byte whatever the checksum was, so the result cannot
    // turn out right by accident.
    body.back() ^= 0x5A;
    return body;
}

ScriptedPeer::Bytes ScriptedPeer::ReceivedValues() const {
    Bytes values;
    for (const TimedByte& b : received_) values.push_back(b.value);
    return values;
}

void ScriptedPeer::LinesChanged(Time at, LineState lines) { lines_.push_back(LineChange{at, lines}); }

void ScriptedPeer::ByteFromHost(Time at, std::uint8_t value) {
    received_.push_back(TimedByte{at, value});
    if (echo_) Schedule(TimedByte{at + echoDelay_, value});
    // A zero-length frame would fire without a byte; count it as fired now.
    while (!script_.empty() && script_.front().frameLength == 0) script_.pop_front();
    if (script_.empty()) return;
    if (++frameBytes_ < script_.front().frameLength) return;
    const Entry entry = std::move(script_.front());
    script_.pop_front();
    frameBytes_ = 0;
    // With delay 0, a frame completed at 3000 while answersEnd_ is 5000 gets its answer from 5000
    // on.
    if (entry.answers) SendPaced(std::max(at + entry.delay, answersEnd_), entry.reply);
}

void ScriptedPeer::SendPaced(Time start, const Bytes& bytes) {
    for (std::size_t j = 0; j < bytes.size(); ++j) {
        Schedule(TimedByte{start + byteTime_ * static_cast<std::int64_t>(j + 1), bytes[j]});
    }
    if (!bytes.empty()) answersEnd_ = start + byteTime_ * static_cast<std::int64_t>(bytes.size());
}

void ScriptedPeer::Schedule(TimedByte byte) {
    // upper_bound puts a byte behind those with the same arrival time, so ties leave in the order
    // they were scheduled.
    auto pos = std::upper_bound(outgoing_.begin(), outgoing_.end(), byte.at,
                                [](Time t, const TimedByte& b) { return t < b.at; });
    outgoing_.insert(pos, byte);
}

std::optional<Time> ScriptedPeer::NextEvent() const {
    if (outgoing_.empty()) return std::nullopt;
    return outgoing_.front().at;
}

void ScriptedPeer::AdvanceTo(Time until, std::vector<TimedByte>& toHost) {
    while (!outgoing_.empty() && outgoing_.front().at <= until) {
        toHost.push_back(outgoing_.front());
        outgoing_.pop_front();
    }
}

}  // namespace sim
