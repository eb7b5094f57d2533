#include "tool/Session.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>

#include "platform/SerialPorts.h"
#include "platform/Text.h"
#include "tool/Failure.h"
#include "tool/Output.h"
#include "tool/PortFailure.h"

namespace tool {

namespace {

// The device's tracker and callbacks are plain functions; they reach the
// session of their own thread through this (each job runs on a thread of its
// own, one session at a time).
thread_local Session* tSession = nullptr;

void OnTrackerOfThisThread(std::int32_t) {
    if (tSession != nullptr) tSession->OnTracker();
}

// Points the device's tracker at this session for as long as it lives.
class HookScope {
public:
    HookScope(Session& session, sAPI_Device& device) : previous_(tSession), device_(device) {
        tSession = &session;
        device_.progress.OnProgress = &OnTrackerOfThisThread;
    }
    ~HookScope() {
        device_.progress.OnProgress = nullptr;
        tSession = previous_;
    }
    HookScope(const HookScope&) = delete;
    HookScope& operator=(const HookScope&) = delete;

private:
    Session* previous_;
    sAPI_Device& device_;
};

// The first bytes of a read's reply repeat its request: command, 0x00, the
// number of bytes after it, the address (high byte first), the count.
using ReadHeader = std::array<std::uint8_t, device_protocol::kReadReplyDataOffset>;
ReadHeader HeaderOf(const ReadStep& step) {
    return {device_protocol::kReadCode,
            0x00,
            0x03,
            static_cast<std::uint8_t>(step.address >> 8),
            static_cast<std::uint8_t>(step.address),
            static_cast<std::uint8_t>(step.count)};
}
bool RepeatsRequest(const std::uint8_t* reply, const ReadStep& step) {
    const ReadHeader header = HeaderOf(step);
    return std::equal(header.begin(), header.end(), reply);
}

}  // namespace

std::string Describe(const w_std::exception& error) {
    const char16_t* what = error.what();
    return platform::Utf16ToUtf8KeepingLoneSurrogates(what != nullptr ? what : u"");
}

void Session::ThrowIfCancelled() const {
    if (*env_.CancelFlag() != 0) throw Cancelled();
}

void Session::OnTracker() {
    const TSmartProgress& progress = device_->progress;
    if (reading_) {
        observer_.Progress(static_cast<std::uint32_t>(progress.Position), static_cast<std::uint32_t>(progress.Maximum));
        return;
    }
    // What the port reported during the identification that just ended (after
    // the last one, nothing more is said to the port before NoneFound).
    if (link_ != nullptr) searchLineErrors_ |= link_->ReportedLineErrors();
    // Detection counts the attempts left down from Maximum; an identification
    // that succeeded adds its identity read on top, which is no attempt.
    if (progress.Position <= 0 || progress.Position > progress.Maximum) return;
    const int attempt = progress.Maximum - progress.Position + 1;
    if (attempt == lastAttempt_ || *env_.CancelFlag() != 0) return;
    lastAttempt_ = attempt;
    observer_.Attempt(identity_.type, attempt, progress.Maximum);
}

void Session::Searching(InterfaceKind type) {
    ThrowIfCancelled();
    identity_.type = type;
    lastAttempt_ = 0;
    observer_.Searching(type);
}

bool Session::Detect(InterfaceKind /*type*/, sAPI_Device& device, sAPI_Comm& link) {
    link_ = &link;
    {
        const HookScope hook(*this, device);
        device.Connect(search::kDetectionAttempts);
    }
    return IdentityReadHolds();
}

void Session::NoneFound(InterfaceKind /*type*/) {
    link_ = nullptr;  // its device goes now
}

Session::Session(const std::string& port, Environment& env, SessionOptions options)
    : port_(port), env_(env), observer_(options.observer != nullptr ? *options.observer : none_) {
    const std::span<const InterfaceKind> both(search::kBothTypes);
    Find(options.interfaces == InterfaceChoice::D      ? both.first(1)
         : options.interfaces == InterfaceChoice::C2V2 ? both.last(1)
                                                       : both);
}

Session::~Session() = default;

void Session::Find(std::span<const InterfaceKind> types) {
    const std::u16string name = platform::PortNameFromUtf8(port_);
    platform::Platform& os = env_.Os();
    std::uint8_t* cancel = env_.CancelFlag();
    ThrowIfCancelled();
    searchLineErrors_ = 0;  // this search's own
    try {
        if (!search::FindDiveComputer(name.c_str(), cancel, os, types, device_, *this)) {
            ThrowIfCancelled();
            const std::string tried = types.size() > 1
                                          ? " (D-type and C2/V2-type interfaces tried)"
                                          : " (" + std::string(InterfaceName(types.front())) + " interface tried)";
            // A line that kept reporting errors (a break held on it, noise)
            // may have hidden a computer: that is what went wrong.
            if (searchLineErrors_ != 0) {
                throw Failure(
                    ErrorKind::LineErrors, port_,
                    "no dive computer answered: the line reported " + LineErrorsText(searchLineErrors_) + tried);
            }
            throw Failure(ErrorKind::NoDiveComputer, port_, "no dive computer answered" + tried);
        }
    } catch (sAPI_User_Cancel&) {
        LetGo();
        throw Cancelled();
    } catch (w_std::exception& e) {
        LetGo();
        throw PortFailure(os, port_, "", e);
    }
    identity_.modelCode = device_->ModelCode;
    identity_.record = device_->IdentityRecord;
    // A cancel that came while the last identification succeeded.
    if (*cancel != 0) {
        LetGo();
        throw Cancelled();
    }
    observer_.Found(identity_);
}

void Session::LetGo() {
    link_ = nullptr;
    device_.reset();
}

const Identity& Session::IdentifyAgain() {
    if (!device_) {
        const InterfaceKind found[] = {identity_.type};
        Find(found);
        return identity_;
    }
    ThrowIfCancelled();
    try {
        device_->Connect(search::kDetectionAttempts);
    } catch (sAPI_User_Cancel&) {
        throw Cancelled();
    } catch (w_std::exception& e) {
        throw PortFailure(env_.Os(), port_, "identifying the computer again", e, link_->ReportedLineErrors());
    }
    if (!IdentityReadHolds()) {
        throw Failure(ErrorKind::NoDiveComputer, port_,
                      "identifying the computer again failed: its identity read did not hold up");
    }
    ThrowIfCancelled();
    identity_.record = device_->IdentityRecord;
    return identity_;
}

bool Session::IdentityReadHolds() {
    const ReadStep step{device_protocol::kIdentityBlockAddress, device_protocol::kIdentityBlockLength};
    // Detection took the identity block on its checksum alone, which a line
    // that floods 0x00 passes (the XOR of any run of zeros is zero). The reply
    // of the identification that succeeded is still in the link's buffer; its
    // header must repeat the request, as for every read of the tool's.
    if (RepeatsRequest(link_->ReceiveBuffer.get(), step)) return true;
    // A late or stray byte can shift a sound reply too: once the line is quiet,
    // the block is read again with the tool's own checks. A line that never goes
    // quiet, or a read that never comes right, is no dive computer.
    std::uint8_t block[device_protocol::kIdentityBlockLength];
    try {
        link_->DiscardPendingInput(read_checks::kQuietMs, read_checks::kQuietRounds);
        ThrowIfCancelled();
        ReadChecked(step, block);
    } catch (const sAPI_CommError&) {
        return false;
    } catch (const Failure& e) {
        if (e.Kind() == ErrorKind::PortGone) throw;
        return false;
    }
    SetIdentityWords(device_->IdentityRecord, block);
    return true;
}

void Session::ReadChecked(const ReadStep& step, std::uint8_t* into) {
    const std::string what = "reading " + std::to_string(step.count) + " bytes at " + Hex(step.address, 4);
    const ReadHeader expected = HeaderOf(step);
    // What went wrong with the last attempt, in words (the address is added at the end).
    std::optional<Failure> last;
    const auto times = [](int n) { return n == 1 ? std::string("once") : std::to_string(n) + " times"; };
    for (int attempt = 1; attempt <= read_checks::kAttempts; ++attempt) {
        if (attempt > 1) {
            observer_.Retry(step.address, step.count, attempt, read_checks::kAttempts, last->Message());
            // A reply late for its read, a stray or repeated byte: what is still
            // on its way would shift every later reply (and the link's own
            // attempts never throw it away), so the line is let go quiet and
            // what came is discarded before the read is made again.
            try {
                link_->DiscardPendingInput(read_checks::kQuietMs, read_checks::kQuietRounds);
            } catch (w_std::exception& e) {
                // The line did not go quiet (or could not be read): the read's
                // own trouble, unless the port itself went away.
                const Failure then = PortFailure(env_.Os(), port_, "", e, link_->ReportedLineErrors());
                if (then.Kind() == ErrorKind::PortGone)
                    throw Failure(then.Kind(), port_, what + " failed: " + then.Message());
                throw Failure(
                    last->Kind(), port_,
                    what + " failed " + times(attempt - 1) + ": " + last->Message() + "; then " + then.Message());
            }
            ThrowIfCancelled();
        }
        try {
            device_->Read(step.address, step.count, into, false);
        } catch (sAPI_CommError& e) {
            // The link has made its own attempts; the tool makes its own.
            last = PortFailure(env_.Os(), port_, "", e, link_->ReportedLineErrors());
            if (last->Kind() == ErrorKind::PortGone)
                throw Failure(last->Kind(), port_, what + " failed: " + last->Message());
            continue;
        } catch (w_std::exception& e) {
            throw PortFailure(env_.Os(), port_, what, e, link_->ReportedLineErrors());
        }
        const std::uint8_t* reply = link_->ReceiveBuffer.get();
        if (RepeatsRequest(reply, step)) return;
        // A late reply to an earlier request, or a damaged one that its
        // checksum let through.
        last = Failure(ErrorKind::DamagedReply, port_,
                       "the reply's header " + HexBytes(reply, device_protocol::kReadReplyDataOffset) +
                           " does not repeat the request " +
                           HexBytes(expected.data(), device_protocol::kReadReplyDataOffset));
    }
    throw Failure(last->Kind(), port_, what + " failed " + times(read_checks::kAttempts) + ": " + last->Message());
}

std::vector<std::uint8_t> Session::ReadMemory() {
    const std::uint32_t size = MemorySize();
    std::vector<std::uint8_t> memory(size);
    TSmartProgress& progress = device_->progress;
    progress.Maximum = static_cast<std::int32_t>(size);
    progress.Position = 0;
    progress.Percent = 0;
    const HookScope hook(*this, *device_);
    reading_ = true;
    struct Done {
        bool& reading;
        ~Done() { reading = false; }
    } done{reading_};
    for (const ReadStep& step : PlanReads(size)) {
        ThrowIfCancelled();
        ReadChecked(step, memory.data() + step.address);
        progress.Position += static_cast<std::int32_t>(step.count);
        progress.Update();
    }
    return memory;
}

void Session::ReadBlock(std::uint32_t address, std::uint32_t count, std::uint8_t* into) {
    ReadChecked(ReadStep{address, count}, into);
}

void Session::WriteBlock(std::uint32_t address, std::uint32_t count, const std::uint8_t* data) {
    try {
        device_->Write(address, count, data, false);
    } catch (w_std::exception& e) {
        // The link has made its attempts; a write whose reply went missing may
        // have landed, which the next restore's comparison finds.
        throw PortFailure(env_.Os(), port_, "writing " + std::to_string(count) + " bytes at " + Hex(address, 4), e,
                          link_->ReportedLineErrors());
    }
}

}  // namespace tool
