// vantrel-bench-client: the D9 path and the whole D9 read plan in plain POSIX
// calls, the yardstick for the tool's CPU time. One port, the D-type exchange
// as the tool makes it (RTS low and its turnaround pause, the frame, its echo,
// RTS high, the reply), the same pauses, and nothing else: no layers, no
// checks beyond the length and the checksum, no retries. Any trouble ends it.
//
//   vantrel-bench-client reset PORT           detection, then the three resets
//   vantrel-bench-client backup PORT FILE     detection, then the memory into FILE
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int port = -1;
bool transmitting = false;  // RTS low: the interface's driver faces the computer
const char* failure = nullptr;

std::uint8_t Sum(const std::uint8_t* bytes, int count) {
    std::uint8_t sum = 0;
    for (int i = 0; i < count; ++i) sum ^= bytes[i];
    return sum;
}

void Pause(long ms) {
    timespec t{ms / 1000, (ms % 1000) * 1'000'000};
    while (::nanosleep(&t, &t) != 0) {}
}

void Rts(bool on) {
    int bits = TIOCM_RTS;
    if (::ioctl(port, on ? TIOCMBIS : TIOCMBIC, &bits) != 0) failure = "RTS";
}

// count bytes within timeoutMs of the call. Once the first bytes are in, the
// rest cannot come faster than the line carries them (10 bits a byte at 9600
// baud), so it sleeps that long before the next wait rather than waking for
// every byte.
bool ReadAll(std::uint8_t* into, int count, int timeoutMs) {
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    int got = 0;
    while (got < count) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000;
        if (spent >= timeoutMs) return false;
        pollfd p{port, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeoutMs - spent)) < 0) return false;
        const ssize_t n = ::read(port, into + got, static_cast<std::size_t>(count - got));
        if (n < 0 && errno != EAGAIN) return false;
        if (n <= 0) continue;
        got += static_cast<int>(n);
        if (got < count) {
            const long lineNs = (count - got) * 1'041'667L;
            timespec line{lineNs / 1'000'000'000, lineNs % 1'000'000'000};
            ::nanosleep(&line, nullptr);
        }
    }
    return true;
}

// One exchange: the request with its checksum, its echo, then a reply of
// replyLength bytes (its checksum included) into reply.
bool Exchange(std::uint8_t* request, int length, std::uint8_t* reply, int replyLength) {
    request[length] = Sum(request, length);
    if (!transmitting) {
        Rts(false);
        Pause(16);
        transmitting = true;
    }
    std::uint8_t echo[256];
    const int frame = length + 1;
    if (::write(port, request, static_cast<std::size_t>(frame)) != frame || !ReadAll(echo, frame, 1100)) {
        failure = "the request";
        return false;
    }
    if (replyLength == 0) return failure == nullptr;
    Rts(true);
    transmitting = false;
    if (!ReadAll(reply, replyLength, 1100) || Sum(reply, replyLength - 1) != reply[replyLength - 1]) {
        failure = "the reply";
        return false;
    }
    return failure == nullptr;
}

bool Read(std::uint32_t address, std::uint32_t count, std::uint8_t* into) {
    Pause(500);
    std::uint8_t request[7] = {0x05,
                               0x00,
                               0x03,
                               static_cast<std::uint8_t>(address >> 8),
                               static_cast<std::uint8_t>(address),
                               static_cast<std::uint8_t>(count)};
    std::uint8_t reply[256];
    if (!Exchange(request, 6, reply, static_cast<int>(count) + 7)) return false;
    std::memcpy(into, reply + 6, count);
    return true;
}

// The identify exchange, then the identity block.
bool Detect() {
    std::uint8_t request[4] = {0x0F, 0x00, 0x00};
    std::uint8_t reply[8];
    if (!Exchange(request, 3, reply, 8)) return false;
    Pause(100);
    std::uint8_t block[40];
    return Read(0x190, 40, block);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 2 ? argv[1] : "";
    if (!((mode == "reset" && argc == 3) || (mode == "backup" && argc == 4))) {
        std::fprintf(stderr, "usage: vantrel-bench-client reset PORT | backup PORT FILE\n");
        return 2;
    }
    port = ::open(argv[2], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios saved{};
    if (port < 0 || ::tcgetattr(port, &saved) != 0) {
        std::perror(argv[2]);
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
        std::perror(argv[2]);
        return 1;
    }
    lines = TIOCM_DTR;
    ::ioctl(port, TIOCMBIS, &lines);

    bool ok = Detect();
    static std::uint8_t memory[0x7FFF];
    if (ok && mode == "reset") {
        for (int i = 0; ok && i < 3; ++i) {
            std::uint8_t request[4] = {0x0B, 0x00, 0x00};
            ok = Exchange(request, 3, nullptr, 0);
        }
    } else if (ok) {
        // The tool's plan: 120-byte reads, the last two 87 and 40.
        std::uint32_t address = 0;
        while (ok && address < sizeof memory) {
            const std::uint32_t rest = sizeof memory - address;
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
        std::FILE* out = std::fopen(argv[3], "wb");
        if (out == nullptr || std::fwrite(memory, 1, sizeof memory, out) != sizeof memory || std::fclose(out) != 0) {
            std::perror(argv[3]);
            return 1;
        }
    }
    return 0;
}
