// The download interfaces: power by DTR, line direction by RTS, the D-type
// echo, turnaround and 9600-baud pacing of the reply, and faults on demand.
//
// Whether a byte gets through is decided from the history of the modem lines
// when its fate is due (a host byte on arrival, a reply byte when its arrival
// time is reached), so the result does not depend on how often the driver of
// the model calls AdvanceTo.
#include <algorithm>

#include "sim/Models.h"

namespace sim {

DownloadInterface::DownloadInterface(InterfaceType type, DiveComputer* computer, Faults faults)
    : type_(type), computer_(computer), faults_(faults) {
    history_.push_back({Time::min(), LineState{}});
}

LineState DownloadInterface::LinesAt(Time t) const {
    for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
        if (it->at <= t) return it->lines;
    }
    return history_.front().lines;
}

bool DownloadInterface::PoweredThroughout(Time from, Time to) const {
    if (!LinesAt(from).dtr) return false;
    return std::none_of(history_.begin(), history_.end(),
                        [&](const LineChange& c) { return c.at > from && c.at <= to && !c.lines.dtr; });
}

bool DownloadInterface::TurnedTowardComputer(Time t) const {
    return faults_.autoDirection || TowardComputer(type_, LinesAt(t).rts);
}

void DownloadInterface::Queue(Outgoing byte) {
    auto it = std::upper_bound(pending_.begin(), pending_.end(), byte.arrival,
                               [](Time t, const Outgoing& o) { return t < o.arrival; });
    pending_.insert(it, byte);
}

void DownloadInterface::Prune(Time now) {
    // Keep what a later decision may still look at: the state at the start of
    // any byte in flight, and the settle window of a host byte arriving from now on.
    Time horizon = now - kByteTime9600 - kPowerUpSettle;
    for (const auto& byte : pending_) horizon = std::min(horizon, byte.start);
    std::size_t keepFrom = 0;
    while (keepFrom + 1 < history_.size() && history_[keepFrom + 1].at <= horizon) ++keepFrom;
    history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(keepFrom));
}

void DownloadInterface::LinesChanged(Time at, LineState lines) {
    if (unpluggedAt_) return;
    if (lines != history_.back().lines) history_.push_back({at, lines});
    Prune(at);
}

void DownloadInterface::ByteFromHost(Time at, std::uint8_t value) {
    decidedUpTo_ = std::max(decidedUpTo_, at);
    if (unpluggedAt_) {
        ++lostFromHost_;
        return;
    }
    const Time start = at - kByteTime9600;
    if (!PoweredThroughout(start - kPowerUpSettle, at) || !TurnedTowardComputer(at)) {
        ++lostFromHost_;
        Prune(at);
        return;
    }
    if (type_ == InterfaceType::D) {
        const Time echoAt = at + kEchoLatency;
        Queue({echoAt - kByteTime9600, echoAt, value, true});
    }
    if (auto frame = assembler_.Push(at, value)) TakeFrame(at, *frame);
    Prune(at);
}

void DownloadInterface::TakeFrame(Time at, const std::vector<std::uint8_t>& frame) {
    ++requestFrames_;
    if (frameObserver_) frameObserver_(at, Direction::ToComputer, frame);
    std::vector<std::uint8_t> reply;
    const bool write = frame[0] == kWriteCommand;
    if (write) ++writes_;
    if (computer_ && write && writes_ <= faults_.unsavedWrites) {
        const auto memory = computer_->Memory();
        const std::vector<std::uint8_t> kept(memory.begin(), memory.end());
        reply = computer_->Answer(frame);
        std::copy(kept.begin(), kept.end(), memory.begin());
    } else if (computer_) {
        reply = computer_->Answer(frame);
    }
    if ((faults_.unplugAfterRequests > 0 && requestFrames_ == faults_.unplugAfterRequests) ||
        (write && faults_.unplugAtWrite > 0 && writes_ == faults_.unplugAtWrite)) {
        Unplug(at);
        return;
    }
    if (reply.empty()) return;
    if (frame[0] == kIdentifyCommand && ++identifications_ <= faults_.silentIdentifications) return;

    ++replies_;
    if (replies_ <= faults_.badChecksumReplies) reply.back() ^= 0xFF;
    if (replies_ <= faults_.partialReplies) reply.resize(std::min(reply.size(), faults_.partialReplyLength));
    if (replies_ == faults_.strayByteAfterReply) reply.push_back(kStrayByte);
    if (reply.empty()) return;

    Time start = std::max(at + Turnaround(type_), replyFreeAt_);
    if (replies_ == faults_.lateReply) start += faults_.lateReplyBy;
    const Time pace = replies_ == faults_.tricklingReply ? std::max(faults_.trickleGap, kByteTime9600) : kByteTime9600;
    const int copies = replies_ == faults_.duplicatedReply ? 2 : 1;
    for (int copy = 0; copy < copies; ++copy) {
        if (frameObserver_) unloggedReplies_.push_back({start, reply});
        for (std::size_t k = 0; k < reply.size(); ++k) {
            const Time byteStart = start + static_cast<Time::rep>(k) * pace;
            Queue({byteStart, byteStart + kByteTime9600, reply[k], false});
        }
        start += static_cast<Time::rep>(reply.size() - 1) * pace + kByteTime9600;
    }
    replyFreeAt_ = start;
}

void DownloadInterface::Unplug(Time at) {
    unpluggedAt_ = at;
    std::erase_if(pending_, [&](const Outgoing& o) { return o.arrival > at; });
    std::erase_if(unloggedReplies_, [&](const ScheduledReply& r) { return r.start > at; });
    if (unplugObserver_) unplugObserver_(at);
}

void DownloadInterface::HostHeldUp(Time due, Time handedOver) {
    heldUpFrom_ = due;
    heldUpBy_ = std::max(Time{0}, handedOver - due);
}

std::optional<Time> DownloadInterface::TurnTowardHost(Time from, Time to) const {
    for (const auto& change : history_) {
        if (change.at > from && change.at <= to && !TowardComputer(type_, change.lines.rts)) return change.at;
    }
    return std::nullopt;
}

DownloadInterface::Verdict DownloadInterface::Judge(const Outgoing& byte) const {
    // An echo was decided when its original passed; a reply byte needs power
    // for its whole length and the line turned toward the host when it starts
    // (or, when the host was held up, as soon as it could).
    if (byte.echo) return {byte.arrival, true};
    const bool powered = PoweredThroughout(byte.start, byte.arrival);
    if (faults_.autoDirection || !TowardComputer(type_, LinesAt(byte.start).rts)) return {byte.arrival, powered};
    const Time grace = HeldUpFor(byte.start);
    if (grace == Time{0}) return {byte.arrival, false};
    const auto turned = TurnTowardHost(byte.start, byte.start + grace);
    return {std::max(byte.arrival, turned.value_or(byte.start + grace)), powered && turned.has_value()};
}

std::optional<Time> DownloadInterface::NextEvent() const {
    if (pending_.empty()) return std::nullopt;
    return Judge(pending_.front()).at;
}

void DownloadInterface::AdvanceTo(Time until, std::vector<TimedByte>& toHost) {
    // Replies are logged once they have begun, so the log stays in time order.
    while (!unloggedReplies_.empty() && unloggedReplies_.front().start <= until) {
        const ScheduledReply reply = std::move(unloggedReplies_.front());
        unloggedReplies_.erase(unloggedReplies_.begin());
        if (frameObserver_) frameObserver_(reply.start, Direction::ToHost, reply.bytes);
    }
    std::size_t done = 0;
    for (; done < pending_.size(); ++done) {
        const Outgoing& byte = pending_[done];
        const Verdict verdict = Judge(byte);
        if (verdict.at > until) break;
        decidedUpTo_ = std::max(decidedUpTo_, verdict.at);
        if (verdict.through) {
            toHost.push_back({verdict.at, byte.value});
        } else {
            ++lostToHost_;
        }
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
    Prune(until);
}

}  // namespace sim
