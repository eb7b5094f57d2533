// vantrel-bench-client: the D9 path and the whole D9 read plan in plain POSIX
// calls, the yardstick for the tool's CPU time and for how soon it turns the
// line. One port, the D-type exchange as the tool's link makes it (RTS low and
// its turnaround pause before every request, the frame, its echo, RTS high,
// the reply), the same pauses, and the same recovery, so that it runs on a
// simulator as strict as the tool's: an exchange that fails is made again
// after a pause, as the link makes it again, and a read that still fails, or
// whose reply names another request, is made again once the line has gone
// quiet, as the tool reads (bench/PlainClient.h). Nothing else: no layers, no
// checks beyond the length, the checksum and the reply's header. A system call
// that fails, or a read that never comes right, ends it.
//
//   vantrel-bench-client reset PORT                  detection, then the three resets
//   vantrel-bench-client backup PORT FILE [BYTES]    detection, then the memory (or its
//                                                    first BYTES, 40 or more) into FILE
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/PlainClient.h"

namespace plain_client {
namespace {

constexpr long long kByteNs = 1'041'667;  // 10 bits at 9600 baud
constexpr std::uint32_t kMemorySize = 0x7FFF;

int port = -1;
const char* failure = nullptr;  // what went wrong last
bool broken = false;            // a system call failed: no attempt mends that

std::uint8_t Sum(const std::uint8_t* bytes, int count) {
    std::uint8_t sum = 0;
    for (int i = 0; i < count; ++i) sum ^= bytes[i];
    return sum;
}

long long NowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void SleepNs(long long ns) {
    timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    while (::nanosleep(&t, &t) != 0) {}
}

void Pause(long ms) { SleepNs(ms * 1'000'000LL); }

bool Broken(const char* what) {
    failure = what;
    broken = true;
    return false;
}

bool Rts(bool on) {
    int bits = TIOCM_RTS;
    return ::ioctl(port, on ? TIOCMBIS : TIOCMBIC, &bits) == 0 || Broken("RTS");
}

// count bytes within timeoutMs of the call, as the tool's port layer reads.
// Once the first bytes are in, the rest cannot come faster than the line
// carries them, so it sleeps that long, once, rather than waking for every
// byte; a byte still missing then is late, and the read ends as the last one
// arrives.
bool ReadAll(std::uint8_t* into, int count, long timeoutMs) {
    const long long deadline = NowNs() + timeoutMs * 1'000'000LL;
    bool slept = false;
    for (int got = 0; got < count;) {
        const long long left = deadline - NowNs();
        if (left <= 0) return false;
        pollfd p{port, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>((left + 999'999) / 1'000'000));
        if (ready < 0 && errno != EINTR) return Broken("poll");
        if (ready <= 0) continue;
        const ssize_t n = ::read(port, into + got, static_cast<std::size_t>(count - got));
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return Broken("read");  // a line that hung up reads as its end
        got += static_cast<int>(n);
        if (got < count && !slept) {
            SleepNs(std::min(static_cast<long long>(count - got) * kByteNs, std::max(0LL, deadline - NowNs())));
            slept = true;
        }
    }
    return true;
}

// One exchange as the link makes it: RTS low and the interface's turnaround,
// the frame, its echo, then, when a reply is wanted, RTS high and replyLength
// bytes (its checksum included) into reply.
bool ExchangeOnce(const std::uint8_t* frame, int frameLength, std::uint8_t* reply, int replyLength) {
    if (!Rts(false)) return false;
    Pause(kTransmitPauseMs);
    const ssize_t written = ::write(port, frame, static_cast<std::size_t>(frameLength));
    if (written < 0) return Broken("write");
    std::uint8_t echo[256];
    if (written != frameLength || !ReadAll(echo, frameLength, kReadTimeoutMs)) {
        failure = "the request";
        return false;
    }
    if (replyLength == 0) return true;
    if (!Rts(true)) return false;
    if (!ReadAll(reply, replyLength, kReadTimeoutMs) || Sum(reply, replyLength - 1) != reply[replyLength - 1]) {
        failure = "the reply";
        return false;
    }
    return true;
}

// The request (length bytes, its checksum added) exchanged, and made again
// after a pause while it fails.
bool Exchange(std::uint8_t* request, int length, std::uint8_t* reply, int replyLength) {
    request[length] = Sum(request, length);
    for (int attempt = 1;; ++attempt) {
        if (ExchangeOnce(request, length + 1, reply, replyLength)) return true;
        if (broken || attempt == kExchangeAttempts) return false;
        Pause(kExchangePauseMs);
    }
}

// Waits until no byte has come for kQuietMs and throws away what came: a late
// reply, a stray or repeated byte would shift every reply after it.
bool LetGoQuiet() {
    for (int round = 0; round < kQuietRounds; ++round) {
        Pause(kQuietMs);
        int queued = 0;
        if (::ioctl(port, FIONREAD, &queued) != 0) return Broken("FIONREAD");
        if (queued == 0) return true;
        std::uint8_t scratch[256];
        while (queued > 0) {
            const ssize_t n = ::read(port, scratch, std::min(static_cast<std::size_t>(queued), sizeof scratch));
            if (n <= 0) break;
            queued -= static_cast<int>(n);
        }
    }
    failure = "the line, which did not go quiet,";
    return false;
}

// A memory read after its pause, whose reply must repeat the request's first
// six bytes; made again, once the line has gone quiet, while it fails.
bool Read(std::uint32_t address, std::uint32_t count, std::uint8_t* into) {
    std::uint8_t request[7] = {0x05,
                               0x00,
                               0x03,
                               static_cast<std::uint8_t>(address >> 8),
                               static_cast<std::uint8_t>(address),
                               static_cast<std::uint8_t>(count)};
    std::uint8_t reply[256];
    for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
        if (attempt > 1 && !LetGoQuiet()) return false;
        Pause(kReadPauseMs);
        if (Exchange(request, 6, reply, static_cast<int>(count) + 7)) {
            if (std::memcmp(reply, request, 6) == 0) {
                std::memcpy(into, reply + 6, count);
                return true;
            }
            failure = "the reply's header";
        }
        if (broken) return false;
    }
    return false;
}

// The identify exchange, then the identity block, each recovering as any
// other. A detection that fails is not begun again, as the tool's search
// would: the bench measures the reads.
bool Detect() {
    std::uint8_t request[4] = {0x0F, 0x00, 0x00};
    std::uint8_t reply[8];
    if (!Exchange(request, 3, reply, 8)) return false;
    Pause(kIdentifyToReadMs);
    std::uint8_t block[40];
    return Read(0x190, 40, block);
}

int Run(const std::string& mode, const char* path, const char* file, std::uint32_t size) {
    port = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios saved{};
    if (port < 0 || ::tcgetattr(port, &saved) != 0) {
        std::perror(path);
        return 1;
    }
    termios raw = saved;
    ::cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    ::cfsetispeed(&raw, B9600);
    ::cfsetospeed(&raw, B9600);
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (::tcsetattr(port, TCSANOW, &raw) != 0 || ::ioctl(port, TIOCMBIC, &lines) != 0) {
        std::perror(path);
        return 1;
    }
    lines = TIOCM_DTR;
    ::ioctl(port, TIOCMBIS, &lines);

    bool ok = Detect();
    static std::uint8_t memory[kMemorySize];
    if (ok && mode == "reset") {
        for (int i = 0; ok && i < 3; ++i) {
            std::uint8_t request[4] = {0x0B, 0x00, 0x00};
            ok = Exchange(request, 3, nullptr, 0);
        }
    } else if (ok) {
        // The tool's plan: 120-byte reads, the last two shared so that neither is
        // below 40 (87 and 40 for the whole memory).
        std::uint32_t address = 0;
        while (ok && address < size) {
            const std::uint32_t rest = size - address;
            const std::uint32_t count = rest > 160 ? 120 : rest > 120 ? rest - 40 : rest;
            ok = Read(address, count, memory + address);
            address += count;
        }
    }
    ::tcsetattr(port, TCSANOW, &saved);
    ::close(port);
    if (!ok) {
        std::fprintf(stderr, "vantrel-bench-client: %s failed\n", failure != nullptr ? failure : "detection");
        return 1;
    }
    if (mode == "backup") {
        std::FILE* out = std::fopen(file, "wb");
        if (out == nullptr || std::fwrite(memory, 1, size, out) != size || std::fclose(out) != 0) {
            std::perror(file);
            return 1;
        }
    }
    return 0;
}

}  // namespace
}  // namespace plain_client

int main(int argc, char** argv) {
    const std::string mode = argc > 2 ? argv[1] : "";
    unsigned long size = plain_client::kMemorySize;
    char* end = nullptr;
    if (mode == "backup" && argc == 5) size = std::strtoul(argv[4], &end, 10);
    if (!((mode == "reset" && argc == 3) || (mode == "backup" && argc == 4) ||
          (mode == "backup" && argc == 5 && *end == '\0' && size >= 40 && size <= plain_client::kMemorySize))) {
        std::fprintf(stderr, "usage: vantrel-bench-client reset PORT | backup PORT FILE [BYTES]\n");
        return 2;
    }
    return plain_client::Run(mode, argv[2], argc > 3 ? argv[3] : nullptr, static_cast<std::uint32_t>(size));
}
