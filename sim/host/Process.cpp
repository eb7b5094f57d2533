/*
 * Starts child processes with posix_spawn and, for those run on pipes, gathers their output and
 * exit status. Spawn turns a command into an environment, attributes and an ordered list of file
 * actions, and hands back our pipe ends, which Process then keeps. Nothing reads in the
 * background: output moves into the two strings only while a waiting or polling call runs Collect.
 * Reap alone records the exit status, and once it has, no further signal goes to the pid.
 */
#include "sim/host/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

extern char** environ;

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

// Close-on-exec keeps these ends out of other children. One that inherited a write end would hold
// the pipe open, and its reader would not see the end.
void Pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
}

// Our environment with the changes made.
std::vector<std::string> Environment(const EnvChanges& changes) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        // emplace keeps the first of two entries with the same name; an entry without '=' is
        // dropped.
        if (eq != std::string::npos) merged.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    for (const auto& [name, value] : changes) {
        if (value.empty()) {
            merged.erase(name);
        } else {
            merged[name] = value;
        }
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : merged) result.push_back(name + "=" + value);
    return result;
}

// The pointers lead into the strings' own buffers, so `strings` must stay alive and unchanged
// while they are used. The closing null marks the end of the list for the spawn call.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// posix_spawn's attributes and file actions, released on every path.
struct SpawnSetup {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Started Spawn(const Command& command) {
    if (command.argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "no command");
    std::vector<std::string> args = command.argv;
    std::vector<std::string> env = Environment(command.env);
    std::vector<char*> argp = Pointers(args);
    std::vector<char*> envp = Pointers(env);

    SpawnSetup setup;
    short flags = 0;
    if (command.signalMask) {
        posix_spawnattr_setsigmask(&setup.attributes, command.signalMask);
        flags |= POSIX_SPAWN_SETSIGMASK;
    }
    if (!command.defaultSignals.empty()) {
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int s : command.defaultSignals) sigaddset(&defaults, s);
        posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
        flags |= POSIX_SPAWN_SETSIGDEF;
    }
    if (!command.controllingTerminal.empty()) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&setup.attributes, flags);

    Started started;
    // The child's ends close when this function returns. If we kept the write ends, reading the
    // child's output would never reach its end.
    UniqueFd childIn, childOut, childErr;
    if (command.pipes) {
        int in[2], out[2], err[2];
        Pipe(in);
        childIn.Reset(in[0]);
        started.in.Reset(in[1]);
        Pipe(out);
        started.out.Reset(out[0]);
        childOut.Reset(out[1]);
        Pipe(err);
        started.err.Reset(err[0]);
        childErr.Reset(err[1]);
        posix_spawn_file_actions_adddup2(&setup.actions, childIn.Get(), 0);
        posix_spawn_file_actions_adddup2(&setup.actions, childOut.Get(), 1);
        posix_spawn_file_actions_adddup2(&setup.actions, childErr.Get(), 2);
        // File actions run in the order they were added, so this replaces the pipe just placed on
        // descriptor 0. With stdout or stderr redirected in the same way, our end of that pipe has
        // no writer left and reads as closed.
        if (command.stdinFrom >= 0) posix_spawn_file_actions_adddup2(&setup.actions, command.stdinFrom, 0);
        if (command.stdoutTo >= 0) posix_spawn_file_actions_adddup2(&setup.actions, command.stdoutTo, 1);
        if (command.stderrTo >= 0) posix_spawn_file_actions_adddup2(&setup.actions, command.stderrTo, 2);
    }
    for (int fd : command.closeInChild) posix_spawn_file_actions_addclose(&setup.actions, fd);
    // The child has left our session by now (the file actions come after
    // setsid): opened without O_NOCTTY, the terminal becomes the new session's.
    // It is opened on a descriptor number of ours that no other action uses,
    // and closed again; the session keeps its terminal.
    UniqueFd terminalSlot;
    if (!command.controllingTerminal.empty()) {
        terminalSlot.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!terminalSlot.Valid()) throw std::system_error(errno, std::generic_category(), "/dev/null");
        posix_spawn_file_actions_addopen(&setup.actions, terminalSlot.Get(), command.controllingTerminal.c_str(),
                                         O_RDWR, 0);
        posix_spawn_file_actions_addclose(&setup.actions, terminalSlot.Get());
    }
    // The error comes back as the return value and not in errno, hence `r` in the exception below.
    const int r = ::posix_spawnp(&started.pid, argp[0], &setup.actions, &setup.attributes, argp.data(), envp.data());
    if (r != 0) throw std::system_error(r, std::generic_category(), "cannot run " + command.argv[0]);
    return started;
}

// A child that exits with 3 gives 3; one ended by SIGTERM (15) gives 143.
int ExitStatus(int waitStatus) { return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus); }

Process::Process(const std::vector<std::string>& argv, const EnvChanges& env)
    : Process([&] {
          Command command;
          command.argv = argv;
          command.env = env;
          return command;
      }()) {}

Process::Process(Command command) {
    command.pipes = true;
    Started started = Spawn(command);
    pid_ = started.pid;
    in_ = std::move(started.in);
    outFd_ = std::move(started.out);
    errFd_ = std::move(started.err);
    ::fcntl(outFd_.Get(), F_SETFL, O_NONBLOCK);
    ::fcntl(errFd_.Get(), F_SETFL, O_NONBLOCK);
}

Process::~Process() {
    if (pid_ > 0 && !status_) {
        // Asked first, so a simulator removes its socket folder; forced after a while.
        ::kill(pid_, SIGTERM);
        // Up to 200 checks 10 ms apart, so about two seconds to end by itself.
        for (int i = 0; i < 200 && !Reap(false); ++i) ::usleep(10'000);
        if (!status_) {
            ::kill(pid_, SIGKILL);
            // Blocks until the killed child is collected, so that no zombie is left.
            Reap(true);
        }
    }
}

void Process::Write(const std::string& bytes) {
    if (!in_.Valid()) return;
    // Writing to a child that has closed its stdin raises SIGPIPE, which by default would end our
    // process. The setting is process-wide, so the old one is put back after the write.
    const ::sighandler_t old = ::signal(SIGPIPE, SIG_IGN);
    (void)!::write(in_.Get(), bytes.data(), bytes.size());
    ::signal(SIGPIPE, old);
}

void Process::CloseStdin() { in_.Reset(); }

void Process::CloseStdout() { outFd_.Reset(); }

void Process::CloseStderr() { errFd_.Reset(); }

// Returns 0 both when the time is up and when poll fails or is interrupted; callers just go round
// again. Each open pipe gives at most 4096 bytes a round, and the rest waits for the next one.
int Process::Collect(Ms timeout) {
    pollfd fds[2];
    nfds_t n = 0;
    if (outFd_.Valid()) fds[n++] = {outFd_.Get(), POLLIN, 0};
    if (errFd_.Valid()) fds[n++] = {errFd_.Get(), POLLIN, 0};
    if (n == 0) return -1;
    if (::poll(fds, n, static_cast<int>(timeout.count())) <= 0) return 0;
    int total = 0;
    for (nfds_t i = 0; i < n; ++i) {
        // poll reports a hang-up even though only POLLIN was asked for; the read below then
        // returns 0 and the pipe is closed.
        if (!fds[i].revents) continue;
        UniqueFd& fd = fds[i].fd == outFd_.Get() ? outFd_ : errFd_;
        std::string& sink = fds[i].fd == outFd_.Get() ? out_ : err_;
        char buffer[4096];
        const ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
        if (got > 0) {
            sink.append(buffer, static_cast<std::size_t>(got));
            total += static_cast<int>(got);
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            // End of file or a real error. Closing takes the pipe out of later rounds, while
            // EAGAIN and EINTR leave it open for another try.
            fd.Reset();
        }
    }
    return total;
}

bool Process::WaitFor(const std::function<bool(const std::string&, const std::string&)>& done, Ms timeout) {
    const auto end = Clock::now() + timeout;
    for (;;) {
        // Tested before the clock, so output collected earlier can satisfy the condition even with
        // a zero timeout.
        if (done(out_, err_)) return true;
        const auto left = std::chrono::duration_cast<Ms>(end - Clock::now());
        if (left <= Ms{0}) return false;
        if (Collect(std::min(left, Ms{50})) < 0) {
            // Both pipes closed: nothing more can come.
            if (done(out_, err_)) return true;
            // A child can close its pipes and run on, so the loop continues until it has ended or
            // the time is up.
            if (Reap(false)) return done(out_, err_);
            ::usleep(10'000);
        }
    }
}

bool Process::WaitForStdout(const std::string& text, Ms timeout) {
    return WaitFor([&](const std::string& out, const std::string&) { return out.find(text) != std::string::npos; },
                   timeout);
}

bool Process::WaitForStderr(const std::string& text, Ms timeout) {
    return WaitFor([&](const std::string&, const std::string& err) { return err.find(text) != std::string::npos; },
                   timeout);
}

// True once the child has been collected, now or earlier. The early return matters because a pid
// can be waited for only once. Without `block`, wait4 returns 0 for a child that still runs, which
// counts as not reaped.
bool Process::Reap(bool block) {
    if (status_) return true;
    int status = 0;
    const pid_t r = ::wait4(pid_, &status, block ? 0 : WNOHANG, &usage_);
    if (r != pid_) return false;
    status_ = ExitStatus(status);
    if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
    return true;
}

bool Process::Running() {
    // Also empties the pipes a little, so a caller that polls this keeps the child from stalling
    // on a full one.
    Collect(Ms{0});
    return !Reap(false);
}

std::optional<int> Process::Wait(Ms timeout) {
    const auto end = Clock::now() + timeout;
    while (!Reap(false)) {
        // Checked after Reap, so a child that has already ended gives its status even with a zero
        // timeout.
        if (Clock::now() >= end) return std::nullopt;
        // Reading while waiting is needed: a child blocked on a full pipe would never end. With
        // both pipes closed Collect returns at once, and the sleep keeps the loop from spinning.
        if (Collect(Ms{20}) < 0) ::usleep(10'000);
    }
    // What it wrote last; a grandchild may hold the pipes open, so do not wait for their end.
    while (Collect(Ms{100}) > 0) {}
    return status_;
}

void Process::Kill(int signal) {
    // After reaping, the system may give the pid to another process, so nothing is sent then.
    if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace host
