// Line settings: raw mode applied and read back, the exact restore of what was
// found, and the mapping between DCB and termios.
#include <sys/ioctl.h>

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
        EXPECT_TRUE(Os().GetCommState(Port, &dcb)) << Os().GetLastError();
        return dcb;
    }
    DCB LinkSettings() {
        DCB dcb = Read();
        MakeLinkSettings(dcb, platform::DTR_CONTROL_DISABLE);
        return dcb;
    }
};

TEST_F(PosixLineSettings, LinkSettingsGiveRawModeAt9600Baud8N1) {
    DCB dcb = LinkSettings();
    ASSERT_TRUE(Os().SetCommState(Port, &dcb)) << "a pty has no modem lines, yet it can be configured: "
                                                << Os().GetLastError();
    termios t = Terminal.SlaveSettings();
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
    ASSERT_TRUE(Os().SetCommState(Port, &dcb)) << Os().GetLastError();
    DCB back = Read();
    ExpectSameDcb(dcb, back);
    EXPECT_EQ(back.DCBlength, sizeof(DCB));
}

TEST_F(PosixLineSettings, GetAndSetOfTheFirstReadLeaveTheReservedMembersAlone) {
    DCB saved = Read();
    DCB applied = saved;
    MakeLinkSettings(applied, platform::DTR_CONTROL_ENABLE);
    ASSERT_TRUE(Os().SetCommState(Port, &applied));
    ASSERT_TRUE(Os().SetCommState(Port, &saved));
    ExpectSameDcb(saved, Read());
}

// The port as someone else left it: canonical, echoing, translating, at 1200 baud
// with two stop bits, odd control characters and the hang-up flag on. Putting
// back the first DCB read must give exactly this again, however little of it a
// DCB can describe.
TEST_F(PosixLineSettings, PuttingBackTheFirstReadRestoresTheTermiosBitForBit) {
    ASSERT_TRUE(Os().CloseHandle(Port));
    Port = INVALID_HANDLE_VALUE;
    termios odd = Terminal.SlaveSettings();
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
    Terminal.SetSlaveSettings(odd);
    odd = Terminal.SlaveSettings();  // as the driver holds it
    OpenPort();

    DCB saved = Read();
    EXPECT_EQ(saved.BaudRate, 1200u);
    EXPECT_EQ(saved.StopBits, platform::TWOSTOPBITS);
    EXPECT_EQ(saved.fBinary, 0u) << "a canonical terminal is no binary line";
    EXPECT_EQ(saved.fOutX, 1u);
    EXPECT_EQ(saved.XonChar, 0x05);
    EXPECT_EQ(saved.XoffChar, 0x06);

    DCB applied = Read();
    MakeLinkSettings(applied, platform::DTR_CONTROL_ENABLE);
    ASSERT_TRUE(Os().SetCommState(Port, &applied)) << Os().GetLastError();
    termios raw = Terminal.SlaveSettings();
    EXPECT_TRUE(platform::posix::IsRawMode(raw));
    EXPECT_TRUE(raw.c_cflag & HUPCL) << "raw mode keeps the hang-up flag as found";

    ASSERT_TRUE(Os().SetCommState(Port, &saved)) << Os().GetLastError();
    ExpectSameTermios(odd, Terminal.SlaveSettings());
    ExpectSameDcb(saved, Read());
}

// A port found almost raw, echoing and waiting for five bytes: its DCB must not
// pass for the link's, or applying the link's settings would bring the echo back.
TEST_F(PosixLineSettings, AFoundModeThatADcbCannotTellFromRawIsStillReplaced) {
    ASSERT_TRUE(Os().CloseHandle(Port));
    Port = INVALID_HANDLE_VALUE;
    termios found = Terminal.SlaveSettings();
    found.c_iflag = 0;
    found.c_oflag = 0;
    found.c_lflag = ECHO;
    found.c_cflag = (found.c_cflag & ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB)) | CS8 | CREAD | CLOCAL;
    found.c_cc[VMIN] = 5;
    found.c_cc[VSTART] = 0x11;
    found.c_cc[VSTOP] = 0x13;
    ASSERT_EQ(cfsetispeed(&found, B9600), 0);
    ASSERT_EQ(cfsetospeed(&found, B9600), 0);
    Terminal.SetSlaveSettings(found);
    found = Terminal.SlaveSettings();
    OpenPort();

    DCB saved = Read();
    DCB applied = saved;
    MakeLinkSettings(applied, platform::DTR_CONTROL_ENABLE);
    applied.XonLim = saved.XonLim;
    applied.XoffLim = saved.XoffLim;
    applied.fAbortOnError = saved.fAbortOnError;
    applied.fRtsControl = saved.fRtsControl;
    ASSERT_TRUE(Os().SetCommState(Port, &applied));
    termios t = Terminal.SlaveSettings();
    EXPECT_EQ(t.c_lflag & ECHO, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    ASSERT_TRUE(Os().SetCommState(Port, &saved));
    ExpectSameTermios(found, Terminal.SlaveSettings());
}

// Settings a pty takes, and what they become in termios.
struct Accepted {
    const char* Case;
    void (*Change)(DCB&);
    speed_t Speed;
    tcflag_t ControlOn;
    tcflag_t InputOn;
};
void PrintTo(const Accepted& c, std::ostream* os) { *os << c.Case; }

class PosixAcceptedSettings : public PosixLineSettings, public ::testing::WithParamInterface<Accepted> {};

TEST_P(PosixAcceptedSettings, AreAppliedAndReadBack) {
    DCB dcb = LinkSettings();
    GetParam().Change(dcb);
    ASSERT_TRUE(Os().SetCommState(Port, &dcb)) << Os().GetLastError();
    termios t = Terminal.SlaveSettings();
    EXPECT_EQ(cfgetospeed(&t), GetParam().Speed);
    constexpr tcflag_t control = CSTOPB | CRTSCTS | PARENB | PARODD;
    EXPECT_EQ(t.c_cflag & control, GetParam().ControlOn);
    constexpr tcflag_t input = IXON | IXOFF | INPCK;
    EXPECT_EQ(t.c_iflag & input, GetParam().InputOn);
    ExpectSameDcb(dcb, Read());
}

INSTANTIATE_TEST_SUITE_P(
    Settings, PosixAcceptedSettings,
    ::testing::Values(
        Accepted{"Rate1200", [](DCB& d) { d.BaudRate = 1200; }, B1200, 0, 0},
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
        Accepted{"RtsEnabled", [](DCB& d) { d.fRtsControl = platform::RTS_CONTROL_ENABLE; }, B9600, 0, 0}),
    [](const auto& info) { return std::string(info.param.Case); });

// Settings that termios cannot give: refused with EINVAL, and the port is left
// as it was.
struct Refused {
    const char* Case;
    void (*Change)(DCB&);
};
void PrintTo(const Refused& c, std::ostream* os) { *os << c.Case; }

class PosixRefusedSettings : public PosixLineSettings, public ::testing::WithParamInterface<Refused> {};

TEST_P(PosixRefusedSettings, FailWithEinvalAndChangeNothing) {
    termios before = Terminal.SlaveSettings();
    DCB dcb = LinkSettings();
    GetParam().Change(dcb);
    EXPECT_FALSE(Os().SetCommState(Port, &dcb));
    EXPECT_EQ(Os().GetLastError(), static_cast<DWORD>(EINVAL));
    ExpectSameTermios(before, Terminal.SlaveSettings());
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
    [](const auto& info) { return std::string(info.param.Case); });

#ifdef __linux__
// Linux ptys keep 8 data bits and no parity whatever they are told, and
// tcsetattr still reports success: only reading back shows it.
TEST_F(PosixLineSettings, PartlyAppliedSettingsFailWithEinval) {
    for (auto change : {+[](DCB& d) { d.ByteSize = 7; }, +[](DCB& d) { d.Parity = platform::EVENPARITY; }}) {
        DCB dcb = LinkSettings();
        change(dcb);
        EXPECT_FALSE(Os().SetCommState(Port, &dcb));
        EXPECT_EQ(Os().GetLastError(), static_cast<DWORD>(EINVAL));
    }
}
#endif

TEST_F(PosixLineSettings, NullPointersFail) {
    EXPECT_FALSE(Os().GetCommState(Port, nullptr));
    EXPECT_EQ(Os().GetLastError(), static_cast<DWORD>(EINVAL));
    EXPECT_FALSE(Os().SetCommState(Port, nullptr));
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
    platform::BYTE Parity;
    tcflag_t Bits;
};
void PrintTo(const ParityCase& c, std::ostream* os) { *os << "parity " << int(c.Parity); }

class PosixParityMapping : public ::testing::TestWithParam<ParityCase> {};

TEST_P(PosixParityMapping, GoesBothWays) {
    termios base{};
    DCB dcb = platform::posix::InitialKeptSettings();
    MakeLinkSettings(dcb, platform::DTR_CONTROL_ENABLE);
    dcb.Parity = GetParam().Parity;
    termios t{};
    ASSERT_EQ(platform::posix::RawTermiosFor(dcb, base, &t), 0);
#ifdef CMSPAR
    constexpr tcflag_t parityBits = PARENB | PARODD | CMSPAR;
#else
    constexpr tcflag_t parityBits = PARENB | PARODD;
#endif
    EXPECT_EQ(t.c_cflag & parityBits, GetParam().Bits);
    EXPECT_EQ(platform::posix::DcbFromTermios(t, std::nullopt, dcb).Parity, GetParam().Parity);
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
