// Child processes: the simulator's command, and the simulator, the tool and
// the line probe as the tests and the benchmark run them.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/UniqueFd.h"

namespace host {

using platform::posix::UniqueFd;
using Ms = std::chrono::milliseconds;

// Changes to our environment for a child: a value replaces or adds the
// variable, an empty value removes it.
using EnvChanges = std::map<std::string, std::string>;

struct Command {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH unless it has a '/'
    EnvChanges env;
    bool pipes = false;                    // stdin, stdout and stderr on pipes of ours; else ours
    const sigset_t* signalMask = nullptr;  // the child's signal mask; default: ours
    std::vector<int> defaultSignals;       // set back to their default action in the child
    int stdinFrom = -1;                    // with `pipes`: the child's stdin is this descriptor instead
    int stdoutTo = -1;                     // with `pipes`: the child's stdout is this descriptor instead
    int stderrTo = -1;                     // with `pipes`: the child's stderr is this descriptor instead
    std::vector<int> closeInChild;         // closed in the child once its stdin, stdout and stderr are set
    // A terminal (its path) that becomes the child's controlling terminal, in a
    // session of its own that the child leads; empty: the child stays in ours.
    std::string controllingTerminal;
};

struct Started {
    pid_t pid = -1;
    UniqueFd in, out, err;  // with `pipes`: our ends, close-on-exec
};

// Starts the command with posix_spawn, so that the child carries nothing of
// ours into its figures. Throws std::system_error when it cannot be run (the
// error says which program).
Started Spawn(const Command& command);

// The exit status as a shell gives it: the code, or 128 + the signal.
int ExitStatus(int waitStatus);

// A child with its stdin, stdout and stderr on pipes of ours, collecting what
// it writes.
class Process {
public:
    // Starts argv[0] with our environment changed by `env`. Throws
    // std::system_error if it cannot.
    Process(const std::vector<std::string>& argv, const EnvChanges& env = {});
    // The same, with the command's other settings (`pipes` is implied).
    explicit Process(Command command);
    // A process still running is asked to end (SIGTERM, by its id), then killed,
    // and reaped.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t Pid() const { return pid_; }

    void Write(const std::string& bytes);
    void CloseStdin();
    // Stops reading its output: its next write finds a pipe without a reader.
    void CloseStdout();
    void CloseStderr();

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
    // What the process used, once it has ended.
    const rusage& Usage() const { return usage_; }

private:
    int Collect(Ms timeout);  // one poll round: bytes read, or -1 when both pipes are closed
    bool Reap(bool block);

    pid_t pid_ = -1;
    UniqueFd in_;
    UniqueFd outFd_;
    UniqueFd errFd_;
    std::string out_;
    std::string err_;
    std::optional<int> status_;
    std::optional<int> signal_;
    rusage usage_{};
};

std::string ReadFile(const std::string& path);

}  // namespace host
