/*
 * Simulates a host's serial ports, files, console and clock in virtual time, so that code written
 * against the platform interface runs without hardware or real waiting. Port calls go through a
 * CallScope, which counts and traces them and applies injected faults before the call does its
 * work. Time moves when a call waits or a test advances the clock: RunTo then carries the ports,
 * their peers and due interruptions forward together. Writes put bytes with future arrival times
 * on the cable, and reads step from one moment of change to the next until they have enough bytes
 * or must give up. Once an interruption has ended the process, the clock stands still and further
 * port calls fail.
 */
#include "sim/VirtualWorld.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <stdexcept>
#include <utility>

#include "platform/ReadTimeouts.h"
#include "platform/Text.h"
#include "platform/Win32PortErrors.h"

namespace sim {

using platform::BOOL;
using platform::DCB;
using platform::DWORD;
using platform::HANDLE;
using platform::kFalse;
using platform::kTrue;

namespace {

TraceEntry MakeEntry(TraceEntry::Kind kind, Time at) {
    TraceEntry e;
    e.kind = kind;
    e.at = at;
    return e;
}

// Null for an unknown code lets CallSequence print the number instead.
const char* EscapeName(std::int64_t code) {
    switch (code) {
        case platform::SETXOFF: return "SETXOFF";
        case platform::SETXON: return "SETXON";
        case platform::SETRTS: return "SETRTS";
        case platform::CLRRTS: return "CLRRTS";
        case platform::SETDTR: return "SETDTR";
        case platform::CLRDTR: return "CLRDTR";
        default: return nullptr;
    }
}

// DTR and RTS as a DCB's control modes leave them. Handshake modes raise the
// line (the port is ready to receive); toggle keeps RTS low while idle.
LineState LinesOf(const DCB& dcb) {
    return LineState{
        dcb.fDtrControl != platform::DTR_CONTROL_DISABLE,
        dcb.fRtsControl == platform::RTS_CONTROL_ENABLE || dcb.fRtsControl == platform::RTS_CONTROL_HANDSHAKE};
}

// Settings a port might have been left with by some other program: every member
// differs from what a link applies, so a test can tell restored from reset.
DCB InitialDcb() {
    DCB d{};
    d.DCBlength = sizeof(DCB);
    d.BaudRate = 19200;
    d.fBinary = 1;
    d.fParity = 1;
    d.fOutxCtsFlow = 1;
    d.fOutxDsrFlow = 0;
    d.fDtrControl = platform::DTR_CONTROL_ENABLE;
    d.fDsrSensitivity = 1;
    d.fTXContinueOnXoff = 1;
    d.fOutX = 1;
    d.fInX = 1;
    d.fErrorChar = 1;
    d.fNull = 1;
    d.fRtsControl = platform::RTS_CONTROL_ENABLE;
    d.fAbortOnError = 0;
    d.fDummy2 = 0x0A5A5;
    d.wReserved = 0x1234;
    d.XonLim = 100;
    d.XoffLim = 200;
    d.ByteSize = 7;
    d.Parity = platform::EVENPARITY;
    d.StopBits = platform::TWOSTOPBITS;
    d.XonChar = 0x21;
    d.XoffChar = 0x23;
    d.ErrorChar = '?';
    d.EofChar = 0x1A;
    d.EvtChar = 0x0D;
    d.wReserved1 = 0xBEEF;
    return d;
}

constexpr platform::COMMTIMEOUTS kInitialTimeouts{50, 10, 500, 20, 2000};
constexpr DWORD kInitialEventMask = platform::EV_RXCHAR | 0x0080;  // with EV_ERR

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out a Call value
// without a name.
const char* CallName(Call call) {
    switch (call) {
        case Call::CreateFileW: return "CreateFileW";
        case Call::GetCommState: return "GetCommState";
        case Call::SetCommState: return "SetCommState";
        case Call::GetCommTimeouts: return "GetCommTimeouts";
        case Call::SetCommTimeouts: return "SetCommTimeouts";
        case Call::GetCommMask: return "GetCommMask";
        case Call::SetCommMask: return "SetCommMask";
        case Call::SetupComm: return "SetupComm";
        case Call::EscapeCommFunction: return "EscapeCommFunction";
        case Call::ClearCommError: return "ClearCommError";
        case Call::CloseHandle: return "CloseHandle";
        case Call::WriteFile: return "WriteFile";
        case Call::ReadFile: return "ReadFile";
        case Call::WaitCommEvent: return "WaitCommEvent";
    }
    return "?";
}

// Holds the ports, files, handles and fault tables. The clock, the trace and the interruptions
// belong to the outer world and are reached through w.
struct VirtualWorld::Impl {
    // The peer is borrowed and has to outlive its use here. unplugAt is the planned moment, while
    // unplugged says that RunPort has carried it out. toPeer stays in time order because a write
    // starts no earlier than txEnd.
    struct Port {
        std::u16string name;
        PortState state;
        PeerModel* peer = nullptr;
        Time peerTime{0};                // the peer has run up to here
        std::deque<TimedByte> toPeer;    // written, not yet at the peer
        Time txEnd{0};                   // when the last written byte arrives
        std::deque<TimedByte> fromPeer;  // arrived at the host, not yet read
        std::optional<Time> unplugAt;
        bool unplugged = false;
        std::deque<std::pair<Time, DWORD>> lineErrors;  // still to come, in time order
        DWORD errors = 0;                               // detected, not yet cleared
    };
    // An entry stays in the map after closing with open set to false, so a later call on the same
    // value is told that the handle is invalid.
    struct Handle {
        std::u16string name;
        bool isPort = false;
        bool open = true;
    };
    // first and last are use numbers of that call, counted from 1, both included.
    struct Fault {
        Call call;
        int first;
        int last;
        DWORD error;
    };

    explicit Impl(VirtualWorld& world) : w(world) {}

    VirtualWorld& w;
    std::map<std::u16string, Port> ports;
    std::map<std::u16string, bool> files;  // name -> open
    std::map<std::uintptr_t, Handle> handles;
    std::uintptr_t nextHandle = 0x1000;
    std::map<Call, int> uses;
    std::vector<Fault> faults;
    // Keyed by the WriteFile use number; the value caps how many bytes that write takes.
    std::map<int, DWORD> shortWrites;
    std::vector<OpenArguments> opens;

    // This asks the clock, not the unplugged flag. While RunTo is running the ports, now_ is still
    // at the old time, so code on that path has to look at the flag or at unplugAt itself.
    bool Unplugged(const Port& p) const { return p.unplugAt && *p.unplugAt <= w.now_; }
    // As in Win32, fAbortOnError makes reads and writes fail after a line error until
    // ClearCommError has fetched it.
    bool Aborting(const Port& p) const { return p.state.dcb.fAbortOnError && p.errors != 0; }

    // An unknown name here is a mistake in the test's setup and throws. CreateFileW does its own
    // lookup, because there a missing name is an ordinary failure.
    Port& PortNamed(const std::u16string& name) {
        auto it = ports.find(name);
        if (it == ports.end()) throw std::out_of_range("no such virtual port");
        return it->second;
    }

    // The time is a parameter because an unplug is stamped with its own moment while now_ still
    // lags behind.
    void TraceLines(Port& p, Time at) {
        TraceEntry e = MakeEntry(TraceEntry::Kind::Lines, at);
        e.lines = p.state.lines;
        e.port = p.name;
        w.trace_.push_back(std::move(e));
    }

    // Keeps the peer's bytes that the host could receive and drops the rest. With an unplug at
    // 5000, a byte arriving at 4999 is kept and one arriving at 5000 is lost.
    void TakeFromPeer(Port& p, std::vector<TimedByte>& bytes) {
        for (const TimedByte& b : bytes) {
            // A closed port has no driver queue to keep them; an unplugged one no cable.
            if (!p.state.open || p.unplugged || (p.unplugAt && b.at >= *p.unplugAt)) continue;
            p.fromPeer.push_back(b);
        }
        bytes.clear();
    }

    // Brings the peer up to t and collects what it sent. PeerModel requires calls in
    // non-decreasing time, with AdvanceTo before an event is delivered, so t is raised to peerTime
    // and callers run this before passing on a byte or a line change.
    void PeerAdvance(Port& p, Time t) {
        if (p.peer == nullptr) return;
        t = std::max(t, p.peerTime);
        std::vector<TimedByte> bytes;
        p.peer->AdvanceTo(t, bytes);
        p.peerTime = t;
        TakeFromPeer(p, bytes);
    }

    // Runs one port's cable and peer up to `t`: host bytes reach the peer in time
    // order, interleaved with the peer's own events, and an unplug in between.
    void RunPort(Port& p, Time t) {
        // Errors are OR-ed together, so several that strike before ClearCommError are reported as
        // one mask.
        while (!p.lineErrors.empty() && p.lineErrors.front().first <= t) {
            p.errors |= p.lineErrors.front().second;
            p.lineErrors.pop_front();
        }
        // Each pass handles the earlier of the next host byte and the unplug. With bytes due at
        // 1042, 2084 and 3126 and an unplug at 3000, the first two reach the peer and the third is
        // discarded.
        for (;;) {
            const bool byteDue = !p.toPeer.empty() && p.toPeer.front().at <= t;
            const bool unplugDue = !p.unplugged && p.unplugAt && *p.unplugAt <= t;
            if (!byteDue && !unplugDue) break;
            // On a tie the unplug goes first, which matches TakeFromPeer: a byte arriving at that
            // very moment is lost in both directions.
            if (unplugDue && (!byteDue || *p.unplugAt <= p.toPeer.front().at)) {
                const Time at = *p.unplugAt;
                // The peer has to run up to the unplug before the flag is set, because
                // TakeFromPeer rejects everything once unplugged is true, including bytes that
                // arrived in time.
                PeerAdvance(p, at);
                p.unplugged = true;
                p.toPeer.clear();
                if (p.state.lines != LineState{}) {
                    p.state.lines = LineState{};
                    TraceLines(p, at);
                }
                // The peer is told that its lines are low even if they were low already. SetLines
                // would not do here: it stamps the change with now_ and skips an unplugged peer.
                if (p.peer != nullptr) p.peer->LinesChanged(std::max(at, p.peerTime), LineState{});
                continue;
            }
            const TimedByte b = p.toPeer.front();
            p.toPeer.pop_front();
            // With no peer attached, the byte has still used its time on the cable and then
            // vanishes.
            if (p.peer == nullptr) continue;
            PeerAdvance(p, b.at);
            p.peer->ByteFromHost(std::max(b.at, p.peerTime), b.value);
        }
        // Lets the peer's own events between the last host byte and t happen, such as a reply that
        // is still going out.
        PeerAdvance(p, t);
    }

    // Moves the whole world to t, stopping at each interruption that takes effect on the way. From
    // 0 to 5000 with one at 2000, the ports run to 2000, the interruption is taken, and the rest
    // follows only if the process goes on. A time in the past counts as now.
    void RunTo(Time t) {
        if (w.endedAt_) return;  // the clock stops with the process
        t = std::max(t, w.now_);
        // An interruption on the way takes effect at its time, unless held.
        while (w.holds_ == 0 && !w.interruptions_.empty() && w.interruptions_.front() <= t) {
            // An interruption that was held past its time acts at the present moment: one due at
            // 2000 and released at 3000 is taken at 3000.
            const Time at = std::max(w.interruptions_.front(), w.now_);
            for (auto& [name, port] : ports) RunPort(port, at);
            // The clock is set before TakeInterruption, which stamps its trace entry with now_ and
            // may restore ports, a step that depends on now_ to tell which are unplugged.
            w.now_ = at;
            w.TakeInterruption();
            if (w.endedAt_) return;
        }
        for (auto& [name, port] : ports) RunPort(port, t);
        w.now_ = t;
    }

    // What the platform does when an interruption ends the process.
    void PutBackEveryPort() {
        for (auto& [value, h] : handles) {
            if (!h.open) continue;
            // Closing is done directly rather than through CloseHandle, so no call entries or uses
            // are added; only line changes show in the trace.
            h.open = false;
            if (!h.isPort) {
                files[h.name] = false;
                continue;
            }
            // The lookup cannot miss, because a port handle is made only for a name found in ports
            // and nothing removes a port.
            Port& p = ports.at(h.name);
            p.state.dcb = p.state.initialDcb;
            p.state.timeouts = p.state.initialTimeouts;
            p.state.eventMask = p.state.initialEventMask;
            // RunPort has already dropped the lines of an unplugged port, and applying the DCB
            // could raise them again.
            if (!Unplugged(p)) SetLines(p, LinesOf(p.state.dcb));
            p.state.open = false;
            p.fromPeer.clear();
        }
    }

    // The next moment after now at which something may change on this port.
    std::optional<Time> NextMoment(const Port& p) const {
        // An empty result means that nothing is scheduled. Interruptions are left out because
        // RunTo stops for them by itself.
        std::optional<Time> next;
        auto consider = [&](Time t) {
            t = std::max(t, w.now_ + Time{1});  // never a step that goes nowhere
            if (!next || t < *next) next = t;
        };
        if (!p.toPeer.empty()) consider(p.toPeer.front().at);
        // After an unplug the peer's bytes no longer reach the host, so its events are no reason
        // to wake up.
        if (p.peer != nullptr && !p.unplugged) {
            if (auto e = p.peer->NextEvent()) consider(*e);
        }
        if (p.unplugAt && !p.unplugged) consider(*p.unplugAt);
        if (!p.lineErrors.empty()) consider(p.lineErrors.front().first);
        return next;
    }

    // Setting a line to the level it already has leaves no trace entry and does not reach the
    // peer. For a real change the peer first runs up to now under the old levels and is then told
    // the new ones.
    void SetLines(Port& p, LineState lines) {
        if (p.state.lines == lines) return;
        p.state.lines = lines;
        TraceLines(p, w.now_);
        if (p.peer != nullptr && !p.unplugged) {
            PeerAdvance(p, w.now_);
            p.peer->LinesChanged(std::max(w.now_, p.peerTime), lines);
        }
    }
};

// One port call from start to end: counts the use, puts it in the trace, applies
// an injected fault, and records the result.
class VirtualWorld::CallScope {
public:
    CallScope(VirtualWorld& world, Call call, std::int64_t argument) : w_(world), call_(call) {
        if (w_.endedAt_) {
            // The process has ended: nothing reaches the world.
            injected_ = true;
            // The end of the process is presented as an injected fault, so the check at the start
            // of each port call stops it before it touches a port.
            injectedError_ = platform::ERROR_OPERATION_ABORTED;
            ended_ = true;
            return;
        }
        // The use is counted before faults are looked up, so the first call is use 1 and calls
        // that fail count as well. The loop does not stop at a match: where two faults cover the
        // same use, the one added later decides the error.
        const int use = ++w_.impl_->uses[call];
        for (const Impl::Fault& f : w_.impl_->faults) {
            if (f.call == call && use >= f.first && use <= f.last) {
                injected_ = true;
                injectedError_ = f.error;
            }
        }
        // The entry goes in at the start of the call, so bytes and line changes caused by the call
        // follow it in the trace. Fail or Ok fills in the result later.
        TraceEntry e = MakeEntry(TraceEntry::Kind::Call, w_.now_);
        e.call = call;
        e.argument = argument;
        index_ = w_.trace_.size();
        w_.trace_.push_back(std::move(e));
    }
    int Use() const { return w_.impl_->uses[call_]; }
    // A flag and a value rather than a std::optional member: GCC 12 in Release
    // takes the optional's payload for uninitialised where it is read.
    std::optional<DWORD> Injected() const {
        if (!injected_) return std::nullopt;
        return injectedError_;
    }
    TraceEntry& Entry() { return ended_ ? unrecorded_ : w_.trace_[index_]; }
    // The process ended while the call waited: it is cut there.
    bool Ended() const { return w_.endedAt_.has_value(); }

    // Sets the last error as well as the trace entry. Ok leaves the last error as it was, so it
    // has meaning only after a failure.
    BOOL Fail(DWORD error) {
        w_.lastError_ = error;
        TraceEntry& e = Entry();
        e.result = kFalse;
        e.error = error;
        e.returned = w_.now_;
        return kFalse;
    }
    BOOL Ok(std::int64_t outcome = 0) {
        TraceEntry& e = Entry();
        e.result = kTrue;
        e.outcome = outcome;
        e.returned = w_.now_;
        return kTrue;
    }

    // The handle's entry and its port (null for a file), or a failure.
    Impl::Handle* Resolve(HANDLE file, Impl::Port*& port, DWORD& error) {
        port = nullptr;
        // The handle value is just a key into the map and is not dereferenced, so a wild value is
        // reported as invalid.
        auto it = w_.impl_->handles.find(reinterpret_cast<std::uintptr_t>(file));
        if (it == w_.impl_->handles.end() || !it->second.open) {
            error = platform::ERROR_INVALID_HANDLE;
            return nullptr;
        }
        Impl::Handle& h = it->second;
        Entry().port = h.isPort ? h.name : std::u16string();
        if (h.isPort) {
            port = &w_.impl_->ports.at(h.name);
            // Reported for an open handle whose cable is gone, whereas opening such a port by name
            // says that it was not found.
            if (w_.impl_->Unplugged(*port)) {
                error = platform::ERROR_GEN_FAILURE;
                return nullptr;
            }
        }
        return &h;
    }
    // A handle that must be a serial port.
    Impl::Port* ResolvePort(HANDLE file, DWORD& error) {
        Impl::Port* port = nullptr;
        if (Resolve(file, port, error) == nullptr) return nullptr;
        // A file handle is valid but has no port behind it, so serial calls get this error and not
        // the one for an invalid handle.
        if (port == nullptr) error = platform::ERROR_INVALID_FUNCTION;
        return port;
    }

private:
    VirtualWorld& w_;
    Call call_;
    // An index rather than a reference, because the trace grows while the call runs and may move
    // its entries.
    std::size_t index_ = 0;
    bool injected_ = false;
    DWORD injectedError_ = 0;
    bool ended_ = false;
    // Takes the results of a call made after the process ended, so that Fail has somewhere to
    // write without touching the trace.
    TraceEntry unrecorded_;
};

VirtualWorld::VirtualWorld() : impl_(std::make_unique<Impl>(*this)) {}
// Defined here because destroying impl_ needs the complete Impl.
VirtualWorld::~VirtualWorld() = default;

// Adding a name again returns the existing port unchanged. The reference stays good when further
// ports are added, since std::map does not move its elements.
PortState& VirtualWorld::AddPort(const std::u16string& name) {
    auto [it, added] = impl_->ports.try_emplace(name);
    Impl::Port& p = it->second;
    if (added) {
        p.name = name;
        p.state.dcb = p.state.initialDcb = InitialDcb();
        p.state.timeouts = p.state.initialTimeouts = kInitialTimeouts;
        p.state.eventMask = p.state.initialEventMask = kInitialEventMask;
        // The queue sizes are kept for tests to look at; neither queue is limited by them.
        p.state.inQueueSize = 4096;
        p.state.outQueueSize = 2048;
    }
    return p.state;
}

// Adding a file that exists leaves its open state alone.
void VirtualWorld::AddFile(const std::u16string& name) { impl_->files.try_emplace(name, false); }

// The peer starts at the present moment and learns the current line levels at once, since it would
// otherwise hear of them only at the next change. Host bytes still on the cable go to the new
// peer.
void VirtualWorld::Attach(const std::u16string& portName, PeerModel& peer) {
    Impl::Port& p = impl_->PortNamed(portName);
    p.peer = &peer;
    p.peerTime = now_;
    if (p.unplugged) return;
    impl_->PeerAdvance(p, now_);
    peer.LinesChanged(now_, p.state.lines);
}

// A moment in the past means now and is carried out immediately. A later one is only noted, and
// RunPort acts on it when the clock gets there.
void VirtualWorld::Unplug(const std::u16string& portName, Time at) {
    Impl::Port& p = impl_->PortNamed(portName);
    p.unplugAt = std::max(at, now_);
    if (*p.unplugAt <= now_) impl_->RunPort(p, now_);
}

PortState& VirtualWorld::Port(const std::u16string& name) { return impl_->PortNamed(name).state; }

void VirtualWorld::LineError(const std::u16string& portName, platform::DWORD errors, Time at) {
    Impl::Port& p = impl_->PortNamed(portName);
    at = std::max(at, now_);
    // RunPort takes errors from the front, so the queue has to stay sorted; errors for the same
    // moment keep the order in which they were added.
    auto pos = std::upper_bound(p.lineErrors.begin(), p.lineErrors.end(), at,
                                [](Time t, const std::pair<Time, DWORD>& e) { return t < e.first; });
    p.lineErrors.insert(pos, {at, errors});
    impl_->RunPort(p, now_);
}

// Makes uses nth to nth + times - 1 fail: nth 3 with times 2 covers uses 3 and 4. A times below 1
// counts as 1. The sum is done in long long, since 3 plus the largest int would overflow an int.
void VirtualWorld::FailCall(Call call, int nth, platform::DWORD error, int times) {
    // `times` may be "always" (the largest int): the last use saturates.
    const long long last = static_cast<long long>(nth) + std::max(times, 1) - 1;
    impl_->faults.push_back(
        Impl::Fault{call, nth, static_cast<int>(std::min<long long>(last, std::numeric_limits<int>::max())), error});
}

// Use numbers count failed writes too. With nth 2 and times 3, writes 2, 3 and 4 are capped; a
// second cap for the same use replaces the first.
void VirtualWorld::ShortWrite(int nth, platform::DWORD written, int times) {
    for (int i = 0; i < times; ++i) impl_->shortWrites[nth + i] = written;
}

// Includes failed calls, but not those made after the process ended.
int VirtualWorld::Uses(Call call) const {
    auto it = impl_->uses.find(call);
    return it == impl_->uses.end() ? 0 : it->second;
}

// An escape call carries its function, as in EscapeCommFunction(CLRRTS), or the bare number if it
// has no name here.
std::vector<std::string> VirtualWorld::CallSequence() const {
    std::vector<std::string> calls;
    for (const TraceEntry& e : trace_) {
        if (e.kind != TraceEntry::Kind::Call) continue;
        std::string name = CallName(e.call);
        if (e.call == Call::EscapeCommFunction) {
            const char* code = EscapeName(e.argument);
            name += '(';
            name += code != nullptr ? std::string(code) : std::to_string(e.argument);
            name += ')';
        }
        calls.push_back(std::move(name));
    }
    return calls;
}

// Lists what the host wrote, with arrival times that may still lie ahead. Bytes that an unplug
// destroyed on the way are included, because the entries are made when writing.
std::vector<TimedByte> VirtualWorld::BytesToPeer() const {
    std::vector<TimedByte> bytes;
    for (const TraceEntry& e : trace_) {
        if (e.kind == TraceEntry::Kind::ToPeer) bytes.push_back({e.at, e.byte});
    }
    return bytes;
}

// Lists what ReadFile handed out. Bytes discarded when the port was opened or closed do not
// appear.
std::vector<TimedByte> VirtualWorld::BytesFromPeer() const {
    std::vector<TimedByte> bytes;
    for (const TraceEntry& e : trace_) {
        if (e.kind == TraceEntry::Kind::FromPeer) bytes.push_back({e.at, e.byte});
    }
    return bytes;
}

void VirtualWorld::AdvanceTo(Time t) { impl_->RunTo(t); }

const std::vector<OpenArguments>& VirtualWorld::Opens() const { return impl_->opens; }

// ---- platform::Platform ------------------------------------------------------

HANDLE VirtualWorld::CreateFileW(const char16_t* fileName, DWORD desiredAccess, DWORD shareMode,
                                 void* securityAttributes, DWORD creationDisposition, DWORD flagsAndAttributes,
                                 HANDLE templateFile) {
    CallScope c(*this, Call::CreateFileW, desiredAccess);
    const std::u16string name = fileName != nullptr ? std::u16string(fileName) : std::u16string();
    c.Entry().text = platform::Utf16ToUtf8KeepingLoneSurrogates(name);
    // Recorded before the checks, so attempts that fail can be examined as well.
    impl_->opens.push_back(OpenArguments{name, desiredAccess, shareMode, securityAttributes != nullptr,
                                         creationDisposition, flagsAndAttributes, templateFile != nullptr});
    if (auto e = c.Injected()) {
        c.Fail(*e);
        return platform::INVALID_HANDLE_VALUE;
    }
    if (fileName == nullptr) {
        c.Fail(platform::ERROR_INVALID_PARAMETER);
        return platform::INVALID_HANDLE_VALUE;
    }
    // The value is taken up only on success: the first handle is 0x1000, the next 0x1004, and a
    // failed open uses none. Closed values do not come back.
    const std::uintptr_t value = impl_->nextHandle;
    // Ports are searched before files, so a name registered as both opens the port.
    if (auto it = impl_->ports.find(name); it != impl_->ports.end()) {
        Impl::Port& p = it->second;
        c.Entry().port = name;
        if (impl_->Unplugged(p)) {
            c.Fail(platform::ERROR_FILE_NOT_FOUND);
            return platform::INVALID_HANDLE_VALUE;
        }
        // A serial port has one owner at a time, so a second open is refused until the first
        // handle is closed.
        if (p.state.open) {
            c.Fail(platform::ERROR_ACCESS_DENIED);
            return platform::INVALID_HANDLE_VALUE;
        }
        p.state.open = true;
        p.fromPeer.clear();
        impl_->handles[value] = Impl::Handle{name, true, true};
        // Opening applies the DCB the port was left with. With InitialDcb's settings both DTR and
        // RTS go high here, before the host has configured anything.
        impl_->SetLines(p, LinesOf(p.state.dcb));
    } else if (auto f = impl_->files.find(name); f != impl_->files.end()) {
        if (f->second) {
            c.Fail(platform::ERROR_SHARING_VIOLATION);
            return platform::INVALID_HANDLE_VALUE;
        }
        f->second = true;
        impl_->handles[value] = Impl::Handle{name, false, true};
    } else {
        c.Fail(platform::ERROR_FILE_NOT_FOUND);
        return platform::INVALID_HANDLE_VALUE;
    }
    impl_->nextHandle += 4;
    c.Ok(static_cast<std::int64_t>(value));
    return reinterpret_cast<HANDLE>(value);
}

// The order of checks is shared by the port calls: injected fault, handle, then arguments. A bad
// handle together with a null pointer is therefore reported as a bad handle.
BOOL VirtualWorld::GetCommState(HANDLE file, DCB* dcb) {
    CallScope c(*this, Call::GetCommState, 0);
    if (auto e = c.Injected()) return c.Fail(*e);
    DWORD error = 0;
    Impl::Port* p = c.ResolvePort(file, error);
    if (p == nullptr) return c.Fail(error);
    if (dcb == nullptr) return c.Fail(platform::ERROR_INVALID_PARAMETER);
    *dcb = p->state.dcb;
    return c.Ok();
}

BOOL VirtualWorld::SetCommState(HANDLE file, DCB* dcb) {
    CallScope c(*this, Call::SetCommState, 0);
    if (auto e = c.Injected()) return c.Fail(*e);
    DWORD error = 0;
    Impl::Port* p = c.ResolvePort(file, error);
    if (p == nullptr) return c.Fail(error);
    // Refused settings leave the stored DCB and the lines as they were. The limits admit 5 to 8
    // data bits, parity codes 0 to 4 and stop bit codes 0 to 2.
    if (dcb == nullptr || dcb->BaudRate == 0 || dcb->ByteSize < 5 || dcb->ByteSize > 8 || dcb->Parity > 4 ||
        dcb->StopBits > 2) {
        return c.Fail(platform::ERROR_INVALID_PARAMETER);
    }
    p->state.dcb = *dcb;
    // The DCB's control modes override what EscapeCommFunction did earlier: after CLRRTS, a DCB
    // with RTS_CONTROL_ENABLE raises RTS again. A new baud rate affects later writes; bytes
    // already queued keep their arrival times.
    impl_->SetLines(*p, LinesOf(*dcb));
    return c.Ok();
}

BOOL VirtualWorld::GetCommTimeouts(HANDLE file, platform::COMMTIMEOUTS* timeouts) {
    CallScope c(*this, Call::GetCommTimeouts, 0);
    if (auto e = c.Injected()) return c.Fail(*e);
    DWORD error = 0;
    Impl::Port* p = c.ResolvePort(file, error);
    if (p == nullptr) return c.Fail(error);
    if (timeouts == nullptr) return c.Fail(platform::ERROR_INVALID_PARAMETER);
    *timeouts = p->state.timeouts;
    return c.Ok();
}

BOOL VirtualWorld::SetCommTimeouts(HANDLE file, platform::COMMTIMEOUTS* timeouts) {
    CallScope c(*this, Call::SetCommTimeouts, 0);
    if (auto e = c.Injected()) return c.Fail(*e);
    DWORD error = 0;
    Impl::Port* p = c.ResolvePort(file, error);
    if (p == nullptr) return c.Fail(error);
    if (timeouts == nullptr) return c.Fail(platform::ERROR_INVALID_PARAMETER);
    p->state.timeouts = *timeouts;
    return c.Ok();
}

BOOL VirtualWorld::GetCommMask(HANDLE file, DWORD* eventMask) {
    CallScope c(*this, Call::GetCommMask, 0);
    if (auto e = c.Injected()) return c.Fail(*e);
    DWORD error = 0;
    Impl::Port* p = c.ResolvePort(file, error);
    if (p == nullptr) return c.Fail(error);
    if (eventMask == nullptr) return c.Fail(platform::ERROR_INVALID_PARAMETER);
    *eventMask = p->state.eventMask;
    return c.Ok(p->state.eventMask);
}

// The mask is stored without a check; WaitCommEvent is where one without a usable event is
// refused.
BOOL VirtualWorld::SetCommMask(HANDLE file, DWORD eventMask) {
    CallScope c(*this, Call::SetCommMask, eventMask);
    if (auto e = c.Injected()) return c.Fail(*e);
    DWORD error = 0;
    Impl::Port* p = c.ResolvePort(file, error);
    if (p == nullptr) return c.Fail(error);
    p->state.eventMask = eventMask;
    return c.Ok();
}

BOOL VirtualWorld::SetupComm(HANDLE file, DWORD inQueue, DWORD outQueue) {
    CallScope c(*this, Call::SetupComm, inQueue);
    if (auto e = c.Injected()) return c.Fail(*e);
    DWORD error = 0;
    Impl::Port* p = c.ResolvePort(file, error);
    if (p == nullptr) return c.Fail(error);
    p->state.inQueueSize = inQueue;
    p->state.outQueueSize = outQueue;
    // With the input size as argument and the output size as outcome, the trace entry shows both.
    return c.Ok(outQueue);
}

BOOL VirtualWorld::EscapeCommFunction(HANDLE file, DWORD function) {
    CallScope c(*this, Call::EscapeCommFunction, function);
    if (auto e = c.Injected()) return c.Fail(*e);
    DWORD error = 0;
    Impl::Port* p = c.ResolvePort(file, error);
    if (p == nullptr) return c.Fail(error);
    // Works on a copy, so an unknown function changes nothing. The stored DCB is not updated
    // either: GetCommState goes on returning the control modes last set.
    LineState lines = p->state.lines;
    switch (function) {
        case platform::SETDTR: lines.dtr = true; break;
        case platform::CLRDTR: lines.dtr = false; break;
        case platform::SETRTS: lines.rts = true; break;
        case platform::CLRRTS: lines.rts = false; break;
        case platform::SETXOFF:
        case platform::SETXON: break;  // software flow control: no modem line moves
        default: return c.Fail(platform::ERROR_INVALID_PARAMETER);
    }
    impl_->SetLines(*p, lines);
    return c.Ok();
}

BOOL VirtualWorld::ClearCommError(HANDLE file, DWORD* errors, platform::COMSTAT* status) {
    CallScope c(*this, Call::ClearCommError, 0);
    if (auto e = c.Injected()) return c.Fail(*e);
    DWORD error = 0;
    Impl::Port* p = c.ResolvePort(file, error);
    if (p == nullptr) return c.Fail(error);
    const DWORD found = p->errors;
    // The errors are cleared even if the caller passes no pointer for them, and this is what lets
    // reads and writes resume under fAbortOnError. The trace keeps the mask as the outcome.
    p->errors = 0;
    if (errors != nullptr) *errors = found;
    if (status != nullptr) {
        *status = platform::COMSTAT{};
        status->cbInQue = static_cast<DWORD>(p->fromPeer.size());
        // Counts bytes that have not fully arrived at the peer, including one that is on the wire
        // now.
        status->cbOutQue = static_cast<DWORD>(p->toPeer.size());
    }
    return c.Ok(found);
}

BOOL VirtualWorld::CloseHandle(HANDLE object) {
    CallScope c(*this, Call::CloseHandle, 0);
    if (auto e = c.Injected()) return c.Fail(*e);
    DWORD error = 0;
    Impl::Port* p = nullptr;
    Impl::Handle* h = c.Resolve(object, p, error);
    if (h == nullptr) return c.Fail(error);
    h->open = false;
    if (p != nullptr) {
        // The port counts as closed before the lines drop, so bytes the peer delivers while
        // SetLines advances it are discarded. Bytes already written stay on the cable and still
        // travel to the peer.
        p->state.open = false;
        p->fromPeer.clear();
        impl_->SetLines(*p, LineState{});
    } else {
        impl_->files[h->name] = false;
    }
    return c.Ok();
}

// Queues the bytes and returns at the same virtual moment; the time they take shows in their
// arrival times and in txEnd, which WaitCommEvent can wait for. The write time-outs play no part.
BOOL VirtualWorld::WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
                             void* overlapped) {
    CallScope c(*this, Call::WriteFile, bytesToWrite);
    if (auto e = c.Injected()) return c.Fail(*e);
    if (bytesWritten != nullptr) *bytesWritten = 0;
    DWORD error = 0;
    Impl::Port* p = nullptr;
    if (c.Resolve(file, p, error) == nullptr) return c.Fail(error);
    if (overlapped != nullptr || bytesWritten == nullptr || (buffer == nullptr && bytesToWrite > 0)) {
        return c.Fail(platform::ERROR_INVALID_PARAMETER);
    }
    DWORD count = bytesToWrite;
    // A shortened write still succeeds, and the caller learns of it only from the byte count.
    if (auto s = impl_->shortWrites.find(c.Use()); s != impl_->shortWrites.end()) {
        count = std::min(count, s->second);
    }
    if (p == nullptr) {  // an ordinary file takes everything
        *bytesWritten = count;
        return c.Ok(count);
    }
    if (impl_->Aborting(*p)) return c.Fail(platform::ERROR_OPERATION_ABORTED);
    // SetCommState refuses a rate of 0, but a test can put one into the port's state directly, and
    // ByteTime would divide by it.
    if (p->state.dcb.BaudRate == 0) return c.Fail(platform::ERROR_INVALID_PARAMETER);
    const Time byteTime = ByteTime(p->state.dcb.BaudRate);
    // A write begins when the previous one has left the line. At 9600 baud a byte takes 1042
    // microseconds: three bytes written at 0 arrive at 1042, 2084 and 3126, and a byte written at
    // 2000 starts at 3126 and arrives at 4168.
    const Time start = std::max(now_, p->txEnd);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    for (DWORD i = 0; i < count; ++i) {
        const TimedByte b{start + byteTime * (i + 1), bytes[i]};
        p->toPeer.push_back(b);
        // Stamped with the arrival time, which is later than now, so trace entries are not in
        // strict time order.
        TraceEntry e = MakeEntry(TraceEntry::Kind::ToPeer, b.at);
        e.byte = b.value;
        e.port = p->name;
        trace_.push_back(std::move(e));
    }
    if (count > 0) p->txEnd = start + byteTime * count;
    *bytesWritten = count;
    return c.Ok(count);
}

// Waits in virtual time until enough bytes have arrived, the total time-out passes or the wait
// fails. Bytes leave the queue only on success, so after a failure they are still there.
BOOL VirtualWorld::ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead, void* overlapped) {
    CallScope c(*this, Call::ReadFile, bytesToRead);
    if (auto e = c.Injected()) return c.Fail(*e);
    if (bytesRead != nullptr) *bytesRead = 0;
    DWORD error = 0;
    Impl::Port* p = nullptr;
    if (c.Resolve(file, p, error) == nullptr) return c.Fail(error);
    if (overlapped != nullptr || bytesRead == nullptr || (buffer == nullptr && bytesToRead > 0)) {
        return c.Fail(platform::ERROR_INVALID_PARAMETER);
    }
    if (p == nullptr) return c.Ok(0);  // an ordinary file of ours is empty
    if (impl_->Aborting(*p)) return c.Fail(platform::ERROR_OPERATION_ABORTED);

    const platform::COMMTIMEOUTS& t = p->state.timeouts;
    const Time start = now_;
    std::size_t wanted = bytesToRead;
    // The interval plays no part here: bytes that are due have all arrived.
    const platform::ReadTimeouts rules = platform::ReadTimeoutsFor(t, bytesToRead);
    // Without a total time-out the deadline stays empty and the wait is bounded only by what the
    // port can still produce.
    std::optional<Time> deadline;
    if (rules.total) deadline = start + *rules.total;
    // Whatever is there, or else the first byte within the total.
    if (rules.returnOnFirstBytes) wanted = std::min<std::size_t>(wanted, std::max<std::size_t>(p->fromPeer.size(), 1));

    for (;;) {
        if (p->fromPeer.size() >= wanted) {
            // The call returns at the arrival of the last byte it needed, but not before it began:
            // with a start of 5000, a byte that came at 4200 gives 5000. A read of zero bytes
            // leaves the clock alone.
            if (wanted > 0) now_ = std::max(start, p->fromPeer[wanted - 1].at);
            break;
        }
        if (impl_->Unplugged(*p)) return c.Fail(platform::ERROR_GEN_FAILURE);
        if (impl_->Aborting(*p)) return c.Fail(platform::ERROR_OPERATION_ABORTED);
        // Checked after the byte count, so a byte arriving exactly at the deadline is still in
        // time.
        if (deadline && now_ >= *deadline) break;
        std::optional<Time> next = impl_->NextMoment(*p);
        if (!next && !deadline) {
            // Nothing can ever arrive and there is no time-out: a real port would
            // block for good; end the wait instead of hanging the test.
            return c.Fail(platform::ERROR_OPERATION_ABORTED);
        }
        // A step does not go past the deadline: with the next change at 700 ms and the deadline at
        // 600 ms, the clock goes to 600 ms and the read ends there.
        if (!next || (deadline && *next > *deadline)) next = deadline;
        impl_->RunTo(*next);
        if (c.Ended()) return c.Fail(platform::ERROR_OPERATION_ABORTED);
    }

    // After a time-out this is whatever has arrived, possibly nothing, and the call still
    // succeeds, as ReadFile on a serial port does.
    const std::size_t count = std::min(wanted, p->fromPeer.size());
    auto* out = static_cast<std::uint8_t*>(buffer);
    for (std::size_t i = 0; i < count; ++i) {
        const TimedByte b = p->fromPeer.front();
        p->fromPeer.pop_front();
        out[i] = b.value;
        // Stamped with the byte's arrival at the host, which may be well before this read.
        TraceEntry e = MakeEntry(TraceEntry::Kind::FromPeer, b.at);
        e.byte = b.value;
        e.port = p->name;
        trace_.push_back(std::move(e));
    }
    *bytesRead = static_cast<DWORD>(count);
    return c.Ok(static_cast<std::int64_t>(count));
}

BOOL VirtualWorld::WaitCommEvent(HANDLE file, DWORD* eventMask, void* overlapped) {
    CallScope c(*this, Call::WaitCommEvent, 0);
    if (auto e = c.Injected()) return c.Fail(*e);
    DWORD error = 0;
    Impl::Port* p = c.ResolvePort(file, error);
    if (p == nullptr) return c.Fail(error);
    const DWORD mask = p->state.eventMask;
    // The mask is known only once the port has been found, so it replaces the placeholder argument
    // given to the scope.
    c.Entry().argument = mask;
    if (overlapped != nullptr || eventMask == nullptr) return c.Fail(platform::ERROR_INVALID_PARAMETER);
    // Only these two events can happen here; waiting for any other would be forever.
    if ((mask & (platform::EV_TXEMPTY | platform::EV_RXCHAR)) == 0) {
        return c.Fail(platform::ERROR_INVALID_PARAMETER);
    }
    const Time start = now_;
    for (;;) {
        DWORD events = 0;
        // An output queue that is already empty satisfies the wait at once, including on a port
        // that has not written yet.
        if ((mask & platform::EV_TXEMPTY) != 0 && p->txEnd <= now_) events |= platform::EV_TXEMPTY;
        // A received byte counts only if it arrived after the wait began; bytes already queued at
        // that point do not end it. Looking at the newest byte is enough because the queue is in
        // arrival order.
        if ((mask & platform::EV_RXCHAR) != 0 && !p->fromPeer.empty() && p->fromPeer.back().at > start) {
            events |= platform::EV_RXCHAR;
        }
        if (events != 0) {
            *eventMask = events;
            return c.Ok(events);
        }
        // Comes after the events, so one that happened by the moment of the unplug is still
        // reported.
        if (impl_->Unplugged(*p)) return c.Fail(platform::ERROR_GEN_FAILURE);
        std::optional<Time> next = impl_->NextMoment(*p);
        // txEnd is still ahead here, or the event would have been reported above, so stepping to
        // it moves the clock forward.
        if ((mask & platform::EV_TXEMPTY) != 0 && (!next || p->txEnd < *next)) next = p->txEnd;
        if (!next) return c.Fail(platform::ERROR_OPERATION_ABORTED);  // would wait for good
        impl_->RunTo(*next);
        if (c.Ended()) return c.Fail(platform::ERROR_OPERATION_ABORTED);
    }
}

// The entry carries the time at which the sleep began. An interruption that ends the process on
// the way also stops the clock there, short of the full sleep.
void VirtualWorld::Sleep(DWORD milliseconds) {
    if (endedAt_) return;
    TraceEntry e = MakeEntry(TraceEntry::Kind::Sleep, now_);
    e.argument = milliseconds;
    trace_.push_back(std::move(e));
    impl_->RunTo(now_ + std::chrono::milliseconds(milliseconds));
}

// Text goes both into the trace, where its order among the port calls can be checked, and into the
// plain console text. After the end of the process it is dropped.
void VirtualWorld::ConsoleWrite(std::string_view text) {
    if (endedAt_) return;
    TraceEntry e = MakeEntry(TraceEntry::Kind::Console, now_);
    e.text = std::string(text);
    trace_.push_back(std::move(e));
    console_ += text;
}

void VirtualWorld::ConsoleFlush() {
    if (endedAt_) return;
    trace_.push_back(MakeEntry(TraceEntry::Kind::Flush, now_));
}

// The trace entry has the line break from the start, while the console gets it after the hook. A
// hook that ends the process therefore leaves the console at the prompt. The pause itself takes no
// virtual time.
void VirtualWorld::Pause() {
    if (endedAt_) return;
    ++pauses_;
    TraceEntry e = MakeEntry(TraceEntry::Kind::Pause, now_);
    e.text = std::string(platform::kPausePrompt) + "\n";
    trace_.push_back(std::move(e));
    // The prompt shows, a key is pressed, then the line break.
    console_ += platform::kPausePrompt;
    if (pauseHook_) pauseHook_();
    if (endedAt_) return;  // ended during the pause
    console_ += "\n";
}

// Kept apart from the console text and not traced. Unlike console output, it is still accepted
// after the process has ended.
void VirtualWorld::ErrorLine(std::string_view text) {
    errors_ += text;
    errors_ += '\n';
}

platform::PortErrorReason VirtualWorld::ExplainPortError(platform::PortStep step, platform::DWORD code,
                                                         const char16_t* portName) {
    platform::PortErrorReason reason;
    reason.problem = platform::ProblemOfWin32Error(step, code);
    reason.system = "system error " + std::to_string(code);
    // The extra detail is given only when the name is one added through AddFile; otherwise the
    // reason stands without it.
    if (reason.problem == platform::PortProblem::NotASerialPort && portName != nullptr &&
        impl_->files.count(portName) != 0) {
        reason.detail = "it is a file";
    }
    return reason;
}

void VirtualWorld::InterruptAt(Time at) {
    // Sorted insertion matters because RunTo looks only at the front to decide whether one is due.
    interruptions_.insert(std::upper_bound(interruptions_.begin(), interruptions_.end(), at), at);
    impl_->RunTo(now_);  // one already due takes effect now
}

// Holds nest: interruptions stay pending until as many releases have followed.
void VirtualWorld::HoldInterruptions() { ++holds_; }

void VirtualWorld::ReleaseInterruptions() {
    // A release without a hold does nothing. The last one runs the world to the present moment, so
    // overdue interruptions act right away, not at the next wait.
    if (holds_ > 0 && --holds_ == 0) impl_->RunTo(now_);
}

// Depends on how the program handles interruptions. If it asks for a cancel request, the first one
// sets the flag and the program goes on; a second one ends it. With other handling the first one
// already ends it, after the ports have been put back. With no handling set, the process is killed
// and the ports stay as they are.
void VirtualWorld::TakeInterruption() {
    interruptions_.erase(interruptions_.begin());
    TraceEntry e = MakeEntry(TraceEntry::Kind::Interrupted, now_);
    if (handling_ == platform::Interruption::RequestCancel && !cancelRequested_) {
        cancelRequested_ = true;
        e.text = "cancel";
        trace_.push_back(std::move(e));
        return;
    }
    // The ports are restored before the entry is added, so their line changes stand ahead of "end"
    // in the trace.
    if (handling_) impl_->PutBackEveryPort();
    e.text = handling_ ? "end" : "killed";
    trace_.push_back(std::move(e));
    // From here on RunTo no longer moves the clock, new calls fail at their start, and a call that
    // was waiting fails when its RunTo returns.
    endedAt_ = now_;
}

}  // namespace sim
