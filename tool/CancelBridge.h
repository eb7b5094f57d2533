// The user's cancel request as the device reads it. The platform's interruption
// handling (Interruption::RequestCancel) records Ctrl-C, SIGTERM and the like;
// the devices look at a byte, their CancelFlag, after each failed detection
// attempt. This platform forwards every call to the real one and, on the way
// back, copies the request into that byte, so the byte is current whenever the
// device looks (it looks right after a port call or a pause).
#pragma once

#include <cstdint>

#include "platform/Platform.h"

namespace tool {

class CancelBridge final : public platform::Platform {
public:
    explicit CancelBridge(platform::Platform& os) : os_(os) {}

    // 1 once a cancel was requested.
    std::uint8_t* Flag() {
        Refresh();
        return &flag_;
    }

    platform::HANDLE CreateFileW(const char16_t* fileName, platform::DWORD desiredAccess, platform::DWORD shareMode,
                                 void* securityAttributes, platform::DWORD creationDisposition,
                                 platform::DWORD flagsAndAttributes, platform::HANDLE templateFile) override {
        return Done(os_.CreateFileW(fileName, desiredAccess, shareMode, securityAttributes, creationDisposition,
                                    flagsAndAttributes, templateFile));
    }
    platform::BOOL GetCommState(platform::HANDLE f, platform::DCB* d) override { return Done(os_.GetCommState(f, d)); }
    platform::BOOL SetCommState(platform::HANDLE f, platform::DCB* d) override { return Done(os_.SetCommState(f, d)); }
    platform::BOOL GetCommTimeouts(platform::HANDLE f, platform::COMMTIMEOUTS* t) override {
        return Done(os_.GetCommTimeouts(f, t));
    }
    platform::BOOL SetCommTimeouts(platform::HANDLE f, platform::COMMTIMEOUTS* t) override {
        return Done(os_.SetCommTimeouts(f, t));
    }
    platform::BOOL GetCommMask(platform::HANDLE f, platform::DWORD* m) override { return Done(os_.GetCommMask(f, m)); }
    platform::BOOL SetCommMask(platform::HANDLE f, platform::DWORD m) override { return Done(os_.SetCommMask(f, m)); }
    platform::BOOL SetupComm(platform::HANDLE f, platform::DWORD in, platform::DWORD out) override {
        return Done(os_.SetupComm(f, in, out));
    }
    platform::BOOL EscapeCommFunction(platform::HANDLE f, platform::DWORD function) override {
        return Done(os_.EscapeCommFunction(f, function));
    }
    platform::BOOL ClearCommError(platform::HANDLE f, platform::DWORD* e, platform::COMSTAT* s) override {
        return Done(os_.ClearCommError(f, e, s));
    }
    platform::BOOL CloseHandle(platform::HANDLE object) override { return Done(os_.CloseHandle(object)); }
    platform::BOOL WriteFile(platform::HANDLE f, const void* b, platform::DWORD n, platform::DWORD* w,
                             void* o) override {
        return Done(os_.WriteFile(f, b, n, w, o));
    }
    platform::BOOL ReadFile(platform::HANDLE f, void* b, platform::DWORD n, platform::DWORD* r, void* o) override {
        return Done(os_.ReadFile(f, b, n, r, o));
    }
    platform::BOOL WaitCommEvent(platform::HANDLE f, platform::DWORD* m, void* o) override {
        return Done(os_.WaitCommEvent(f, m, o));
    }
    platform::DWORD GetLastError() override { return os_.GetLastError(); }
    void Sleep(platform::DWORD milliseconds) override {
        os_.Sleep(milliseconds);
        Refresh();
    }
    void ConsoleWrite(std::string_view text) override { os_.ConsoleWrite(text); }
    void ConsoleFlush() override { os_.ConsoleFlush(); }
    void Pause() override { os_.Pause(); }
    void ErrorLine(std::string_view text) override { os_.ErrorLine(text); }
    platform::PortErrorReason ExplainPortError(platform::PortStep step, platform::DWORD code,
                                               const char16_t* portName) override {
        return os_.ExplainPortError(step, code, portName);
    }
    void HandleInterruptions(platform::Interruption how) override { os_.HandleInterruptions(how); }
    void HoldInterruptions() override { os_.HoldInterruptions(); }
    void ReleaseInterruptions() override { os_.ReleaseInterruptions(); }
    bool CancelRequested() override { return os_.CancelRequested(); }

private:
    // Reading the request changes no last error code.
    void Refresh() {
        if (os_.CancelRequested()) flag_ = 1;
    }
    template <class T>
    T Done(T result) {
        Refresh();
        return result;
    }

    platform::Platform& os_;
    std::uint8_t flag_ = 0;
};

}  // namespace tool
