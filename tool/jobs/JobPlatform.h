// The platform one job's device talks through. It forwards every call to the
// system behind the job's port and adds what the job needs on the way:
//
// - the cancel byte that the device and the session read (sAPI_Device's
//   CancelFlag), set after any call or pause once the user or the job asked to
//   stop, so it is current whenever the device looks;
// - with an exchange hook (verbose), every frame written and every reply read;
// - with a line hook (the reset), the console: its text goes out line by line
//   instead of to the standard output, the pause does nothing, the process's
//   handling of interruptions is left alone, and once a stop was asked for
//   outside a held section every port call fails as aborted and every pause
//   ends at once, so the reset's search ends without a reset. Held sections
//   still hold: the three reset commands are never cut in two.
//
// One job, one thread: nothing here is shared with another job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/Platform.h"

namespace tool {

class JobPlatform final : public platform::Platform {
public:
    struct Hooks {
        std::function<bool()> cancelled;  // whether the user or the job asked to stop
        std::function<void(bool request, const std::uint8_t* bytes, std::size_t count)> exchange;
        std::function<void(std::string_view line)> line;
    };

    JobPlatform(platform::Platform& os, Hooks hooks) : os_(os), hooks_(std::move(hooks)) {}

    // 1 once a stop was asked for.
    std::uint8_t* Flag() {
        Refresh();
        return &flag_;
    }
    // Console text not yet ended by a line break (the reset ends every line).
    void FlushLine();
    // The CE_* bits of every line error the port reported through here (the
    // reset's own search keeps them to itself).
    platform::DWORD LineErrorsSeen() const { return lineErrors_; }

    platform::HANDLE CreateFileW(const char16_t* fileName, platform::DWORD desiredAccess, platform::DWORD shareMode,
                                 void* securityAttributes, platform::DWORD creationDisposition,
                                 platform::DWORD flagsAndAttributes, platform::HANDLE templateFile) override;
    platform::BOOL GetCommState(platform::HANDLE f, platform::DCB* d) override;
    platform::BOOL SetCommState(platform::HANDLE f, platform::DCB* d) override;
    platform::BOOL GetCommTimeouts(platform::HANDLE f, platform::COMMTIMEOUTS* t) override;
    platform::BOOL SetCommTimeouts(platform::HANDLE f, platform::COMMTIMEOUTS* t) override;
    platform::BOOL GetCommMask(platform::HANDLE f, platform::DWORD* m) override;
    platform::BOOL SetCommMask(platform::HANDLE f, platform::DWORD m) override;
    platform::BOOL SetupComm(platform::HANDLE f, platform::DWORD in, platform::DWORD out) override;
    platform::BOOL EscapeCommFunction(platform::HANDLE f, platform::DWORD function) override;
    platform::BOOL ClearCommError(platform::HANDLE f, platform::DWORD* e, platform::COMSTAT* s) override;
    platform::BOOL CloseHandle(platform::HANDLE object) override;
    platform::BOOL WriteFile(platform::HANDLE f, const void* b, platform::DWORD n, platform::DWORD* w,
                             void* o) override;
    platform::BOOL ReadFile(platform::HANDLE f, void* b, platform::DWORD n, platform::DWORD* r, void* o) override;
    platform::BOOL WaitCommEvent(platform::HANDLE f, platform::DWORD* m, void* o) override;
    platform::DWORD GetLastError() override;
    void Sleep(platform::DWORD milliseconds) override;
    void ConsoleWrite(std::string_view text) override;
    void ConsoleFlush() override;
    void Pause() override;
    void ErrorLine(std::string_view text) override;
    platform::PortErrorReason ExplainPortError(platform::PortStep step, platform::DWORD code,
                                               const char16_t* portName) override;
    void HandleInterruptions(platform::Interruption how) override;
    void HoldInterruptions() override;
    void ReleaseInterruptions() override;
    bool CancelRequested() override;

private:
    void Refresh();
    // In line mode after a stop, outside held sections: the call is not made.
    bool Aborting();
    template <class T>
    T Done(T result) {
        aborted_ = false;
        Refresh();
        return result;
    }
    platform::BOOL Abort();

    platform::Platform& os_;
    Hooks hooks_;
    std::uint8_t flag_ = 0;
    int holds_ = 0;
    bool aborted_ = false;  // the last call was one not made
    std::string pending_;   // console text of the line under way
    platform::DWORD lineErrors_ = 0;
};

}  // namespace tool
