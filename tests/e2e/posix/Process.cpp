/*
 * Runs a child process with its stdin, stdout and stderr on pipes and gathers what it prints. The
 * constructor forks and execs. After that there is no reader thread: output moves from the pipes
 * into out_ and err_ only while a caller is inside WaitFor, Running or Wait, which poll through
 * Collect. The end of the child is noticed by Reap, which stores the exit status once for all
 * later calls. The temporary folder and the file reader at the end serve the tests' files.
 */
#include "Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Close-on-exec keeps these descriptors out of other children, where a stray copy of a write end
// would hold back end-of-file. The copies dup2 makes on 0 to 2 lack the flag and survive the exec.
void Pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
}

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::function<void()>& inChild) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
        if (value.empty()) {
            merged.erase(name);
        } else {
            merged[name] = value;
        }
    }
    // Both string vectors are complete before any pointer into them is taken, as growth could move
    // the strings. All this allocation happens before the fork, leaving the child only simple
    // calls.
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : merged) envStrings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    int in[2], out[2], err[2];
    Pipe(in);
    Pipe(out);
    Pipe(err);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        if (inChild) inChild();
        ::execve(argp[0], argp.data(), envp.data());
        // Reached only if execve failed. The constructor has no word of it: the caller sees exit
        // status 127 and this text on stderr.
        const char* message = "exec failed\n";
        (void)!::write(2, message, std::strlen(message));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    outFd_ = out[0];
    errFd_ = err[0];
    ::fcntl(outFd_, F_SETFL, O_NONBLOCK);
    ::fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

Process::~Process() {
    if (pid_ > 0 && !status_) {
        // Asked first, so a simulator removes its socket folder; forced after a while.
        ::kill(pid_, SIGTERM);
        // Up to 200 rounds of 10 ms, so about two seconds for a clean end.
        for (int i = 0; i < 200 && !Reap(false); ++i) ::usleep(10'000);
        if (!status_) {
            ::kill(pid_, SIGKILL);
            Reap(true);
        }
    }
    CloseFd(in_);
    CloseFd(outFd_);
    CloseFd(errFd_);
}

// With SIGPIPE ignored during the write, a child that no longer reads its stdin cannot end the
// test process.
void Process::Write(const std::string& bytes) {
    if (in_ < 0) return;
    const ::sighandler_t old = ::signal(SIGPIPE, SIG_IGN);
    (void)!::write(in_, bytes.data(), bytes.size());
    ::signal(SIGPIPE, old);
}

void Process::CloseStdin() { CloseFd(in_); }

void Process::CloseStdout() { CloseFd(outFd_); }

// Returns 0 when the time is up, and also when a pipe only reported its end. Each call reads at
// most 4096 bytes per pipe.
int Process::Collect(Ms timeout) {
    pollfd fds[2];
    nfds_t n = 0;
    if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
    if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
    if (n == 0) return -1;
    if (::poll(fds, n, static_cast<int>(timeout.count())) <= 0) return 0;
    int total = 0;
    for (nfds_t i = 0; i < n; ++i) {
        if (!fds[i].revents) continue;
        // A reference to the member, so that CloseFd marks it -1 and later rounds leave that pipe
        // out.
        int& fd = fds[i].fd == outFd_ ? outFd_ : errFd_;
        std::string& sink = fds[i].fd == outFd_ ? out_ : err_;
        char buffer[4096];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            sink.append(buffer, static_cast<std::size_t>(got));
            total += static_cast<int>(got);
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            CloseFd(fd);
        }
    }
    return total;
}

bool Process::WaitFor(const std::function<bool(const std::string&, const std::string&)>& done, Ms timeout) {
    const auto end = Clock::now() + timeout;
    for (;;) {
        // Tested before the clock, so output already collected counts even with a zero time-out.
        if (done(out_, err_)) return true;
        const auto left = std::chrono::duration_cast<Ms>(end - Clock::now());
        if (left <= Ms{0}) return false;
        if (Collect(std::min(left, Ms{50})) < 0) {
            // Both pipes closed: nothing more can come.
            if (done(out_, err_)) return true;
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

bool Process::Reap(bool block) {
    // waitpid hands out a child's status only once, hence the stored copy.
    if (status_) return true;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r != pid_) return false;
    // SIGTERM, 15, gives 143; signal_ tells that apart from a plain exit with 143.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
    return true;
}

bool Process::Running() {
    Collect(Ms{0});
    return !Reap(false);
}

std::optional<int> Process::Wait(Ms timeout) {
    const auto end = Clock::now() + timeout;
    while (!Reap(false)) {
        if (Clock::now() >= end) return std::nullopt;
        // Reading while waiting keeps a talkative child from blocking on a full pipe.
        if (Collect(Ms{20}) < 0) ::usleep(10'000);
    }
    // What it wrote last; a grandchild may hold the pipes open, so do not wait for their end.
    while (Collect(Ms{100}) > 0) {
    }
    return status_;
}

void Process::Kill(int signal) {
    // Once reaped, the id may belong to another process, so nothing is sent.
    if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

TempDir::TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantrel-e2e.XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace e2e
