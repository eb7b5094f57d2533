/*
 * Runs a child program over two pipes and gathers its output while the caller waits on it. The
 * constructor makes the pipes, starts the program and then a reader thread, which appends to
 * `text_` and sets `closed_` under `mutex_`, waking the waiting methods through `changed_`. The
 * destructor ends the program, closes its input, joins the reader and only then closes the
 * remaining handles.
 */
#include "ChildProcess.h"

#include "platform/windows/LeanWindows.h"

namespace windows_tests {

namespace {

void Close(Handle& handle) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    // Nulling the caller's handle makes a second close harmless, as when the destructor follows
    // CloseInput.
    handle = nullptr;
}

// A pipe whose one end the child inherits; ours stays out of the child.
bool MakePipe(Handle& childEnd, Handle& ourEnd, bool childReads) {
    // CreatePipe gives both ends the same inherit flag, so ours has to lose it below. A child
    // holding a copy of our write end would never see its input end.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!::CreatePipe(&read, &write, &inherit, 0)) return false;
    childEnd = childReads ? read : write;
    ourEnd = childReads ? write : read;
    ::SetHandleInformation(ourEnd, HANDLE_FLAG_INHERIT, 0);
    return true;
}

}  // namespace

ChildProcess::ChildProcess(const std::wstring& application, const std::wstring& commandLine, bool mergeErrors) {
    Handle childInput = nullptr;
    Handle childOutput = nullptr;
    if (!MakePipe(childInput, input_, true) || !MakePipe(childOutput, output_, false)) {
        // Read before Close, whose own calls could replace the error code.
        startError_ = ::GetLastError();
        Close(childInput);
        Close(childOutput);
        return;
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childInput;
    startup.hStdOutput = childOutput;
    startup.hStdError = mergeErrors ? childOutput : ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line, so it gets a mutable, terminated copy.
    std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
    line.push_back(L'\0');
    const BOOL ok = ::CreateProcessW(application.empty() ? nullptr : application.c_str(), line.data(), nullptr, nullptr,
                                     TRUE, 0, nullptr, nullptr, &startup, &info);
    if (!ok) startError_ = ::GetLastError();
    // Only the child holds its ends now, so our reads see the end of its output.
    Close(childInput);
    Close(childOutput);
    if (!ok) {
        Close(input_);
        Close(output_);
        return;
    }
    ::CloseHandle(info.hThread);
    process_ = info.hProcess;
    reader_ = std::thread([this] { ReadOutput(); });
}

ChildProcess::~ChildProcess() {
    if (Running()) {
        ::TerminateProcess(process_, 255);
        ::WaitForSingleObject(process_, 10'000);
    }
    // The end of its input also ends the command interpreter of a pause that
    // outlived the program; then nothing holds the output and the reader ends.
    Close(input_);
    // The reader uses `output_` without the lock, so the handle must stay open until the join.
    // After a failed start there is no thread to join.
    if (reader_.joinable()) reader_.join();
    Close(output_);
    Close(process_);
}

void ChildProcess::ReadOutput() {
    char buffer[512];
    for (;;) {
        DWORD got = 0;
        // Blocks without holding the mutex, so Output and the waits go on meanwhile. It fails once
        // the last write end is closed.
        if (!::ReadFile(output_, buffer, sizeof buffer, &got, nullptr) || got == 0) break;
        std::lock_guard lock(mutex_);
        text_.append(buffer, got);
        changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

std::string ChildProcess::Output() const {
    std::lock_guard lock(mutex_);
    return text_;
}

bool ChildProcess::WaitForOutput(const std::function<bool(const std::string&)>& done, Ms timeout) const {
    std::unique_lock lock(mutex_);
    // `done` runs under the mutex, so it must not call Output. It is asked again because `closed_`
    // also ends the wait: output "ab" then closed, with "abc" wanted, gives false before the
    // timeout.
    return changed_.wait_for(lock, timeout, [&] { return done(text_) || closed_; }) && done(text_);
}

bool ChildProcess::WaitForOutputClosed(Ms timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return closed_; });
}

void ChildProcess::Type(const std::string& keys) {
    DWORD written = 0;
    if (input_ != nullptr) ::WriteFile(input_, keys.data(), static_cast<DWORD>(keys.size()), &written, nullptr);
}

void ChildProcess::CloseInput() { Close(input_); }

bool ChildProcess::Running() const { return process_ != nullptr && ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

std::optional<unsigned long> ChildProcess::Wait(Ms timeout) {
    if (process_ == nullptr) return std::nullopt;
    if (::WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    // Asked only after the process has ended, since a running one would report STILL_ACTIVE (259)
    // as its code.
    if (!::GetExitCodeProcess(process_, &code)) return std::nullopt;
    return code;
}

std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::wstring ProgramPath(std::wstring path) {
    for (wchar_t& c : path) {
        if (c == L'/') c = L'\\';
    }
    wchar_t full[MAX_PATH * 4];
    const DWORD length = ::GetFullPathNameW(path.c_str(), MAX_PATH * 4, full, nullptr);
    // A length of 1040 or more is the size needed, not a result; then the path returns with only
    // its slashes changed.
    return length == 0 || length >= MAX_PATH * 4 ? path : std::wstring(full, length);
}

std::optional<std::wstring> Environment(const wchar_t* name) {
    // This size counts the terminator, the second call's length doesn't: "COM7" gives 5, then 4. A
    // variable set to empty gives 1, so it yields an empty string, not nothing.
    const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring value(size, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(name, value.data(), size);
    value.resize(length);
    return value;
}

}  // namespace windows_tests
