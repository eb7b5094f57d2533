// A program started with pipes for its standard input and output, as a test
// drives Vantrel.exe from a console: read what it writes while it runs, type a
// key, collect the exit code.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace windows_tests {

using Ms = std::chrono::milliseconds;

// The handle type without <windows.h>, which stays in the .cpp.
using Handle = void*;

class ChildProcess {
public:
    // commandLine is passed to CreateProcessW as it is (quote the arguments);
    // application may be empty to let the system search for the program. With
    // mergeErrors, the program's standard error goes into the same pipe as its
    // output (else it is ours).
    ChildProcess(const std::wstring& application, const std::wstring& commandLine, bool mergeErrors = false);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Ends the program if it still runs.
    ~ChildProcess();

    bool Started() const { return process_ != nullptr; }
    unsigned long StartError() const { return startError_; }

    std::string Output() const;
    // Waits until the output satisfies `done`; false when the time runs out or
    // the program has closed its output without it.
    bool WaitForOutput(const std::function<bool(const std::string&)>& done, Ms timeout) const;
    // Waits until the program and whatever it started have closed the output.
    bool WaitForOutputClosed(Ms timeout) const;

    void Type(const std::string& keys);
    void CloseInput();
    bool Running() const;
    // The exit code, or nothing when the program is still running at the end
    // of the time.
    std::optional<unsigned long> Wait(Ms timeout);

private:
    void ReadOutput();

    Handle process_ = nullptr;
    Handle input_ = nullptr;   // our end of the program's standard input
    Handle output_ = nullptr;  // our end of the program's standard output
    unsigned long startError_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string text_;
    bool closed_ = false;
    std::thread reader_;
};

// "text" quoted for a command line; our arguments have no quotes of their own.
std::wstring Quoted(const std::wstring& text);
std::wstring Widen(const std::string& text);
// A program's path as the build gives it (under Wine a Unix path, which names
// the same file from the current drive), full and with backslashes.
std::wstring ProgramPath(std::wstring path);

// An environment variable, or nothing.
std::optional<std::wstring> Environment(const wchar_t* name);

}  // namespace windows_tests
