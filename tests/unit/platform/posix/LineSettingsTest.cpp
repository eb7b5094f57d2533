// Line settings: raw mode applied and read back, the exact restore of what was
// found, and the mapping between DCB and termios.
#include <sys/ioctl.h>
#include <sys/wait.h>

#include "PosixTestSupport.h"
#include "platform/posix/LineSettings.h"

namespace {

using namespace posix_test;
using platform::DCB;
using platform::DWORD;
using platform::HANDLE;
using platform::INVALID_HANDLE_VALUE;

void ExpectSameDcb(const DCB& a, const DCB& b) {
    EXPECT_TRUE(platform::posix::SameLineSettings(a, b));
    EXPECT_EQ(a.BaudRate, b.BaudRate);
    EXPECT_EQ(a.fBinary, b.fBinary);
    EXPECT_EQ(a.fDtrControl, b.fDtrControl);
    EXPECT_EQ(a.fRtsControl, b.fRtsControl);
    EXPECT_EQ(a.fDummy2, b.fDummy2);
    EXPECT_EQ(a.wReserved, b.wReserved);
    EXPECT_EQ(a.wReserved1, b.wReserved1);
}

void ExpectSameTermios(const termios& want, const termios& got) {
    EXPECT_EQ(want.c_iflag, got.c_iflag);
    EXPECT_EQ(want.c_oflag, got.c_oflag);
    EXPECT_EQ(want.c_cflag, got.c_cflag);
    EXPECT_EQ(want.c_lflag, got.c_lflag);
    for (std::size_t i = 0; i < NCCS; ++i) {
        EXPECT_EQ(want.c_cc[i], got.c_cc[i]) << "c_cc[" << i << "]";
    }
    EXPECT_EQ(cfgetispeed(&want), cfgetispeed(&got));
    EXPECT_EQ(cfgetospeed(&want), cfgetospeed(&got));
}

// The port on a pty, with its settings read and the link's made from them.
class PosixLineSettings : public PtyPortTest {
protected:
    DCB Read() {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        EXPECT_TRUE(Os().GetCommState(port_, &dcb)) << Os().GetLastError();
        return dcb;
    }
    DCB LinkSettings() {
        DCB dcb = Read();
        MakeLinkSettings(dcb, platform::DTR_CONTROL_DISABLE);
        return dcb;
    }
    // The port opened again on a terminal that another program left with
    // these settings; what the driver made of them, as found.
    termios ReopenFinding(const termios& settings) {
        EXPECT_TRUE(Os().CloseHandle(port_));
        port_ = INVALID_HANDLE_VALUE;
        terminal_.SetSlaveSettings(settings);
        OpenPort();
        return terminal_.SlaveSettings();
    }
    // Raw mode at 9600 baud, 8N1, as a program like this one leaves a port.
    static termios Raw(termios t) {
        t.c_iflag = 0;
        t.c_oflag = 0;
        t.c_lflag = 0;
        t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB)) | CS8 | CREAD | CLOCAL;
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        return t;
    }
};

TEST_F(PosixLineSettings, LinkSettingsGiveRawModeAt9600Baud8N1) {
    DCB dcb = LinkSettings();
    ASSERT_TRUE(Os().SetCommState(port_, &dcb))
        << "a pty has no modem lines, yet it can be configured: " << Os().GetLastError();
    termios t = terminal_.SlaveSettings();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON | IXOFF | INPCK | ISTRIP | BRKINT | INLCR | IGNCR | PARMRK), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST_F(PosixLineSettings, WhatWasSetReadsBackMemberForMember) {
    DCB dcb = LinkSettings();
    dcb.wReserved = 0xBEEF;
    dcb.wReserved1 = 0x1234;
    dcb.fDummy2 = 0x1ABCD;
    dcb.fTXContinueOnXoff = 1;
    dcb.ErrorChar = 'e';
    dcb.EofChar = 'f';
    dcb.EvtChar = 'v';
    ASSERT_TRUE(Os().SetCommState(port_, &dcb)) << Os().GetLastError();
    DCB back = Read();
    ExpectSameDcb(dcb, back);
    EXPECT_EQ(back.DCBlength, sizeof(DCB));
}

TEST_F(PosixLineSettings, GetAndSetOfTheFirstReadLeaveTheReservedMembersAlone) {
    DCB saved = Read();
    DCB applied = saved;
    MakeLinkSettings(applied, platform::DTR_CONTROL_ENABLE);
    ASSERT_TRUE(Os().SetCommState(port_, &applied));
    ASSERT_TRUE(Os().SetCommState(port_, &saved));
    ExpectSameDcb(saved, Read());
}

// The port as someone else left it: canonical, echoing, translating, at 1200 baud
// with two stop bits, odd control characters and the hang-up flag on. Putting
// back the first DCB read must give exactly this again, however little of it a
// DCB can describe.
TEST_F(PosixLineSettings, PuttingBackTheFirstReadRestoresTheTermiosBitForBit) {
    termios odd = terminal_.SlaveSettings();
    odd.c_iflag = ICRNL | IXON | IXANY | IMAXBEL | BRKINT;
    odd.c_oflag = OPOST | ONLCR;
    odd.c_lflag = ICANON | ECHO | ECHOE | ECHOK | ISIG | IEXTEN;
    odd.c_cflag = (odd.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS8 | CREAD | CSTOPB | HUPCL;
    odd.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
    odd.c_cc[VMIN] = 5;
    odd.c_cc[VTIME] = 3;
    odd.c_cc[VINTR] = 0x01;
    odd.c_cc[VSTART] = 0x05;
    odd.c_cc[VSTOP] = 0x06;
    ASSERT_EQ(cfsetispeed(&odd, B1200), 0);
    ASSERT_EQ(cfsetospeed(&odd, B1200), 0);
    odd = ReopenFinding(odd);

    DCB saved = Read();
    EXPECT_EQ(saved.BaudRate, 1200u);
    EXPECT_EQ(saved.StopBits, platform::TWOSTOPBITS);
    EXPECT_EQ(saved.fBinary, 0u) << "a canonical terminal is no binary line";
    EXPECT_EQ(saved.fOutX, 1u);
    EXPECT_EQ(saved.XonChar, 0x05);
    EXPECT_EQ(saved.XoffChar, 0x06);

    DCB applied = Read();
    MakeLinkSettings(applied, platform::DTR_CONTROL_ENABLE);
    ASSERT_TRUE(Os().SetCommState(port_, &applied)) << Os().GetLastError();
    termios raw = terminal_.SlaveSettings();
    EXPECT_TRUE(platform::posix::IsRawMode(raw));
    EXPECT_TRUE(raw.c_cflag & HUPCL) << "raw mode keeps the hang-up flag as found";

    ASSERT_TRUE(Os().SetCommState(port_, &saved)) << Os().GetLastError();
    ExpectSameTermios(odd, terminal_.SlaveSettings());
    ExpectSameDcb(saved, Read());
}

// A port found almost raw, echoing and waiting for five bytes: its DCB must not
// pass for the link's, or applying the link's settings would bring the echo back.
TEST_F(PosixLineSettings, AFoundModeThatADcbCannotTellFromRawIsStillReplaced) {
    termios found = terminal_.SlaveSettings();
    found.c_iflag = 0;
    found.c_oflag = 0;
    found.c_lflag = ECHO;
    found.c_cflag = (found.c_cflag & ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB)) | CS8 | CREAD | CLOCAL;
    found.c_cc[VMIN] = 5;
    found.c_cc[VSTART] = 0x11;
    found.c_cc[VSTOP] = 0x13;
    ASSERT_EQ(cfsetispeed(&found, B9600), 0);
    ASSERT_EQ(cfsetospeed(&found, B9600), 0);
    found = ReopenFinding(found);

    DCB saved = Read();
    DCB applied = saved;
    MakeLinkSettings(applied, platform::DTR_CONTROL_ENABLE);
    applied.XonLim = saved.XonLim;
    applied.XoffLim = saved.XoffLim;
    applied.fAbortOnError = saved.fAbortOnError;
    applied.fRtsControl = saved.fRtsControl;
    ASSERT_TRUE(Os().SetCommState(port_, &applied));
    termios t = terminal_.SlaveSettings();
    EXPECT_EQ(t.c_lflag & ECHO, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    ASSERT_TRUE(Os().SetCommState(port_, &saved));
    ExpectSameTermios(found, terminal_.SlaveSettings());
}

// Settings a pty takes, and what they become in termios.
struct Accepted {
    const char* label;
    void (*change)(DCB&);
    speed_t speed;
    tcflag_t controlOn;
    tcflag_t inputOn;
};
void PrintTo(const Accepted& c, std::ostream* os) { *os << c.label; }

class PosixAcceptedSettings : public PosixLineSettings, public ::testing::WithParamInterface<Accepted> {
protected:
    void ExpectApplied(DCB dcb) {
        GetParam().change(dcb);
        ASSERT_TRUE(Os().SetCommState(port_, &dcb)) << Os().GetLastError();
        termios t = terminal_.SlaveSettings();
        EXPECT_EQ(cfgetospeed(&t), GetParam().speed);
        constexpr tcflag_t kControl = CSTOPB | CRTSCTS | PARENB | PARODD;
        EXPECT_EQ(t.c_cflag & kControl, GetParam().controlOn);
        constexpr tcflag_t kInput = IXON | IXOFF | INPCK;
        EXPECT_EQ(t.c_iflag & kInput, GetParam().inputOn);
        ExpectSameDcb(dcb, Read());
    }
};

TEST_P(PosixAcceptedSettings, AreAppliedAndReadBack) { ExpectApplied(LinkSettings()); }

// A caller who changes one member of the settings the port was found with
// gets that change, not the found settings back.
TEST_P(PosixAcceptedSettings, AreAppliedOverTheFoundSettings) {
    ReopenFinding(Raw(terminal_.SlaveSettings()));
    ExpectApplied(Read());
}

INSTANTIATE_TEST_SUITE_P(
    Settings, PosixAcceptedSettings,
    ::testing::Values(Accepted{"Rate1200", [](DCB& d) { d.BaudRate = 1200; }, B1200, 0, 0},
                      Accepted{"Rate19200", [](DCB& d) { d.BaudRate = 19200; }, B19200, 0, 0},
                      Accepted{"Rate115200", [](DCB& d) { d.BaudRate = 115200; }, B115200, 0, 0},
                      Accepted{"Rate230400", [](DCB& d) { d.BaudRate = 230400; }, B230400, 0, 0},
                      Accepted{"TwoStopBits", [](DCB& d) { d.StopBits = platform::TWOSTOPBITS; }, B9600, CSTOPB, 0},
                      Accepted{"HardwareFlow",
                               [](DCB& d) {
                                   d.fOutxCtsFlow = 1;
                                   d.fRtsControl = platform::RTS_CONTROL_HANDSHAKE;
                               },
                               B9600, CRTSCTS, 0},
                      Accepted{"SoftwareFlow",
                               [](DCB& d) {
                                   d.fOutX = 1;
                                   d.fInX = 1;
                               },
                               B9600, 0, IXON | IXOFF},
                      Accepted{"ParityCheck", [](DCB& d) { d.fParity = 1; }, B9600, 0, INPCK},
                      Accepted{"RtsEnabled", [](DCB& d) { d.fRtsControl = platform::RTS_CONTROL_ENABLE; }, B9600, 0,
                               0}),
    [](const auto& info) { return std::string(info.param.label); });

// Settings that termios cannot give: refused with EINVAL, and the port is left
// as it was.
struct Refused {
    const char* label;
    void (*change)(DCB&);
};
void PrintTo(const Refused& c, std::ostream* os) { *os << c.label; }

class PosixRefusedSettings : public PosixLineSettings, public ::testing::WithParamInterface<Refused> {};

TEST_P(PosixRefusedSettings, FailWithEinvalAndChangeNothing) {
    termios before = terminal_.SlaveSettings();
    DCB dcb = LinkSettings();
    GetParam().change(dcb);
    EXPECT_FALSE(Os().SetCommState(port_, &dcb));
    EXPECT_EQ(Os().GetLastError(), static_cast<DWORD>(EINVAL));
    ExpectSameTermios(before, terminal_.SlaveSettings());
}

INSTANTIATE_TEST_SUITE_P(
    Settings, PosixRefusedSettings,
    ::testing::Values(Refused{"RateWithoutSpeed", [](DCB& d) { d.BaudRate = 12345; }},
                      Refused{"RateZero", [](DCB& d) { d.BaudRate = 0; }},
                      Refused{"NotBinary", [](DCB& d) { d.fBinary = 0; }},
                      Refused{"NineDataBits", [](DCB& d) { d.ByteSize = 9; }},
                      Refused{"FourDataBits", [](DCB& d) { d.ByteSize = 4; }},
                      Refused{"OneAndAHalfStopBits", [](DCB& d) { d.StopBits = platform::posix::ONE5STOPBITS; }},
                      Refused{"UnknownParity", [](DCB& d) { d.Parity = 7; }},
                      Refused{"DsrFlow", [](DCB& d) { d.fOutxDsrFlow = 1; }},
                      Refused{"DsrSensitivity", [](DCB& d) { d.fDsrSensitivity = 1; }},
                      Refused{"DtrHandshake", [](DCB& d) { d.fDtrControl = platform::DTR_CONTROL_HANDSHAKE; }},
                      Refused{"RtsToggle", [](DCB& d) { d.fRtsControl = platform::RTS_CONTROL_TOGGLE; }},
                      Refused{"CtsFlowWithoutRtsHandshake", [](DCB& d) { d.fOutxCtsFlow = 1; }},
                      Refused{"ErrorCharacter", [](DCB& d) { d.fErrorChar = 1; }},
                      Refused{"NullStripping", [](DCB& d) { d.fNull = 1; }},
                      Refused{"SameXonAndXoff",
                              [](DCB& d) {
                                  d.fOutX = 1;
                                  d.XoffChar = d.XonChar;
                              }}),
    [](const auto& info) { return std::string(info.param.label); });

#ifdef __linux__
// Linux ptys keep 8 data bits and no parity whatever they are told, and
// tcsetattr still reports success: only reading back shows it.
TEST_F(PosixLineSettings, PartlyAppliedSettingsFailWithEinval) {
    for (auto change : {+[](DCB& d) { d.ByteSize = 7; }, +[](DCB& d) { d.Parity = platform::EVENPARITY; }}) {
        DCB dcb = LinkSettings();
        change(dcb);
        EXPECT_FALSE(Os().SetCommState(port_, &dcb));
        EXPECT_EQ(Os().GetLastError(), static_cast<DWORD>(EINVAL));
    }
}
#endif

// Putting back the settings that were found succeeds only where the port then
// holds them: a port that hung up refuses them, and one whose settings root
// has locked (TIOCSLCKTRMIOS) takes the call and keeps what it had.
struct PutBackRefused {
    const char* label;
    void (*arrange)(Pty&);
    DWORD error;
    bool rootOnly;
};
void PrintTo(const PutBackRefused& c, std::ostream* os) { *os << c.label; }

class PosixPutBackRefused : public PosixLineSettings, public ::testing::WithParamInterface<PutBackRefused> {};

TEST_P(PosixPutBackRefused, FailsWithTheReason) {
    if (GetParam().rootOnly && ::geteuid() != 0) {
        GTEST_SKIP() << GetParam().label << ": root's alone";
    }
    DCB found = Read();
    DCB link = LinkSettings();
    ASSERT_TRUE(Os().SetCommState(port_, &link)) << Os().GetLastError();
    GetParam().arrange(terminal_);
    EXPECT_FALSE(Os().SetCommState(port_, &found));
    EXPECT_EQ(Os().GetLastError(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Ports, PosixPutBackRefused,
                         ::testing::Values(PutBackRefused{"HungUp", [](Pty& tty) { tty.master.Reset(); }, EIO, false}
#ifdef TIOCSLCKTRMIOS
                                           ,
                                           PutBackRefused{
                                               "SettingsLocked",
                                               [](Pty& tty) {
                                                   termios locked;
                                                   std::memset(&locked, 0xFF, sizeof locked);
                                                   ASSERT_EQ(::ioctl(tty.slave.Get(), TIOCSLCKTRMIOS, &locked), 0)
                                                       << std::strerror(errno);
                                               },
                                               EINVAL, true}
#endif
                                           ),
                         [](const auto& info) { return std::string(info.param.label); });

// A driver may refuse settings while it still reports the ones it holds: a
// terminal refuses them (EIO) to a process in the background of the session
// it belongs to whose group is orphaned, as a stop by SIGTTOU would be for
// good. Putting back what was found then fails with the driver's reason,
// although the port still holds it.
TEST(PosixFoundSettings, PuttingThemBackFailsWhereTheDriverRefusesThem) {
    Pty tty;
    Child child = RunInChild([&](int report) {
        ::signal(SIGTTOU, SIG_DFL);
        const HANDLE port = Open(tty.Name());
        DCB found{};
        found.DCBlength = sizeof found;
        if (port == INVALID_HANDLE_VALUE || !Os().GetCommState(port, &found)) ::_exit(90);
        // The port becomes the terminal of a session of this process's own,
        // with another group in the foreground; this one's parent is in
        // another session, so its group is orphaned.
        if (::setsid() < 0 || ::ioctl(tty.slave.Get(), TIOCSCTTY, 0) != 0) ::_exit(91);
        const pid_t foreground = ::fork();
        if (foreground == 0) {
            ::setpgid(0, 0);
            for (;;) ::pause();
        }
        const bool behind =
            foreground > 0 && ::setpgid(foreground, foreground) == 0 && ::tcsetpgrp(tty.slave.Get(), foreground) == 0;
        if (foreground > 0) {
            ::kill(foreground, SIGKILL);
            WaitForChild(foreground);
        }
        if (!behind) ::_exit(92);
        if (Os().SetCommState(port, &found)) {
            Say(report, "put back");
        } else {
            Say(report, ("failed " + std::to_string(Os().GetLastError())).c_str());
        }
    });
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
    EXPECT_EQ(child.report, "failed " + std::to_string(EIO));
}

TEST_F(PosixLineSettings, NullPointersFail) {
    EXPECT_FALSE(Os().GetCommState(port_, nullptr));
    EXPECT_EQ(Os().GetLastError(), static_cast<DWORD>(EINVAL));
    EXPECT_FALSE(Os().SetCommState(port_, nullptr));
    EXPECT_EQ(Os().GetLastError(), static_cast<DWORD>(EINVAL));
}

// The mapping itself, for what a pty cannot show: modem lines and parity.
TEST(PosixLineMapping, ControlModesFollowTheModemLinesWhenThePortHasThem) {
    termios t{};
    t.c_cflag = CS8 | CREAD | CLOCAL;
    DCB kept = platform::posix::InitialKeptSettings();
    DCB dcb = platform::posix::DcbFromTermios(t, TIOCM_DTR, kept);
    EXPECT_EQ(dcb.fDtrControl, platform::DTR_CONTROL_ENABLE);
    EXPECT_EQ(dcb.fRtsControl, platform::RTS_CONTROL_DISABLE);
    dcb = platform::posix::DcbFromTermios(t, TIOCM_RTS, kept);
    EXPECT_EQ(dcb.fDtrControl, platform::DTR_CONTROL_DISABLE);
    EXPECT_EQ(dcb.fRtsControl, platform::RTS_CONTROL_ENABLE);
    t.c_cflag |= CRTSCTS;
    dcb = platform::posix::DcbFromTermios(t, 0, kept);
    EXPECT_EQ(dcb.fRtsControl, platform::RTS_CONTROL_HANDSHAKE);
    EXPECT_EQ(dcb.fOutxCtsFlow, 1u);
    kept.fDtrControl = platform::DTR_CONTROL_DISABLE;
    dcb = platform::posix::DcbFromTermios(t, std::nullopt, kept);
    EXPECT_EQ(dcb.fDtrControl, platform::DTR_CONTROL_DISABLE) << "unknown lines keep what was applied";
}

struct ParityCase {
    platform::BYTE parity;
    tcflag_t bits;
};
void PrintTo(const ParityCase& c, std::ostream* os) { *os << "parity " << int(c.parity); }

class PosixParityMapping : public ::testing::TestWithParam<ParityCase> {};

TEST_P(PosixParityMapping, GoesBothWays) {
    termios base{};
    DCB dcb = platform::posix::InitialKeptSettings();
    MakeLinkSettings(dcb, platform::DTR_CONTROL_ENABLE);
    dcb.Parity = GetParam().parity;
    termios t{};
    ASSERT_EQ(platform::posix::RawTermiosFor(dcb, base, &t), 0);
#ifdef CMSPAR
    constexpr tcflag_t kParityBits = PARENB | PARODD | CMSPAR;
#else
    constexpr tcflag_t kParityBits = PARENB | PARODD;
#endif
    EXPECT_EQ(t.c_cflag & kParityBits, GetParam().bits);
    EXPECT_EQ(platform::posix::DcbFromTermios(t, std::nullopt, dcb).Parity, GetParam().parity);
}

INSTANTIATE_TEST_SUITE_P(Parities, PosixParityMapping,
                         ::testing::Values(ParityCase{platform::NOPARITY, 0},
                                           ParityCase{platform::ODDPARITY, PARENB | PARODD},
                                           ParityCase{platform::EVENPARITY, PARENB}
#ifdef CMSPAR
                                           ,
                                           ParityCase{platform::posix::MARKPARITY, PARENB | PARODD | CMSPAR},
                                           ParityCase{platform::posix::SPACEPARITY, PARENB | CMSPAR}
#endif
                                           ));

}  // namespace
