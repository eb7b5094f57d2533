#include "Live.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

namespace e2e {

void ExpectEveryRequestLeftBeforeTheLineTurned(const std::vector<WireEvent>& log) {
    std::size_t request = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].kind != WireEvent::Kind::Host) continue;
        const WireEvent* sentWith = nullptr;
        for (std::size_t k = i; k-- > 0;) {
            if (log[k].kind == WireEvent::Kind::Lines) {
                sentWith = &log[k];
                break;
            }
        }
        const WireEvent* sent = nullptr;
        for (std::size_t k = i + 1; k < log.size() && !sent; ++k) {
            if (log[k].kind == WireEvent::Kind::Sent) sent = &log[k];
        }
        // Up to the next bytes the host wrote (the rest of this request, if it
        // came in two reads, is checked with those).
        const WireEvent* turned = nullptr;
        for (std::size_t k = i + 1; k < log.size() && !turned && log[k].kind != WireEvent::Kind::Host; ++k) {
            if (log[k].kind == WireEvent::Kind::Lines && sentWith && log[k].rts != sentWith->rts) turned = &log[k];
        }
        EXPECT_NE(sent, nullptr) << "request " << request << " never left: " << log[i].text;
        if (sent && turned) {
            EXPECT_GE(turned->ms, sent->ms) << "request " << request << " (" << log[i].text << ") still on the wire at "
                                            << turned->text << "; it left at " << sent->ms;
        }
        ++request;
    }
}

termios SettingsOf(const std::string& port) {
    termios t{};
    const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0) << port;
    if (fd >= 0) {
        EXPECT_EQ(::tcgetattr(fd, &t), 0);
        ::close(fd);
    }
    return t;
}

bool SameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b) &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

Terminal::Terminal() {
    std::string error;
    auto pty = host::OpenPty(host::Blocking::Yes, error);
    EXPECT_TRUE(pty) << error;
    if (pty) pty_ = std::move(*pty);
}

termios Terminal::Settings() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(pty_.slave.Get(), &t), 0);
    return t;
}

void Terminal::Type(const std::string& keys) const {
    EXPECT_EQ(::write(pty_.master.Get(), keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

std::string Terminal::Unread() const {
    termios raw = Settings();
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    EXPECT_EQ(::tcsetattr(pty_.slave.Get(), TCSANOW, &raw), 0);
    std::string left;
    char buffer[64];
    ssize_t got;
    while ((got = ::read(pty_.slave.Get(), buffer, sizeof buffer)) > 0) left.append(buffer, static_cast<std::size_t>(got));
    return left;
}

bool Terminal::SwitchedToOneKey() const {
    for (int i = 0; i < 500; ++i) {
        if ((Settings().c_lflag & ICANON) == 0) return true;
        std::this_thread::sleep_for(Ms{10});
    }
    return false;
}

}  // namespace e2e
