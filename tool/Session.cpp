#include "tool/Session.h"

#include <cstdio>
#include <cstring>

#include "platform/SerialPorts.h"
#include "platform/Text.h"
#include "tool/Failure.h"
#include "tool/Output.h"

namespace tool {

namespace {

constexpr std::int32_t kDetectionAttempts = 4;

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
        device_.Progress.OnProgress = &OnTrackerOfThisThread;
    }
    ~HookScope() {
        device_.Progress.OnProgress = nullptr;
        tSession = previous_;
    }
    HookScope(const HookScope&) = delete;
    HookScope& operator=(const HookScope&) = delete;

private:
    Session* previous_;
    sAPI_Device& device_;
};

// What a failed read is, from the device error that ended it. A line switch
// that fails (sAPI_UnknownError) means the port itself went away; on the
// D-type port a read or write that fails was aborted by a line error.
ErrorKind ReadFailureKind(const w_std::exception& error, InterfaceKind type) {
    if (dynamic_cast<const sAPI_UnknownError*>(&error) != nullptr) return ErrorKind::PortGone;
    const auto* comm = dynamic_cast<const sAPI_CommError*>(&error);
    if (comm == nullptr) return ErrorKind::Failed;
    switch (comm->ErrorCode) {
        case error_code::ChecksumError:
        case error_code::ReadError:  // a partial reply (or, on the D-type port, none), unless a port call failed
            if (type == InterfaceKind::C2V2 && comm->SystemError != 0) return ErrorKind::Failed;
            return ErrorKind::DamagedReply;
        case error_code::DeviceTimedOut:  // C2/V2-type: no byte came, unless a port call failed
            if (type == InterfaceKind::D) return ErrorKind::LineErrors;
            return comm->SystemError == 0 ? ErrorKind::NoAnswer : ErrorKind::Failed;
        case error_code::InterfaceNotDetected:
        case error_code::WriteError:
            return type == InterfaceKind::D ? ErrorKind::LineErrors : ErrorKind::Failed;
        default:
            return ErrorKind::Failed;
    }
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
    const TSmartProgress& progress = device_->Progress;
    if (reading_) {
        observer_.Progress(static_cast<std::uint32_t>(progress.Position), static_cast<std::uint32_t>(progress.Maximum));
        return;
    }
    // Detection counts the attempts left down from Maximum; an identification
    // that succeeded adds its identity read on top, which is no attempt.
    if (progress.Position <= 0 || progress.Position > progress.Maximum) return;
    const int attempt = progress.Maximum - progress.Position + 1;
    if (attempt == lastAttempt_ || *env_.CancelFlag() != 0) return;
    lastAttempt_ = attempt;
    observer_.Attempt(searching_, attempt, progress.Maximum);
}

// One interface type: true when a computer answered, false when none did.
bool Session::Search(InterfaceKind type, const std::u16string& name) {
    ThrowIfCancelled();
    searching_ = type;
    lastAttempt_ = 0;
    observer_.Searching(type);
    platform::Platform& os = env_.Os();
    std::uint8_t* cancel = env_.CancelFlag();
    try {
        if (type == InterfaceKind::D) {
            auto device = std::make_unique<sAPI_Device_TypeD_Control>(name.c_str(), cancel, os);
            link_ = device.get();
            device_ = std::move(device);
        } else {
            auto device = std::make_unique<sAPI_Device_TypeC2V2_Control>(name.c_str(), cancel, os);
            link_ = device.get();
            device_ = std::move(device);
        }
        identity_.type = type;
        const HookScope hook(*this, *device_);
        device_->Connect(kDetectionAttempts);
        return true;
    } catch (sAPI_Device_Not_Present&) {
        device_.reset();  // the port closes before the other type opens it
        link_ = nullptr;
        return false;
    }
}

Session::Session(const std::string& port, Environment& env, SessionOptions options)
    : port_(port),
      env_(env),
      observer_(options.observer != nullptr ? *options.observer : none_) {
    const std::u16string name = platform::PortNameToOpen(platform::Utf8ToUtf16(port));
    std::uint8_t* cancel = env.CancelFlag();
    ThrowIfCancelled();
    const bool tryD = options.interfaces != InterfaceChoice::C2V2;
    const bool tryC2V2 = options.interfaces != InterfaceChoice::D;
    try {
        const bool found = (tryD && Search(InterfaceKind::D, name)) || (tryC2V2 && Search(InterfaceKind::C2V2, name));
        if (!found) {
            ThrowIfCancelled();
            const char* tried = !tryD      ? "C2/V2-type interface tried"
                                : !tryC2V2 ? "D-type interface tried"
                                           : "D-type and C2/V2-type interfaces tried";
            throw Failure(ErrorKind::NoDiveComputer, port, std::string("no dive computer answered (") + tried + ")");
        }
    } catch (sAPI_User_Cancel&) {
        device_.reset();
        throw Cancelled();
    } catch (sAPI_BaseError& e) {
        device_.reset();
        if (e.ErrorCode == error_code::CantOpenPort) throw Failure(port + ": cannot open the port (" + Describe(e) + ")");
        throw Failure(port + ": detection failed (" + Describe(e) + ")");
    } catch (w_std::exception& e) {
        device_.reset();
        throw Failure(port + ": detection failed (" + Describe(e) + ")");
    }
    identity_.modelCode = device_->ModelCode;
    identity_.record = device_->IdentityRecord;
    // A cancel that came while the last identification succeeded.
    if (*cancel != 0) {
        device_.reset();
        throw Cancelled();
    }
    observer_.Found(identity_);
}

Session::~Session() = default;

void Session::ReadChecked(const ReadStep& step, std::uint8_t* into) {
    const std::string what = "reading " + std::to_string(step.count) + " bytes at " + Hex(step.address, 4);
    const std::uint8_t expected[device_protocol::ReadReplyDataOffset] = {
        device_protocol::ReadCode, 0x00, 0x03, static_cast<std::uint8_t>(step.address >> 8),
        static_cast<std::uint8_t>(step.address), static_cast<std::uint8_t>(step.count)};
    std::string why;  // what went wrong with the last attempt
    ErrorKind kind = ErrorKind::DamagedReply;
    for (int attempt = 1; attempt <= read_checks::Attempts; ++attempt) {
        if (attempt > 1) {
            observer_.Retry(step.address, step.count, attempt, read_checks::Attempts, why);
            // A reply late for its read, a stray or repeated byte: what is still
            // on its way would shift every later reply (and the link's own
            // attempts never throw it away), so the line is let go quiet and
            // what came is discarded before the read is made again.
            try {
                link_->DiscardPendingInput(read_checks::QuietMs, read_checks::QuietRounds);
            } catch (w_std::exception& e) {
                // The line did not go quiet (or could not be read): the read's
                // own trouble, unless the port itself went away.
                const ErrorKind gone = ReadFailureKind(e, identity_.type);
                throw Failure(gone == ErrorKind::PortGone ? gone : kind, port_,
                              what + " failed (" + why + "; then " + Describe(e) + ")");
            }
            ThrowIfCancelled();
        }
        try {
            device_->Read(step.address, step.count, into, false);
        } catch (sAPI_CommError& e) {
            // The link has made its own attempts; the tool makes its own.
            why = Describe(e);
            kind = ReadFailureKind(e, identity_.type);
            continue;
        } catch (w_std::exception& e) {
            throw Failure(ReadFailureKind(e, identity_.type), port_, what + " failed (" + Describe(e) + ")");
        }
        const std::uint8_t* reply = link_->ReceiveBuffer.get();
        if (std::memcmp(reply, expected, sizeof expected) == 0) return;
        // A late reply to an earlier request, or a damaged one that its
        // checksum let through.
        why = "the reply's header " + HexBytes(reply, device_protocol::ReadReplyDataOffset) +
              " does not repeat the request " + HexBytes(expected, device_protocol::ReadReplyDataOffset);
        kind = ErrorKind::DamagedReply;
    }
    throw Failure(kind, port_, what + " failed (" + why + ", " + std::to_string(read_checks::Attempts) + " attempts)");
}

std::vector<std::uint8_t> Session::ReadMemory() {
    const std::uint32_t size = MemorySize();
    std::vector<std::uint8_t> memory(size);
    TSmartProgress& progress = device_->Progress;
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

}  // namespace tool
