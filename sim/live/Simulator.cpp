#include "sim/live/Simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>

#include "sim/live/Fd.h"
#include "sim/live/LineProtocol.h"

namespace live {
namespace {

using sim::Time;
using Clock = std::chrono::steady_clock;

const char* Errno() { return std::strerror(errno); }

// ---- options -----------------------------------------------------------------

bool ParseCount(const std::string& text, int& value) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc{} && ptr == end && value >= 0;
}

}  // namespace

const char* const kUsage =
    "usage: vantrel-sim [--computer D9|D6|Cobra2|Vyper2|none] [--interface d|c2v2]\n"
    "                   [--silent-identifications N] [--bad-checksum] [--partial-reply K]\n"
    "                   [--unplug-after N] [--log FILE] [--link PATH] [-- command args...]\n"
    "\n"
    "Plays a download interface with a dive computer behind it on a pseudo-terminal.\n"
    "Prints \"port: /dev/pts/N\" on stderr; logs DTR/RTS and the bytes on the wire with\n"
    "their times (ms) to FILE, or to stderr. With a command, runs it with the port in\n"
    "place of {port} (or appended) and the modem-line library preloaded, and exits\n"
    "with its status; otherwise runs until SIGINT or SIGTERM.\n"
    "\n"
    "  --computer M              the dive computer (default D9); none: an interface alone\n"
    "  --interface d|c2v2        the interface type (default: the computer's)\n"
    "  --silent-identifications N  the first N identify requests get no answer\n"
    "  --bad-checksum            every reply has a wrong checksum\n"
    "  --partial-reply K         every reply is cut after K bytes\n"
    "  --unplug-after N          the interface is pulled out at the Nth request frame\n"
    "  --log FILE                the wire log (default: stderr)\n"
    "  --link PATH               a symlink to the port, e.g. a Wine prefix's dosdevices/com7\n";

std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& error, bool& help) {
    Options options;
    help = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            options.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            if (options.command.empty()) {
                error = "no command after --";
                return std::nullopt;
            }
            break;
        }
        if (arg == "--help" || arg == "-h") {
            help = true;
            return options;
        }
        if (arg == "--bad-checksum") {
            options.faults.badChecksumReplies = sim::Faults::kEvery;
            continue;
        }
        const bool takesValue = arg == "--computer" || arg == "--interface" || arg == "--silent-identifications" ||
                                arg == "--partial-reply" || arg == "--unplug-after" || arg == "--log" ||
                                arg == "--link";
        if (!takesValue) {
            error = "unknown option " + arg;
            return std::nullopt;
        }
        if (i + 1 >= args.size()) {
            error = arg + " needs a value";
            return std::nullopt;
        }
        const std::string& value = args[++i];
        int count = 0;
        if (arg == "--computer") {
            auto computer = sim::ParseComputer(value);
            if (!computer) {
                error = "unknown computer " + value + " (D9, D6, Cobra2, Vyper2 or none)";
                return std::nullopt;
            }
            options.computer = *computer;
        } else if (arg == "--interface") {
            if (value == "d" || value == "D") {
                options.interface = sim::InterfaceType::D;
            } else if (value == "c2v2" || value == "C2V2") {
                options.interface = sim::InterfaceType::C2V2;
            } else {
                error = "unknown interface " + value + " (d or c2v2)";
                return std::nullopt;
            }
        } else if (arg == "--log") {
            options.logPath = value;
        } else if (arg == "--link") {
            options.linkPath = value;
        } else if (!ParseCount(value, count)) {
            error = arg + " needs a count, not " + value;
            return std::nullopt;
        } else if (arg == "--silent-identifications") {
            options.faults.silentIdentifications = count;
        } else if (arg == "--partial-reply") {
            options.faults.partialReplies = sim::Faults::kEvery;
            options.faults.partialReplyLength = static_cast<std::size_t>(count);
        } else {
            options.faults.unplugAfterRequests = count;
        }
    }
    return options;
}

std::vector<std::string> SubstitutePort(const std::vector<std::string>& command, const std::string& port) {
    static constexpr std::string_view kPlaceholder = "{port}";
    std::vector<std::string> result;
    bool substituted = false;
    for (std::string arg : command) {
        for (std::size_t at = arg.find(kPlaceholder); at != std::string::npos;
             at = arg.find(kPlaceholder, at + port.size())) {
            arg.replace(at, kPlaceholder.size(), port);
            substituted = true;
        }
        result.push_back(std::move(arg));
    }
    if (!substituted) result.push_back(port);
    return result;
}

namespace {

// ---- the pty -------------------------------------------------------------------

struct Pty {
    Fd master;
    // Held open so that the master never sees a hang-up between the tool's
    // runs and the slave keeps its settings; never read.
    Fd slave;
    std::string path;
    std::uint64_t device = 0;
};

bool SetFlags(int fd) {
    const int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

std::optional<Pty> OpenPty() {
    Pty pty;
    pty.master.Reset(posix_openpt(O_RDWR | O_NOCTTY));
    if (!pty.master || !SetFlags(pty.master.Get()) || grantpt(pty.master.Get()) != 0 ||
        unlockpt(pty.master.Get()) != 0) {
        std::fprintf(stderr, "vantrel-sim: cannot open a pseudo-terminal: %s\n", Errno());
        return std::nullopt;
    }
    char name[128];
    if (ptsname_r(pty.master.Get(), name, sizeof name) != 0) {
        std::fprintf(stderr, "vantrel-sim: ptsname: %s\n", Errno());
        return std::nullopt;
    }
    pty.path = name;
    pty.slave.Reset(::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!pty.slave || fstat(pty.slave.Get(), &st) != 0) {
        std::fprintf(stderr, "vantrel-sim: cannot open %s: %s\n", name, Errno());
        return std::nullopt;
    }
    pty.device = static_cast<std::uint64_t>(st.st_rdev);

    // A port as found after boot: 9600 8N1, receiver on, no modem control, and
    // nothing that would echo or translate bytes before the tool takes over.
    termios t{};
    if (tcgetattr(pty.slave.Get(), &t) != 0) {
        std::fprintf(stderr, "vantrel-sim: tcgetattr %s: %s\n", name, Errno());
        return std::nullopt;
    }
    cfmakeraw(&t);
    t.c_cflag |= CREAD | CLOCAL | HUPCL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    if (tcsetattr(pty.slave.Get(), TCSANOW, &t) != 0) {
        std::fprintf(stderr, "vantrel-sim: tcsetattr %s: %s\n", name, Errno());
        return std::nullopt;
    }
    return pty;
}

// ---- files we make and remove --------------------------------------------------

class SocketDir {
public:
    SocketDir() = default;
    SocketDir(const SocketDir&) = delete;
    SocketDir& operator=(const SocketDir&) = delete;
    ~SocketDir() {
        if (!socket_.empty()) ::unlink(socket_.c_str());
        if (!dir_.empty()) ::rmdir(dir_.c_str());
    }
    bool Make() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantrel-sim.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) return false;
        dir_ = pattern;
        socket_ = dir_ + "/lines";
        return true;
    }
    const std::string& Socket() const { return socket_; }

private:
    std::string dir_;
    std::string socket_;
};

class Symlink {
public:
    Symlink() = default;
    Symlink(const Symlink&) = delete;
    Symlink& operator=(const Symlink&) = delete;
    ~Symlink() {
        if (path_.empty()) return;
        // Only our own link: someone may have put something else there since.
        char target[512];
        const ssize_t n = ::readlink(path_.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == target_) ::unlink(path_.c_str());
    }
    bool Make(const std::string& path, const std::string& target) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                errno = EEXIST;
                return false;
            }
            ::unlink(path.c_str());  // a stale link, e.g. Wine's own or a previous run's
        }
        if (::symlink(target.c_str(), path.c_str()) != 0) return false;
        path_ = path;
        target_ = target;
        return true;
    }

private:
    std::string path_;
    std::string target_;
};

// ---- the wire log -----------------------------------------------------------------

class WireLog {
public:
    explicit WireLog(std::FILE* out) : out_(out) {}
    WireLog(const WireLog&) = delete;
    WireLog& operator=(const WireLog&) = delete;
    ~WireLog() {
        FlushPeer();
        if (out_ != stderr) std::fclose(out_);
    }

    void Comment(const std::string& text) {
        FlushPeer();
        std::fprintf(out_, "# %s\n", text.c_str());
        std::fflush(out_);
    }
    void Lines(Time at, sim::LineState lines, const char* note = nullptr) {
        FlushPeer();
        std::fprintf(out_, "%10.3f lines DTR=%d RTS=%d%s%s\n", Ms(at), lines.dtr ? 1 : 0, lines.rts ? 1 : 0,
                     note ? " " : "", note ? note : "");
        std::fflush(out_);
    }
    // Bytes the host wrote, at the time they were taken from the master.
    void Host(Time at, const std::uint8_t* bytes, std::size_t count) {
        FlushPeer();
        std::fprintf(out_, "%10.3f host ", Ms(at));
        for (std::size_t i = 0; i < count; ++i) std::fprintf(out_, " %02X", bytes[i]);
        std::fputc('\n', out_);
        std::fflush(out_);
    }
    // One byte toward the host, at its arrival. Bytes back to back make one frame.
    void Peer(Time at, std::uint8_t value) {
        if (!peer_.empty() && at - peerLast_ > sim::kByteTime9600 * 3 / 2) FlushPeer();
        if (peer_.empty()) peerFirst_ = at;
        peer_.push_back(value);
        peerLast_ = at;
    }
    void Event(Time at, const std::string& text) {
        FlushPeer();
        std::fprintf(out_, "%10.3f %s\n", Ms(at), text.c_str());
        std::fflush(out_);
    }
    void FlushPeer() {
        if (peer_.empty()) return;
        std::fprintf(out_, "%10.3f peer ", Ms(peerFirst_));
        for (std::uint8_t b : peer_) std::fprintf(out_, " %02X", b);
        std::fputc('\n', out_);
        std::fflush(out_);
        peer_.clear();
    }

private:
    static double Ms(Time t) { return static_cast<double>(t.count()) / 1000.0; }
    std::FILE* out_;
    std::vector<std::uint8_t> peer_;
    Time peerFirst_{0};
    Time peerLast_{0};
};

// ---- the run -------------------------------------------------------------------------

struct Client {
    Fd fd;
    std::vector<std::uint8_t> pending;  // a partly received message
    bool reported = false;              // has set the lines of our port
    sim::LineState last{};
};

struct DrainWait {
    int fd;
    Time until;
};

class Runner {
public:
    Runner(Pty pty, Fd listener, Fd signals, WireLog& log, sim::DownloadInterface& model,
           const sim::DiveComputer* computer, Clock::time_point start)
        : pty_(std::move(pty)), listener_(std::move(listener)), signals_(std::move(signals)), log_(log),
          model_(model), computer_(computer), start_(start) {
        model_.OnUnplug([this](Time) { unplugged_ = true; });
    }

    // Runs until the child exits (its status) or a stop signal without a child (0).
    int Run(pid_t child) {
        child_ = child;
        for (;;) {
            const Time now = Now();
            Pump(now);
            AckDrains(now);

            std::vector<pollfd> fds;
            fds.push_back({signals_.Get(), POLLIN, 0});
            fds.push_back({listener_.Get(), POLLIN, 0});
            const bool withMaster = static_cast<bool>(pty_.master);
            if (withMaster) {
                fds.push_back({pty_.master.Get(), static_cast<short>(POLLIN | (toMaster_.empty() ? 0 : POLLOUT)), 0});
            }
            const std::size_t firstClient = fds.size();
            for (const auto& c : clients_) fds.push_back({c.fd.Get(), POLLIN, 0});

            timespec timeout{};
            const timespec* timeoutPtr = nullptr;
            if (auto next = NextWake()) {
                const Time wait = std::max(Time{0}, *next - Now());
                timeout.tv_sec = static_cast<time_t>(wait.count() / 1'000'000);
                timeout.tv_nsec = static_cast<long>(wait.count() % 1'000'000) * 1000;
                timeoutPtr = &timeout;
            }
            if (ppoll(fds.data(), fds.size(), timeoutPtr, nullptr) < 0 && errno != EINTR) {
                std::fprintf(stderr, "vantrel-sim: poll: %s\n", Errno());
                return 2;
            }

            // Bytes first: whatever the host wrote before it changed a line or
            // asked for a drain was written before that report was sent.
            if (withMaster && pty_.master && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) ReadMaster();
            if (withMaster && pty_.master && (fds[2].revents & POLLOUT)) WriteMaster();
            for (std::size_t i = firstClient; i < fds.size(); ++i) {
                if (fds[i].revents) ServeClient(clients_[i - firstClient]);
            }
            std::erase_if(clients_, [](const Client& c) { return !c.fd; });
            if (fds[1].revents & POLLIN) Accept();
            if (fds[0].revents & POLLIN) {
                if (auto status = HandleSignals()) {
                    Finish();
                    return *status;
                }
            }
        }
    }

private:
    Time Now() const { return std::chrono::duration_cast<Time>(Clock::now() - start_); }

    std::optional<Time> NextWake() const {
        std::optional<Time> next = model_.NextEvent();
        auto earliest = [&](Time t) { next = next ? std::min(*next, t) : t; };
        if (!toPeer_.empty()) earliest(toPeer_.front().at);
        for (const auto& d : drains_) earliest(d.until);
        return next;
    }

    // Delivers every host byte and model event due by `now`, in time order,
    // and writes what the model sent toward the host.
    void Pump(Time now) {
        std::vector<sim::TimedByte> out;
        while (!toPeer_.empty() && toPeer_.front().at <= now) {
            const sim::TimedByte b = toPeer_.front();
            toPeer_.pop_front();
            model_.AdvanceTo(b.at, out);
            model_.ByteFromHost(b.at, b.value);
        }
        model_.AdvanceTo(now, out);
        for (const auto& b : out) {
            if (!pty_.master) break;
            log_.Peer(b.at, b.value);
            toMaster_.push_back(b.value);
        }
        WriteMaster();
        if (unplugged_ && pty_.master) Unplug(now);
    }

    void Unplug(Time now) {
        log_.Event(now, "unplug");
        // Closing the master hangs the tool's end up, as a pulled cable would.
        pty_.master.Reset();
        pty_.slave.Reset();
        toPeer_.clear();
        toMaster_.clear();
    }

    void ReadMaster() {
        std::uint8_t buffer[4096];
        for (;;) {
            const ssize_t n = ::read(pty_.master.Get(), buffer, sizeof buffer);
            if (n > 0) {
                const Time now = Now();
                log_.Host(now, buffer, static_cast<std::size_t>(n));
                // At 9600 baud: byte i of this burst arrives at max(now, last) + (i + 1) byte times.
                Time at = std::max(now, lastToPeer_);
                for (ssize_t i = 0; i < n; ++i) {
                    at += sim::kByteTime9600;
                    toPeer_.push_back({at, buffer[i]});
                }
                lastToPeer_ = at;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            // EIO: nobody holds the slave any more; cannot happen while we do.
            return;
        }
    }

    void WriteMaster() {
        while (!toMaster_.empty() && pty_.master) {
            std::uint8_t chunk[256];
            const std::size_t count = std::min(toMaster_.size(), sizeof chunk);
            std::copy_n(toMaster_.begin(), count, chunk);
            const ssize_t n = ::write(pty_.master.Get(), chunk, count);
            if (n > 0) {
                toMaster_.erase(toMaster_.begin(), toMaster_.begin() + n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return;  // EAGAIN: the slave's input is full; POLLOUT will tell
        }
    }

    void Accept() {
        for (;;) {
            const int fd = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;
            Client c;
            c.fd.Reset(fd);
            clients_.push_back(std::move(c));
        }
    }

    void ServeClient(Client& client) {
        std::uint8_t buffer[256];
        for (;;) {
            const ssize_t n = ::recv(client.fd.Get(), buffer, sizeof buffer, 0);
            if (n > 0) {
                client.pending.insert(client.pending.end(), buffer, buffer + n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            Disconnected(client);
            return;
        }
        constexpr std::size_t kSize = sizeof(vantrel_lines_message);
        while (client.pending.size() >= kSize) {
            vantrel_lines_message m{};
            std::memcpy(&m, client.pending.data(), kSize);
            client.pending.erase(client.pending.begin(), client.pending.begin() + kSize);
            if (m.magic != VANTREL_LINES_MAGIC) {
                Disconnected(client);
                return;
            }
            Handle(client, m);
        }
    }

    void Handle(Client& client, const vantrel_lines_message& m) {
        const Time now = Now();
        if (m.device != pty_.device || !pty_.master) {
            Ack(client.fd.Get());  // another pty, or ours is unplugged: nothing to tell
            return;
        }
        if (m.kind == VANTREL_LINES_DRAIN) {
            if (lastToPeer_ <= now) {
                Ack(client.fd.Get());
            } else {
                drains_.push_back({client.fd.Get(), lastToPeer_});
            }
            return;
        }
        const sim::LineState lines{(m.lines & VANTREL_LINE_DTR) != 0, (m.lines & VANTREL_LINE_RTS) != 0};
        client.reported = true;
        client.last = lines;
        for (auto& other : clients_) {
            if (&other != &client) other.reported = false;
        }
        SetLines(now, lines, nullptr);
        Ack(client.fd.Get());
    }

    // A process that set our lines is gone: its port has closed, so they drop.
    void Disconnected(Client& client) {
        std::erase_if(drains_, [&](const DrainWait& d) { return d.fd == client.fd.Get(); });
        if (client.reported && pty_.master && (lines_.dtr || lines_.rts)) SetLines(Now(), {}, "(closed)");
        client.fd.Reset();
    }

    void SetLines(Time now, sim::LineState lines, const char* note) {
        Pump(now);
        log_.Lines(now, lines, note);
        if (lines != lines_) {
            lines_ = lines;
            model_.LinesChanged(now, lines);
        }
    }

    void AckDrains(Time now) {
        std::erase_if(drains_, [&](const DrainWait& d) {
            if (d.until > now) return false;
            Ack(d.fd);
            return true;
        });
    }

    static void Ack(int fd) {
        const std::uint8_t ack = VANTREL_LINES_ACK;
        while (::send(fd, &ack, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
    }

    // nullopt: go on; otherwise the exit status.
    std::optional<int> HandleSignals() {
        signalfd_siginfo info{};
        while (::read(signals_.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGCHLD) {
                int status = 0;
                if (child_ > 0 && ::waitpid(child_, &status, WNOHANG) == child_) {
                    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                    Pump(Now());
                    log_.Event(Now(), "exit " + std::to_string(code));
                    return code;
                }
                continue;
            }
            if (child_ <= 0) return 0;
            // A terminal's Ctrl-C reaches the command by itself; anything sent to
            // us alone is passed on, and we wait for the command to end.
            if (info.ssi_signo != SIGINT || info.ssi_code == SI_USER) ::kill(child_, static_cast<int>(info.ssi_signo));
        }
        return std::nullopt;
    }

    void Finish() {
        char text[160];
        std::snprintf(text, sizeof text, "summary requests=%d replies=%d resets=%d lost-from-host=%d lost-to-host=%d",
                      model_.RequestFrames(), model_.Replies(), computer_ ? computer_->Resets() : 0,
                      model_.LostFromHost(), model_.LostToHost());
        log_.Comment(text);
    }

    Pty pty_;
    Fd listener_;
    Fd signals_;
    WireLog& log_;
    sim::DownloadInterface& model_;
    const sim::DiveComputer* computer_;
    Clock::time_point start_;
    pid_t child_ = -1;

    std::vector<Client> clients_;
    std::vector<DrainWait> drains_;
    std::deque<sim::TimedByte> toPeer_;
    Time lastToPeer_{0};
    std::deque<std::uint8_t> toMaster_;
    sim::LineState lines_{};
    bool unplugged_ = false;
};

Fd Listen(const std::string& path) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!fd || path.size() >= sizeof address.sun_path) return Fd();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.Get(), 16) != 0) {
        return Fd();
    }
    return fd;
}

// The modem-line library: beside the simulator in a build tree, in its own
// folder under lib/ where the simulator is installed (the folder is given
// relative to bin/, so any prefix works).
std::string PreloadLibrary() {
    if (const char* path = std::getenv("VANTREL_MODEMLINES_LIB"); path && *path) return path;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    std::string dir(self, static_cast<std::size_t>(n));
    dir.erase(dir.rfind('/') + 1);
    const std::string beside = dir + "libvantrel_modemlines.so";
    const std::string installed = dir + VANTREL_INSTALLED_MODEMLINES_DIR "/libvantrel_modemlines.so";
    if (::access(beside.c_str(), R_OK) != 0 && ::access(installed.c_str(), R_OK) == 0) return installed;
    return beside;
}

void AppendEnv(const char* name, const std::string& value, const char* separator, bool front) {
    const char* old = std::getenv(name);
    std::string joined = value;
    if (old && *old) joined = front ? value + separator + old : std::string(old) + separator + value;
    ::setenv(name, joined.c_str(), 1);
}

// Starts the command with the port; the child gets the signal mask and
// dispositions it would have had without us.
pid_t Spawn(const std::vector<std::string>& argv, const sigset_t& oldMask) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::signal(SIGPIPE, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &oldMask, nullptr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::fprintf(stderr, "vantrel-sim: cannot run %s: %s\n", args[0], Errno());
    ::_exit(127);
}

}  // namespace

int RunSimulator(const Options& options) {
    const Clock::time_point start = Clock::now();

    std::FILE* logFile = stderr;
    if (!options.logPath.empty()) {
        logFile = std::fopen(options.logPath.c_str(), "we");
        if (!logFile) {
            std::fprintf(stderr, "vantrel-sim: cannot write %s: %s\n", options.logPath.c_str(), Errno());
            return 2;
        }
    }
    WireLog log(logFile);

    auto pty = OpenPty();
    if (!pty) return 2;
    SocketDir socketDir;
    if (!socketDir.Make()) {
        std::fprintf(stderr, "vantrel-sim: cannot make a folder for the line socket: %s\n", Errno());
        return 2;
    }
    Fd listener = Listen(socketDir.Socket());
    if (!listener) {
        std::fprintf(stderr, "vantrel-sim: cannot listen on %s: %s\n", socketDir.Socket().c_str(), Errno());
        return 2;
    }
    Symlink link;
    if (!options.linkPath.empty() && !link.Make(options.linkPath, pty->path)) {
        std::fprintf(stderr, "vantrel-sim: cannot link %s: %s\n", options.linkPath.c_str(), Errno());
        return 2;
    }

    sigset_t stopSignals, oldMask;
    sigemptyset(&stopSignals);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&stopSignals, s);
    ::sigprocmask(SIG_BLOCK, &stopSignals, &oldMask);
    ::signal(SIGPIPE, SIG_IGN);
    Fd signals(::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals) {
        std::fprintf(stderr, "vantrel-sim: signalfd: %s\n", Errno());
        return 2;
    }

    std::optional<sim::DiveComputer> computer;
    if (options.computer != sim::Computer::None) computer.emplace(options.computer);
    const sim::InterfaceType type = options.interface.value_or(sim::InterfaceFor(options.computer));
    sim::DownloadInterface model(type, computer ? &*computer : nullptr, options.faults);

    const auto startNs = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
    log.Comment("vantrel-sim " + std::string(sim::ComputerName(options.computer)) + " behind a " +
                std::string(sim::InterfaceName(type)) + " interface on " + pty->path);
    log.Comment("start " + std::to_string(startNs) + " ns steady_clock");
    log.Lines(std::chrono::duration_cast<Time>(Clock::now() - start), {}, "(idle)");

    std::fprintf(stderr, "port: %s\nlines: %s\n", pty->path.c_str(), socketDir.Socket().c_str());
    std::fflush(stderr);

    pid_t child = -1;
    if (!options.command.empty()) {
        const std::string library = PreloadLibrary();
        if (library.empty() || ::access(library.c_str(), R_OK) != 0) {
            std::fprintf(stderr, "vantrel-sim: the modem-line library %s is missing\n", library.c_str());
            return 2;
        }
        AppendEnv("LD_PRELOAD", library, ":", true);
        ::setenv(VANTREL_LINES_ENV, socketDir.Socket().c_str(), 1);
        // The tool may be built with AddressSanitizer, which otherwise insists on
        // coming first in the preload list.
        AppendEnv("ASAN_OPTIONS", "verify_asan_link_order=0", ":", false);
        child = Spawn(SubstitutePort(options.command, pty->path), oldMask);
        if (child < 0) {
            std::fprintf(stderr, "vantrel-sim: fork: %s\n", Errno());
            return 2;
        }
    }

    Runner runner(std::move(*pty), std::move(listener), std::move(signals), log, model,
                  computer ? &*computer : nullptr, start);
    return runner.Run(child);
}

}  // namespace live
