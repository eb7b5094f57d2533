/*
 * Calls come in from a job's device, pass to the system behind os_, and end in Done, which clears
 * the mark of an unmade call and asks again whether to stop. With a line hook, the calls that test
 * Aborting first are not made once a stop is known, and Abort leaves the mark that GetLastError
 * answers from. The stop flag and the count of holds are shared by these calls, so their order on
 * the one thread matters.
 */
#include "tool/jobs/JobPlatform.h"

namespace tool {

namespace p = platform;

// The flag only goes from 0 to 1: once set, neither the system nor the hook is asked again, so a
// stop can't be taken back.
void JobPlatform::Refresh() {
    if (flag_ == 0 && (os_.CancelRequested() || (hooks_.cancelled && hooks_.cancelled()))) flag_ = 1;
}

bool JobPlatform::Aborting() {
    // A hold is tested before the flag, so a stop that comes within a held section takes effect at
    // the first call after the last release.
    if (!hooks_.line || holds_ > 0) return false;
    Refresh();
    return flag_ != 0;
}

p::BOOL JobPlatform::Abort() {
    aborted_ = true;
    return p::kFalse;
}

p::HANDLE JobPlatform::CreateFileW(const char16_t* fileName, p::DWORD desiredAccess, p::DWORD shareMode,
                                   void* securityAttributes, p::DWORD creationDisposition, p::DWORD flagsAndAttributes,
                                   p::HANDLE templateFile) {
    // Abort can't serve here: a failed open is told by INVALID_HANDLE_VALUE, not by kFalse.
    if (Aborting()) {
        aborted_ = true;
        return p::INVALID_HANDLE_VALUE;
    }
    return Done(os_.CreateFileW(fileName, desiredAccess, shareMode, securityAttributes, creationDisposition,
                                flagsAndAttributes, templateFile));
}

p::BOOL JobPlatform::GetCommState(p::HANDLE f, p::DCB* d) { return Done(os_.GetCommState(f, d)); }
p::BOOL JobPlatform::SetCommState(p::HANDLE f, p::DCB* d) { return Done(os_.SetCommState(f, d)); }
p::BOOL JobPlatform::GetCommTimeouts(p::HANDLE f, p::COMMTIMEOUTS* t) { return Done(os_.GetCommTimeouts(f, t)); }
p::BOOL JobPlatform::SetCommTimeouts(p::HANDLE f, p::COMMTIMEOUTS* t) { return Done(os_.SetCommTimeouts(f, t)); }
p::BOOL JobPlatform::GetCommMask(p::HANDLE f, p::DWORD* m) { return Done(os_.GetCommMask(f, m)); }
p::BOOL JobPlatform::SetCommMask(p::HANDLE f, p::DWORD m) { return Done(os_.SetCommMask(f, m)); }
p::BOOL JobPlatform::SetupComm(p::HANDLE f, p::DWORD in, p::DWORD out) { return Done(os_.SetupComm(f, in, out)); }
// Closing and putting the port back are never held back: they are how a
// stopped job lets its port go.
p::BOOL JobPlatform::CloseHandle(p::HANDLE object) { return Done(os_.CloseHandle(object)); }

p::BOOL JobPlatform::EscapeCommFunction(p::HANDLE f, p::DWORD function) {
    if (Aborting()) return Abort();
    return Done(os_.EscapeCommFunction(f, function));
}

p::BOOL JobPlatform::ClearCommError(p::HANDLE f, p::DWORD* e, p::COMSTAT* s) {
    if (Aborting()) return Abort();
    const p::BOOL result = os_.ClearCommError(f, e, s);
    // Bits are gathered with OR, so an error seen once stays in the sum though later calls report
    // none.
    if (result != p::kFalse && e != nullptr) lineErrors_ |= *e;
    return Done(result);
}

p::BOOL JobPlatform::WriteFile(p::HANDLE f, const void* b, p::DWORD n, p::DWORD* w, void* o) {
    if (Aborting()) return Abort();
    const p::BOOL result = os_.WriteFile(f, b, n, w, o);
    // The count is what the system took, which may be less than n.
    if (hooks_.exchange && result != p::kFalse && w != nullptr && *w > 0) {
        hooks_.exchange(true, static_cast<const std::uint8_t*>(b), *w);
    }
    return Done(result);
}

p::BOOL JobPlatform::ReadFile(p::HANDLE f, void* b, p::DWORD n, p::DWORD* r, void* o) {
    if (Aborting()) return Abort();
    const p::BOOL result = os_.ReadFile(f, b, n, r, o);
    // Unlike a write, a read of 0 bytes is reported too, so a reply that never came shows.
    if (hooks_.exchange && result != p::kFalse && r != nullptr) {
        hooks_.exchange(false, static_cast<const std::uint8_t*>(b), *r);
    }
    return Done(result);
}

p::BOOL JobPlatform::WaitCommEvent(p::HANDLE f, p::DWORD* m, void* o) {
    if (Aborting()) return Abort();
    return Done(os_.WaitCommEvent(f, m, o));
}

p::DWORD JobPlatform::GetLastError() { return aborted_ ? p::ERROR_OPERATION_ABORTED : os_.GetLastError(); }

void JobPlatform::Sleep(p::DWORD milliseconds) {
    if (Aborting()) return;
    os_.Sleep(milliseconds);
    Refresh();
}

void JobPlatform::ConsoleWrite(std::string_view text) {
    if (!hooks_.line) {
        os_.ConsoleWrite(text);
        return;
    }
    // "ab\ncd" hands "ab" to the hook and keeps "cd" for the next call.
    for (const char c : text) {
        if (c != '\n') {
            pending_ += c;
            continue;
        }
        FlushLine();
    }
}

void JobPlatform::FlushLine() {
    // Blank lines are dropped, not handed on.
    if (!pending_.empty() && hooks_.line) hooks_.line(pending_);
    pending_.clear();
}

void JobPlatform::ConsoleFlush() {
    if (!hooks_.line) os_.ConsoleFlush();
}

void JobPlatform::Pause() {
    if (!hooks_.line) os_.Pause();
}

void JobPlatform::ErrorLine(std::string_view text) {
    if (!hooks_.line) os_.ErrorLine(text);
}

p::PortErrorReason JobPlatform::ExplainPortError(p::PortStep step, p::DWORD code, const char16_t* portName) {
    return os_.ExplainPortError(step, code, portName);
}

void JobPlatform::HandleInterruptions(p::Interruption how) {
    // The process's own handling, set up by the program that runs the jobs.
    if (!hooks_.line) os_.HandleInterruptions(how);
}

void JobPlatform::HoldInterruptions() {
    ++holds_;
    os_.HoldInterruptions();
}

void JobPlatform::ReleaseInterruptions() {
    // Holds nest, and the count stays at 0 if a release comes without a hold.
    if (holds_ > 0) --holds_;
    os_.ReleaseInterruptions();
}

bool JobPlatform::CancelRequested() {
    Refresh();
    return flag_ != 0;
}

}  // namespace tool
