// A tiny serial host for the tests: runs the steps on its command line against
// one port and prints one line per step, so a test can drive the modem-line
// library and the simulator without the tool.
//
//   line_probe open PATH bis dtr sleep 20 write 0F00000F read 4 200 close
//
// Steps: open PATH | get | bis|bic|set dtr|rts|both|none | drain | write HEX |
// read N MS | sleep MS | hupcl on|off | winsz | icount | outq | close | aside bis|bic|set
// dtr|rts|both|none (that setting in a thread of its own, on the port open now:
// its line comes when it returns, and the steps go on meanwhile), and through the
// tool's own port layer: port PATH | abort on|off | errors | portread N |
// portreadfor MS N (a read with a total time-out of MS) | portwrite HEX |
// portclose; and await PATH (waits until the file exists). Each
// prints "<step> <result> after=<ms the step took> at=<ms from the first step to
// its start>"; a result is "ok", "errno=N", "DTR=d RTS=r", hex, or the line-error
// counts "frame=F parity=P overrun=O brk=B", the transmit queue "queued=N temt=T"
// (TIOCOUTQ, then TIOCSERGETLSR's empty bit, or errno=N for either); a port-layer step gives "ok",
// "failed errno=N" or, for errors, "0x" and the CE_* word in hex.
#include <fcntl.h>
#ifdef __linux__
#include <linux/serial.h>
#endif
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Platform.h"
#include "platform/Text.h"

namespace {

using Clock = std::chrono::steady_clock;

int Bits(const std::string& which) {
    if (which == "dtr") return TIOCM_DTR;
    if (which == "rts") return TIOCM_RTS;
    if (which == "both") return TIOCM_DTR | TIOCM_RTS;
    return 0;
}

std::string Result(int r) { return r == 0 ? "ok" : "errno=" + std::to_string(errno); }

std::string PortFailure() { return "failed errno=" + std::to_string(platform::Native().GetLastError()); }

std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t k = 0; k + 1 < hex.size(); k += 2) {
        bytes.push_back(static_cast<char>(std::strtoul(hex.substr(k, 2).c_str(), nullptr, 16)));
    }
    return bytes;
}

}  // namespace

std::mutex printing;

void PrintStep(const std::string& step, const std::string& result, Clock::time_point begin, Clock::time_point started) {
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    const double at = std::chrono::duration<double, std::milli>(begin - started).count();
    const std::lock_guard<std::mutex> lock(printing);
    std::printf("%s %s after=%.3f at=%.3f\n", step.c_str(), result.c_str(), took, at);
    std::fflush(stdout);
}

unsigned long LineRequest(const std::string& op) { return op == "bis" ? TIOCMBIS : op == "bic" ? TIOCMBIC : TIOCMSET; }

int main(int argc, char** argv) {
    int fd = -1;
    std::vector<std::thread> aside;
    platform::HANDLE handle = platform::INVALID_HANDLE_VALUE;
    const auto started = Clock::now();
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        const auto begin = Clock::now();
        std::string result;
        if (step == "open") {
            fd = ::open(next().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            result = fd >= 0 ? "ok" : "errno=" + std::to_string(errno);
        } else if (step == "get") {
            int bits = 0;
            if (::ioctl(fd, TIOCMGET, &bits) == 0) {
                result = "DTR=" + std::to_string((bits & TIOCM_DTR) ? 1 : 0) +
                         " RTS=" + std::to_string((bits & TIOCM_RTS) ? 1 : 0);
            } else {
                result = Result(-1);
            }
        } else if (step == "bis" || step == "bic" || step == "set") {
            int bits = Bits(next());
            result = Result(::ioctl(fd, LineRequest(step), &bits));
        } else if (step == "aside") {
            const unsigned long request = LineRequest(next());
            const int bits = Bits(next());
            aside.emplace_back([=] {
                int value = bits;
                PrintStep(step, Result(::ioctl(fd, request, &value)), begin, started);
            });
            continue;
        } else if (step == "drain") {
            result = Result(::tcdrain(fd));
        } else if (step == "write") {
            const std::string hex = next();
            std::string bytes;
            for (std::size_t k = 0; k + 1 < hex.size(); k += 2) {
                bytes.push_back(static_cast<char>(std::strtoul(hex.substr(k, 2).c_str(), nullptr, 16)));
            }
            const ssize_t n = ::write(fd, bytes.data(), bytes.size());
            result = n >= 0 ? std::to_string(n) : Result(-1);
        } else if (step == "read") {
            const std::size_t want = std::strtoul(next().c_str(), nullptr, 10);
            const auto end = begin + std::chrono::milliseconds(std::strtol(next().c_str(), nullptr, 10));
            std::string got;
            while (got.size() < want * 2) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
                if (left.count() <= 0) break;
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
                unsigned char b;
                const ssize_t n = ::read(fd, &b, 1);
                if (n <= 0) {
                    if (n < 0 && errno == EAGAIN) continue;
                    result = "end ";
                    break;
                }
                char two[3];
                std::snprintf(two, sizeof two, "%02X", b);
                got += two;
            }
            result += got.empty() ? "-" : got;
        } else if (step == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(next().c_str(), nullptr, 10)));
            result = "ok";
        } else if (step == "hupcl") {
            const bool on = next() == "on";
            termios t{};
            int r = ::tcgetattr(fd, &t);
            t.c_cflag = on ? (t.c_cflag | HUPCL) : (t.c_cflag & ~static_cast<tcflag_t>(HUPCL));
            if (r == 0) r = ::tcsetattr(fd, TCSANOW, &t);
            result = Result(r);
        } else if (step == "winsz") {
            winsize w{};
            result = Result(::ioctl(fd, TIOCGWINSZ, &w));
        } else if (step == "icount") {
#ifdef TIOCGICOUNT
            serial_icounter_struct c{};
            if (::ioctl(fd, TIOCGICOUNT, &c) == 0) {
                result = "frame=" + std::to_string(c.frame) + " parity=" + std::to_string(c.parity) +
                         " overrun=" + std::to_string(c.overrun) + " brk=" + std::to_string(c.brk);
            } else {
                result = Result(-1);
            }
#else
            result = "errno=" + std::to_string(ENOTTY);
#endif
        } else if (step == "outq") {
            int queued = 0;
            unsigned int lsr = 0;
            if (::ioctl(fd, TIOCOUTQ, &queued) != 0) {
                result = Result(-1);
            } else {
#ifdef TIOCSERGETLSR
                const int r = ::ioctl(fd, TIOCSERGETLSR, &lsr);
                result = "queued=" + std::to_string(queued) +
                         (r == 0 ? " temt=" + std::to_string(lsr & TIOCSER_TEMT ? 1 : 0) : " " + Result(-1));
#else
                result = "queued=" + std::to_string(queued) + " errno=" + std::to_string(ENOTTY);
#endif
            }
        } else if (step == "port") {
            handle = platform::Native().CreateFileW(platform::Utf8ToUtf16(next()).c_str(),
                                                    platform::GENERIC_READ | platform::GENERIC_WRITE, 0, nullptr,
                                                    platform::OPEN_EXISTING, 0, nullptr);
            result = handle != platform::INVALID_HANDLE_VALUE ? "ok" : PortFailure();
        } else if (step == "abort") {
            platform::DCB dcb{};
            dcb.DCBlength = sizeof dcb;
            bool ok = platform::Native().GetCommState(handle, &dcb) != 0;
            if (ok) {
                dcb.BaudRate = 9600;
                dcb.ByteSize = 8;
                dcb.fBinary = 1;
                dcb.fAbortOnError = next() == "on" ? 1 : 0;
                ok = platform::Native().SetCommState(handle, &dcb) != 0;
            }
            result = ok ? "ok" : PortFailure();
        } else if (step == "errors") {
            platform::DWORD errors = 0;
            if (platform::Native().ClearCommError(handle, &errors, nullptr)) {
                char text[16];
                std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(errors));
                result = text;
            } else {
                result = PortFailure();
            }
        } else if (step == "portread" || step == "portreadfor") {
            platform::DWORD total = 200;
            if (step == "portreadfor") total = static_cast<platform::DWORD>(std::strtoul(next().c_str(), nullptr, 10));
            platform::COMMTIMEOUTS timeouts{0, 0, total, 0, 200};
            platform::Native().SetCommTimeouts(handle, &timeouts);
            std::string buffer(std::strtoul(next().c_str(), nullptr, 10), '\0');
            platform::DWORD got = 0;
            result = platform::Native().ReadFile(handle, buffer.data(), static_cast<platform::DWORD>(buffer.size()),
                                                 &got, nullptr)
                         ? std::to_string(got)
                         : PortFailure();
        } else if (step == "portwrite") {
            const std::string bytes = FromHex(next());
            platform::DWORD written = 0;
            result = platform::Native().WriteFile(handle, bytes.data(), static_cast<platform::DWORD>(bytes.size()),
                                                  &written, nullptr)
                         ? std::to_string(written)
                         : PortFailure();
        } else if (step == "portclose") {
            result = platform::Native().CloseHandle(handle) ? "ok" : PortFailure();
            handle = platform::INVALID_HANDLE_VALUE;
        } else if (step == "await") {
            const std::string path = next();
            while (::access(path.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            result = "ok";
        } else if (step == "close") {
            result = Result(::close(fd));
            fd = -1;
        } else {
            std::fprintf(stderr, "line_probe: unknown step %s\n", step.c_str());
            return 2;
        }
        PrintStep(step, result, begin, started);
    }
    for (auto& thread : aside) thread.join();
    return 0;
}
