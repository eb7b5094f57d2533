#include "sim/live/EventLoop.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "platform/posix/PortErrors.h"
#include "sim/host/Process.h"

namespace live {
namespace {

using sim::Time;

// How long a message waits for the bytes the host wrote before it.
constexpr auto kCatchUpLimit = std::chrono::seconds(2);

struct Client {
    UniqueFd fd;
    std::vector<std::uint8_t> pending;  // a partly received message
    bool reported = false;              // has set the lines of our port
    sim::LineState last{};
};

struct DrainWait {
    int fd;
    Time until;
};

class EventLoop {
public:
    explicit EventLoop(LoopParts parts)
        : pty_(std::move(parts.pty)),
          listener_(std::move(parts.listener)),
          written_(parts.written),
          signals_(std::move(parts.signals)),
          log_(parts.log),
          model_(parts.model),
          computer_(parts.computer),
          start_(parts.start),
          countsPath_(std::move(parts.countsPath)) {
        model_.OnUnplug([this](Time) { unplugged_ = true; });
        if (!countsPath_.empty()) WriteCounts();  // none yet: what the tool finds at opening
        // Every close of the port by anyone, a process's end included: a
        // holder may have left its exclusive mode behind (PortClosed).
        closes_.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (closes_.Valid() && ::inotify_add_watch(closes_.Get(), pty_.path.c_str(), IN_CLOSE) < 0) closes_.Reset();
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
            const bool withMaster = pty_.master.Valid();
            if (withMaster) {
                fds.push_back({pty_.master.Get(), static_cast<short>(POLLIN | (toMaster_.empty() ? 0 : POLLOUT)), 0});
            }
            const std::size_t closesAt = fds.size();
            if (closes_.Valid()) fds.push_back({closes_.Get(), POLLIN, 0});
            for (const auto& c : clients_) fds.push_back({c.fd.Get(), POLLIN, 0});  // to wake for reports

            timespec timeout{};
            const timespec* timeoutPtr = nullptr;
            if (auto next = NextWake()) {
                const Time wait = std::max(Time{0}, *next - Now());
                timeout.tv_sec = static_cast<time_t>(wait.count() / 1'000'000);
                timeout.tv_nsec = static_cast<long>(wait.count() % 1'000'000) * 1000;
                timeoutPtr = &timeout;
            }
            if (ppoll(fds.data(), fds.size(), timeoutPtr, nullptr) < 0 && errno != EINTR) {
                std::fprintf(stderr, "vantrel-sim: poll: %s\n", std::strerror(errno));
                return 2;
            }

            // Bytes first: whatever the host wrote before it changed a line or
            // asked for a drain was written before that report was sent (and
            // what the pty has not handed over yet, Handle waits for).
            if (withMaster && pty_.master.Valid() && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) ReadMaster();
            if (withMaster && pty_.master.Valid() && (fds[2].revents & POLLOUT)) WriteMaster();
            // Every client, whatever woke the loop (a byte due, a signal): a
            // report already there turns the lines at its moment, before what
            // is due by now is delivered and judged by them.
            ServeClients();
            if (closes_.Valid() && (fds[closesAt].revents & POLLIN)) PortClosed();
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
        if (!countsPath_.empty()) earliest(nextBreak_);
        return next;
    }

    // Delivers every host byte and model event due by `now`, in time order,
    // and writes what the model sent toward the host.
    void Pump(Time now) {
        std::vector<sim::TimedByte> out;
        std::optional<Time> sent;
        while (!toPeer_.empty() && toPeer_.front().at <= now) {
            const sim::TimedByte b = toPeer_.front();
            toPeer_.pop_front();
            model_.AdvanceTo(b.at, out);
            model_.ByteFromHost(b.at, b.value);
            if (toPeer_.empty()) sent = b.at;
        }
        model_.AdvanceTo(now, out);
        // What is due goes to the host now, however late this loop woke: a host
        // that waited for it is not to be blamed for the wait.
        if (!out.empty()) model_.HostHeldUp(out.back().at, Now());
        // A line held in break keeps counting breaks, bytes or not, so that
        // the tool sees an error whenever it has cleared the last one.
        if (!countsPath_.empty() && now >= nextBreak_) {
            ++breaks_;
            WriteCounts();
            nextBreak_ = now + kBreakEvery;
        }
        for (const auto& b : out) {
            if (!pty_.master.Valid()) break;
            std::uint8_t value = b.value;
            if (!countsPath_.empty()) {
                // The counts go out before the byte, so the tool never reads the
                // byte without its error.
                ++breaks_;
                WriteCounts();
                value = 0x00;
            }
            log_.Peer(b.at, value);
            toMaster_.push_back(value);
        }
        if (sent) log_.Sent(*sent);
        // What the port's transmit queue holds is what has not left the wire.
        if (written_) {
            __atomic_store_n(&written_->sent, fromMaster_ - static_cast<std::uint32_t>(toPeer_.size()),
                             __ATOMIC_RELEASE);
        }
        WriteMaster();
        if (unplugged_ && pty_.master.Valid()) Unplug(now);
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
                fromMaster_ += static_cast<std::uint32_t>(n);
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
        while (!toMaster_.empty() && pty_.master.Valid()) {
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

    void ServeClients() {
        for (auto& c : clients_) ServeClient(c);
        std::erase_if(clients_, [](const Client& c) { return !c.fd.Valid(); });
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

    // Reads the master until it has handed over `written` bytes in all: the
    // pty passes on what the host writes a little after the write returns,
    // and a message may come first. Bounded: bytes that never come (a write
    // the pty dropped) only hold the simulator up for a while.
    void CatchUp(std::uint32_t written) {
        if (!pty_.master.Valid()) return;
        ReadMaster();
        const Clock::time_point limit = Clock::now() + kCatchUpLimit;
        while (pty_.master.Valid() && vantrel_lines_behind(fromMaster_, written)) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now()).count();
            if (left <= 0) {
                std::fprintf(stderr, "vantrel-sim: warning: %u bytes the host wrote did not arrive within %d s\n",
                             static_cast<unsigned>(written - fromMaster_),
                             static_cast<int>(std::chrono::seconds(kCatchUpLimit).count()));
                return;
            }
            pollfd p{pty_.master.Get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return;
            ReadMaster();
        }
    }

    // Everything the host has written so far, by the count file.
    void CatchUpWithCount() {
        if (written_) CatchUp(__atomic_load_n(&written_->written, __ATOMIC_ACQUIRE));
    }

    void Handle(Client& client, const vantrel_lines_message& m) {
        if (m.device != pty_.device || !pty_.master.Valid()) {
            Ack(client.fd.Get());  // another pty, or ours is unplugged: nothing to tell
            return;
        }
        // What the host wrote before it sent this goes first.
        CatchUp(m.written);
        const Time now = Now();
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
        SetLines(ChangedAt(m, now), lines, nullptr);
        Ack(client.fd.Get());
    }

    // A line turns when the host's call is made. The report may be read a
    // while later (this loop woke late), and that wait is the simulator's, not
    // the host's. Never before a byte that was judged by the lines as they
    // stood, nor before the last change.
    Time ChangedAt(const vantrel_lines_message& m, Time now) const {
        const auto made =
            Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(m.madeAtNs)));
        const Time at = std::chrono::duration_cast<Time>(made - start_);
        return std::min(now, std::max({at, model_.DecidedUpTo(), linesAt_}));
    }

    // A process that set our lines is gone: its port has closed, so they drop.
    void Disconnected(Client& client) {
        std::erase_if(drains_, [&](const DrainWait& d) { return d.fd == client.fd.Get(); });
        if (client.reported && pty_.master.Valid() && (lines_.dtr || lines_.rts)) {
            CatchUpWithCount();  // what it wrote before it went
            SetLines(Now(), {}, "(closed)");
        }
        client.fd.Reset();
    }

    // Someone closed the port. A process killed while it held the port (or
    // one that never cleared it) leaves the pty's exclusive mode on, and our
    // own open slave keeps the pty, and so the mode, alive: every later open
    // would be refused as busy, held by vantrel-sim. Once no process but this
    // one has the port open, the mode is nobody's and is cleared; a holder
    // that is still there keeps its hold.
    void PortClosed() {
        alignas(inotify_event) char events[4096];
        while (::read(closes_.Get(), events, sizeof events) > 0) {}
        if (!pty_.slave.Valid()) return;
        int exclusive = 0;
        if (::ioctl(pty_.slave.Get(), TIOCGEXCL, &exclusive) != 0 || exclusive == 0) return;
        for (const platform::posix::PortHolder& holder : platform::posix::FindPortHolders(pty_.path)) {
            if (holder.pid != static_cast<long>(::getpid())) return;
        }
        if (::ioctl(pty_.slave.Get(), TIOCNXCL) == 0) log_.Event(Now(), "exclusive mode left behind, cleared");
    }

    void SetLines(Time now, sim::LineState lines, const char* note) {
        linesAt_ = now;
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
            model_.HostHeldUp(d.until, Now());
            return true;
        });
    }

    static void Ack(int fd) {
        const std::uint8_t ack = VANTREL_LINES_ACK;
        while (::send(fd, &ack, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {}
    }

    // nullopt: go on; otherwise the exit status.
    std::optional<int> HandleSignals() {
        signalfd_siginfo info{};
        while (::read(signals_.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGCHLD) {
                int status = 0;
                if (child_ > 0 && ::waitpid(child_, &status, WNOHANG) == child_) {
                    const int code = host::ExitStatus(status);
                    CatchUpWithCount();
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

    void Finish() { log_.Finish(SummaryOf(model_, computer_)); }

    // "<device> <frame> <parity> <overrun> <brk>", replaced whole: a reader
    // sees the old counts or the new ones.
    void WriteCounts() {
        const std::string temporary = countsPath_ + ".new";
        std::FILE* f = std::fopen(temporary.c_str(), "we");
        if (f == nullptr) return;
        std::fprintf(f, "%llu %d 0 0 %d\n", static_cast<unsigned long long>(pty_.device), breaks_, breaks_);
        const bool written = std::fclose(f) == 0;
        if (written && std::rename(temporary.c_str(), countsPath_.c_str()) == 0 && written_) {
            __atomic_add_fetch(&written_->errorsChanged, 1, __ATOMIC_RELEASE);  // the library reads it again
        }
    }

    host::Pty pty_;
    UniqueFd closes_;  // inotify: the port's closes
    UniqueFd listener_;
    vantrel_lines_count* written_;
    UniqueFd signals_;
    sim::WireLogWriter& log_;
    sim::DownloadInterface& model_;
    const sim::DiveComputer* computer_;
    Clock::time_point start_;
    pid_t child_ = -1;

    std::vector<Client> clients_;
    std::vector<DrainWait> drains_;
    std::deque<sim::TimedByte> toPeer_;
    Time lastToPeer_{0};
    Time linesAt_{0};               // when the lines last changed
    std::uint32_t fromMaster_ = 0;  // bytes read from the master, modulo 2^32
    std::deque<std::uint8_t> toMaster_;
    sim::LineState lines_{};
    bool unplugged_ = false;
    std::string countsPath_;
    int breaks_ = 0;  // each also a framing error
    // Well within the 16 ms that the D-type link waits between its last
    // ClearCommError and a write, so no exchange misses the flood.
    static constexpr Time kBreakEvery = std::chrono::milliseconds(4);
    Time nextBreak_{0};
};

}  // namespace

int RunEventLoop(LoopParts parts, pid_t child) { return EventLoop(std::move(parts)).Run(child); }

sim::Summary SummaryOf(const sim::DownloadInterface& model, const sim::DiveComputer* computer) {
    return {.requests = model.RequestFrames(),
            .replies = model.Replies(),
            .resets = computer ? computer->Resets() : 0,
            .lostFromHost = model.LostFromHost(),
            .lostToHost = model.LostToHost()};
}

}  // namespace live
