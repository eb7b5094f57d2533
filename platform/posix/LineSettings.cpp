/*
 * Translates line settings between a DCB and a termios, working only on its arguments and constant
 * tables. RawTermiosFor refuses what it cannot express, then rewrites chosen bits of a base
 * termios; DcbFromTermios goes the other way and fills the gaps from a kept DCB. The flag masks
 * are shared by the code that builds a termios, the raw-mode test and AppliedAsAsked, so changing
 * one mask changes what is set and what is checked together.
 */
#include "platform/posix/LineSettings.h"

#include <cerrno>
#include <cstring>

namespace platform::posix {
namespace {

struct SpeedEntry {
    DWORD rate;
    speed_t speed;
};

// Both lookups scan this table, one by rate and one by speed constant, so order does not matter
// but each value should appear once. The guarded rates exist only where termios.h defines their
// constants; elsewhere SpeedFor finds nothing and RawTermiosFor gives EINVAL.
constexpr SpeedEntry kSpeeds[] = {
    {50, B50},           {75, B75},       {110, B110},     {134, B134},     {150, B150},       {200, B200},
    {300, B300},         {600, B600},     {1200, B1200},   {1800, B1800},   {2400, B2400},     {4800, B4800},
    {9600, B9600},       {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
#ifdef B7200
    {7200, B7200},
#endif
#ifdef B14400
    {14400, B14400},
#endif
#ifdef B28800
    {28800, B28800},
#endif
#ifdef B76800
    {76800, B76800},
#endif
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B576000
    {576000, B576000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
#ifdef B1152000
    {1152000, B1152000},
#endif
#ifdef B1500000
    {1500000, B1500000},
#endif
#ifdef B2000000
    {2000000, B2000000},
#endif
#ifdef B2500000
    {2500000, B2500000},
#endif
#ifdef B3000000
    {3000000, B3000000},
#endif
#ifdef B3500000
    {3500000, B3500000},
#endif
#ifdef B4000000
    {4000000, B4000000},
#endif
};

#ifdef CMSPAR
constexpr tcflag_t kMarkSpaceParity = CMSPAR;
#else
// Zero adds nothing to the masks, and RawTermiosFor tests for it to refuse mark and space parity
// instead of quietly setting even or odd.
constexpr tcflag_t kMarkSpaceParity = 0;
#endif

#ifdef IUCLC
constexpr tcflag_t kUpperToLower = IUCLC;
#else
constexpr tcflag_t kUpperToLower = 0;
#endif

// Input processing that raw mode turns off; INPCK, IXON and IXOFF follow the DCB.
constexpr tcflag_t kRawOffInput =
    IGNBRK | BRKINT | IGNPAR | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXANY | kUpperToLower;
// Cleared together with the raw-mode bits before the DCB's choices are set, so a flag left on in
// the base termios cannot survive a DCB that turns it off.
constexpr tcflag_t kDcbInput = INPCK | IXON | IXOFF;
constexpr tcflag_t kRawOffLocal = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
constexpr tcflag_t kRawOnControl = CLOCAL | CREAD;
// CSIZE is a field of several bits and must be cleared before a size is ORed in: on Linux a
// leftover CS6 combined with CS7 would read as CS8.
constexpr tcflag_t kDcbControl = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | kMarkSpaceParity;

bool SameControlCharacters(const termios& a, const termios& b) noexcept {
    return std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace

std::optional<speed_t> SpeedFor(DWORD baudRate) noexcept {
    for (const auto& entry : kSpeeds) {
        if (entry.rate == baudRate) {
            return entry.speed;
        }
    }
    return std::nullopt;
}

DWORD BaudRateOf(speed_t speed) noexcept {
    for (const auto& entry : kSpeeds) {
        if (entry.speed == speed) {
            return entry.rate;
        }
    }
    // No table entry has rate 0, so a DCB carrying this value is refused by RawTermiosFor rather
    // than applied as some other speed.
    return 0;
}

// INPCK, IXON and IXOFF are not tested, so a port with parity checking or software flow control
// still counts as raw. VMIN and VTIME must both be zero, as RawTermiosFor sets them.
bool IsRawMode(const termios& settings) noexcept {
    return (settings.c_iflag & kRawOffInput) == 0 && (settings.c_oflag & OPOST) == 0 &&
           (settings.c_lflag & kRawOffLocal) == 0 && (settings.c_cflag & kRawOnControl) == kRawOnControl &&
           settings.c_cc[VMIN] == 0 && settings.c_cc[VTIME] == 0;
}

// Starts as a copy of kept and overwrites what termios or the modem lines can tell; whatever is
// not assigned below keeps its last applied value.
DCB DcbFromTermios(const termios& settings, const ModemLines& lines, const DCB& kept) noexcept {
    DCB dcb = kept;
    dcb.DCBlength = sizeof(DCB);
    // Only the output speed is reported; a differing input speed does not show in the DCB, though
    // AppliedAsAsked and SameTermios compare both.
    dcb.BaudRate = BaudRateOf(cfgetospeed(&settings));
    dcb.fBinary = IsRawMode(settings) ? 1 : 0;
    dcb.fParity = (settings.c_iflag & INPCK) ? 1 : 0;
    const bool hardwareFlow = (settings.c_cflag & CRTSCTS) != 0;
    dcb.fOutxCtsFlow = hardwareFlow ? 1 : 0;
    dcb.fOutX = (settings.c_iflag & IXON) ? 1 : 0;
    dcb.fInX = (settings.c_iflag & IXOFF) ? 1 : 0;
    if (lines) {
        dcb.fDtrControl = (*lines & TIOCM_DTR) ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
        dcb.fRtsControl = (*lines & TIOCM_RTS) ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    }
    // This must follow the modem-line reading: with CRTSCTS on, the driver moves RTS, so its
    // momentary level says nothing about the mode. CTS flow and RTS handshake are thus reported as
    // a pair, which RawTermiosFor requires.
    if (hardwareFlow) {
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    } else if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE) {
        dcb.fRtsControl = RTS_CONTROL_ENABLE;  // the lines are unknown and the handshake is off
    }
    switch (settings.c_cflag & CSIZE) {
        case CS5: dcb.ByteSize = 5; break;
        case CS6: dcb.ByteSize = 6; break;
        case CS7: dcb.ByteSize = 7; break;
        default: dcb.ByteSize = 8; break;
    }
    // PARENB decides first, since PARODD alone means no parity. With the mark/space bit set,
    // PARODD selects mark over space; without it, odd over even.
    if ((settings.c_cflag & PARENB) == 0) {
        dcb.Parity = NOPARITY;
    } else if (kMarkSpaceParity != 0 && (settings.c_cflag & kMarkSpaceParity)) {
        dcb.Parity = (settings.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    } else {
        dcb.Parity = (settings.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    }
    dcb.StopBits = (settings.c_cflag & CSTOPB) ? TWOSTOPBITS : ONESTOPBIT;
    dcb.XonChar = static_cast<char>(settings.c_cc[VSTART]);
    dcb.XoffChar = static_cast<char>(settings.c_cc[VSTOP]);
    return dcb;
}

int RawTermiosFor(const DCB& dcb, const termios& base, termios* out) noexcept {
    const auto speed = SpeedFor(dcb.BaudRate);
    const bool ctsFlow = dcb.fOutxCtsFlow != 0;
    const bool rtsHandshake = dcb.fRtsControl == RTS_CONTROL_HANDSHAKE;
    // All refusals come before any work, so out stays unwritten. CRTSCTS switches both directions
    // at once, hence CTS flow without RTS handshake, or the reverse, is refused. The range checks
    // also matter because the switches below would turn a ByteSize of 9 into CS8 and a Parity of 5
    // into none.
    if (!dcb.fBinary || !speed || dcb.fOutxDsrFlow || dcb.fDsrSensitivity || dcb.fErrorChar || dcb.fNull ||
        dcb.fDtrControl == DTR_CONTROL_HANDSHAKE || dcb.fRtsControl == RTS_CONTROL_TOGGLE || ctsFlow != rtsHandshake ||
        dcb.ByteSize < 5 || dcb.ByteSize > 8 || (dcb.StopBits != ONESTOPBIT && dcb.StopBits != TWOSTOPBITS) ||
        dcb.Parity > SPACEPARITY ||
        ((dcb.Parity == MARKPARITY || dcb.Parity == SPACEPARITY) && kMarkSpaceParity == 0) ||
        ((dcb.fOutX || dcb.fInX) && dcb.XonChar == dcb.XoffChar)) {
        return EINVAL;
    }

    termios t = base;
    // Clearing first makes the result depend on the DCB alone for these bits; other input flags
    // pass through from base.
    t.c_iflag &= ~(kRawOffInput | kDcbInput);
    if (dcb.fParity) {
        t.c_iflag |= INPCK;
    }
    if (dcb.fOutX) {
        t.c_iflag |= IXON;
    }
    if (dcb.fInX) {
        t.c_iflag |= IXOFF;
    }
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~kRawOffLocal;

    t.c_cflag &= ~kDcbControl;
    t.c_cflag |= kRawOnControl;
    switch (dcb.ByteSize) {
        case 5: t.c_cflag |= CS5; break;
        case 6: t.c_cflag |= CS6; break;
        case 7: t.c_cflag |= CS7; break;
        default: t.c_cflag |= CS8; break;
    }
    switch (dcb.Parity) {
        case ODDPARITY: t.c_cflag |= PARENB | PARODD; break;
        case EVENPARITY: t.c_cflag |= PARENB; break;
        case MARKPARITY: t.c_cflag |= PARENB | PARODD | kMarkSpaceParity; break;
        case SPACEPARITY: t.c_cflag |= PARENB | kMarkSpaceParity; break;
        default: break;
    }
    if (dcb.StopBits == TWOSTOPBITS) {
        t.c_cflag |= CSTOPB;
    }
    // Either flag could be tested here, as the check above made them equal.
    if (ctsFlow) {
        t.c_cflag |= CRTSCTS;
    }

    // Reads never wait inside the driver; ReadFile times its waits itself.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    t.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
    t.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);

    // The speeds go into the local copy, so a failure here still leaves out untouched.
    if (cfsetispeed(&t, *speed) != 0 || cfsetospeed(&t, *speed) != 0) {
        return EINVAL;
    }
    *out = t;
    return 0;
}

// Compares just the bits and characters that RawTermiosFor writes, so a difference in any other
// flag is not taken for a failed change. A field newly set there needs its comparison here.
bool AppliedAsAsked(const termios& asked, const termios& got) noexcept {
    constexpr tcflag_t kInput = kRawOffInput | kDcbInput;
    constexpr tcflag_t kControl = kDcbControl | kRawOnControl;
    return (asked.c_iflag & kInput) == (got.c_iflag & kInput) && (asked.c_oflag & OPOST) == (got.c_oflag & OPOST) &&
           (asked.c_lflag & kRawOffLocal) == (got.c_lflag & kRawOffLocal) &&
           (asked.c_cflag & kControl) == (got.c_cflag & kControl) && asked.c_cc[VMIN] == got.c_cc[VMIN] &&
           asked.c_cc[VTIME] == got.c_cc[VTIME] && asked.c_cc[VSTART] == got.c_cc[VSTART] &&
           asked.c_cc[VSTOP] == got.c_cc[VSTOP] && cfgetispeed(&asked) == cfgetispeed(&got) &&
           cfgetospeed(&asked) == cfgetospeed(&got);
}

// Works member by member because the padding bytes of a struct may differ between equal settings.
bool SameTermios(const termios& a, const termios& b) noexcept {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           SameControlCharacters(a, b) && cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// Reserved members count too; DcbFromTermios copies them from kept, so they match when the same
// DCB is asked for again.
bool SameLineSettings(const DCB& a, const DCB& b) noexcept {
    return a.BaudRate == b.BaudRate && a.fBinary == b.fBinary && a.fParity == b.fParity &&
           a.fOutxCtsFlow == b.fOutxCtsFlow && a.fOutxDsrFlow == b.fOutxDsrFlow && a.fDtrControl == b.fDtrControl &&
           a.fDsrSensitivity == b.fDsrSensitivity && a.fTXContinueOnXoff == b.fTXContinueOnXoff && a.fOutX == b.fOutX &&
           a.fInX == b.fInX && a.fErrorChar == b.fErrorChar && a.fNull == b.fNull && a.fRtsControl == b.fRtsControl &&
           a.fAbortOnError == b.fAbortOnError && a.fDummy2 == b.fDummy2 && a.wReserved == b.wReserved &&
           a.XonLim == b.XonLim && a.XoffLim == b.XoffLim && a.ByteSize == b.ByteSize && a.Parity == b.Parity &&
           a.StopBits == b.StopBits && a.XonChar == b.XonChar && a.XoffChar == b.XoffChar &&
           a.ErrorChar == b.ErrorChar && a.EofChar == b.EofChar && a.EvtChar == b.EvtChar &&
           a.wReserved1 == b.wReserved1;
}

// These values show through when the modem lines cannot be read: DcbFromTermios then reports DTR
// and RTS as enabled, unless CRTSCTS makes RTS a handshake.
DCB InitialKeptSettings() noexcept {
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    return dcb;
}

}  // namespace platform::posix
