// Child processes for the end-to-end tests: the simulator, the tool and the
// line probe, with their stdin, stdout and stderr on pipes of ours.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

using Ms = std::chrono::milliseconds;

class Process {
public:
    // Starts argv[0] (a path) with our environment changed by `env` (an empty
    // value removes the variable). Throws std::runtime_error if it cannot.
    // `inChild` runs in the child just before the exec, its standard descriptors
    // already on our pipes (to close one, say); async-signal-safe calls only.
    Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
            const std::function<void()>& inChild = {});
    // A process still running is killed (by its id) and reaped.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t Pid() const { return pid_; }

    void Write(const std::string& bytes);
    void CloseStdin();
    // Stops reading its output: its next write finds a pipe without a reader.
    void CloseStdout();

    // Collects output until `done(stdout, stderr)` holds or the time is up; true if it held.
    bool WaitFor(const std::function<bool(const std::string&, const std::string&)>& done, Ms timeout);
    bool WaitForStdout(const std::string& text, Ms timeout);
    bool WaitForStderr(const std::string& text, Ms timeout);

    // Whether it still runs (collects output meanwhile).
    bool Running();
    // Waits for the end; its exit status (128 + signal when killed), or nullopt on time-out.
    std::optional<int> Wait(Ms timeout);
    void Kill(int signal);
    // The signal that ended it, once it has ended by one.
    std::optional<int> EndedBySignal() const { return signal_; }

    const std::string& Stdout() const { return out_; }
    const std::string& Stderr() const { return err_; }

private:
    int Collect(Ms timeout);  // one poll round: bytes read, or -1 when both pipes are closed
    bool Reap(bool block);

    pid_t pid_ = -1;
    int in_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
    std::optional<int> status_;
    std::optional<int> signal_;
};

// A folder of our own under the temporary folder, removed with all it holds.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string ReadFile(const std::string& path);

}  // namespace e2e
