// Helpers shared by the link tests: a port with a distinctive starting state,
// member-by-member DCB comparison, and calls made since a mark in the trace.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "link/Link.h"
#include "sim/VirtualWorld.h"
#include "tests/support/Text.h"

namespace link_test {

using test_support::Narrow;
using test_support::Text;

enum class Kind { D, C2V2 };
inline const char* KindName(Kind kind) { return kind == Kind::D ? "D-type" : "C2/V2-type"; }
inline void PrintTo(Kind kind, std::ostream* os) { *os << KindName(kind); }

inline std::unique_ptr<sAPI_Comm> MakeLink(Kind kind, const char16_t* name, platform::Platform& os) {
    if (kind == Kind::D) return std::make_unique<sAPI_CommModel2>(name, os);
    return std::make_unique<sAPI_CommModel3>(name, os);
}

// Every DCB member whose value differs between a and b, by name.
inline std::vector<std::string> DcbDifferences(const platform::DCB& a, const platform::DCB& b) {
    std::vector<std::string> out;
#define VANTREL_DCB_MEMBER(m) \
    if (a.m != b.m) out.push_back(#m ": " + std::to_string(a.m) + " vs " + std::to_string(b.m));
    VANTREL_DCB_MEMBER(DCBlength)
    VANTREL_DCB_MEMBER(BaudRate)
    VANTREL_DCB_MEMBER(fBinary)
    VANTREL_DCB_MEMBER(fParity)
    VANTREL_DCB_MEMBER(fOutxCtsFlow)
    VANTREL_DCB_MEMBER(fOutxDsrFlow)
    VANTREL_DCB_MEMBER(fDtrControl)
    VANTREL_DCB_MEMBER(fDsrSensitivity)
    VANTREL_DCB_MEMBER(fTXContinueOnXoff)
    VANTREL_DCB_MEMBER(fOutX)
    VANTREL_DCB_MEMBER(fInX)
    VANTREL_DCB_MEMBER(fErrorChar)
    VANTREL_DCB_MEMBER(fNull)
    VANTREL_DCB_MEMBER(fRtsControl)
    VANTREL_DCB_MEMBER(fAbortOnError)
    VANTREL_DCB_MEMBER(fDummy2)
    VANTREL_DCB_MEMBER(wReserved)
    VANTREL_DCB_MEMBER(XonLim)
    VANTREL_DCB_MEMBER(XoffLim)
    VANTREL_DCB_MEMBER(ByteSize)
    VANTREL_DCB_MEMBER(Parity)
    VANTREL_DCB_MEMBER(StopBits)
    VANTREL_DCB_MEMBER(XonChar)
    VANTREL_DCB_MEMBER(XoffChar)
    VANTREL_DCB_MEMBER(ErrorChar)
    VANTREL_DCB_MEMBER(EofChar)
    VANTREL_DCB_MEMBER(EvtChar)
    VANTREL_DCB_MEMBER(wReserved1)
#undef VANTREL_DCB_MEMBER
    return out;
}

inline bool SameTimeouts(const platform::COMMTIMEOUTS& a, const platform::COMMTIMEOUTS& b) {
    return a.ReadIntervalTimeout == b.ReadIntervalTimeout &&
           a.ReadTotalTimeoutMultiplier == b.ReadTotalTimeoutMultiplier &&
           a.ReadTotalTimeoutConstant == b.ReadTotalTimeoutConstant &&
           a.WriteTotalTimeoutMultiplier == b.WriteTotalTimeoutMultiplier &&
           a.WriteTotalTimeoutConstant == b.WriteTotalTimeoutConstant;
}

// A starting state in which every member the link sets holds something else,
// and every member it must keep holds a value it could not invent.
inline platform::DCB DistinctiveDcb() {
    platform::DCB d{};
    d.DCBlength = sizeof(platform::DCB);
    d.BaudRate = 19200;
    d.fBinary = 0;
    d.fParity = 1;
    d.fOutxCtsFlow = 1;
    d.fOutxDsrFlow = 1;
    d.fDtrControl = platform::DTR_CONTROL_HANDSHAKE;
    d.fDsrSensitivity = 1;
    d.fTXContinueOnXoff = 1;
    d.fOutX = 1;
    d.fInX = 1;
    d.fErrorChar = 1;
    d.fNull = 1;
    d.fRtsControl = platform::RTS_CONTROL_HANDSHAKE;
    d.fAbortOnError = 0;
    d.fDummy2 = 0x1ABCD;
    d.wReserved = 0x1234;
    d.XonLim = 100;
    d.XoffLim = 200;
    d.ByteSize = 7;
    d.Parity = platform::EVENPARITY;
    d.StopBits = platform::TWOSTOPBITS;
    d.XonChar = 0x21;
    d.XoffChar = 0x23;
    d.ErrorChar = 0x3F;
    d.EofChar = 0x1A;
    d.EvtChar = 0x0A;
    d.wReserved1 = 0xBEEF;
    return d;
}

inline constexpr platform::COMMTIMEOUTS kDistinctiveTimeouts{7, 3, 500, 2, 250};
inline constexpr platform::DWORD kDistinctiveMask = platform::EV_RXCHAR | 0x0080;

// Adds a port whose initial state is the distinctive one above.
inline sim::PortState& AddDistinctivePort(sim::VirtualWorld& world, const std::u16string& name) {
    sim::PortState& port = world.AddPort(name);
    port.dcb = port.initialDcb = DistinctiveDcb();
    port.timeouts = port.initialTimeouts = kDistinctiveTimeouts;
    port.eventMask = port.initialEventMask = kDistinctiveMask;
    return port;
}

// The calls made from a mark (an index into CallSequence) on.
inline std::vector<std::string> CallsSince(const sim::VirtualWorld& world, std::size_t mark) {
    const auto all = world.CallSequence();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
}

// Pauses (ms) made from a trace index on.
inline std::vector<std::int64_t> SleepsSince(const sim::VirtualWorld& world, std::size_t traceMark) {
    std::vector<std::int64_t> out;
    const auto& trace = world.Trace();
    for (std::size_t i = traceMark; i < trace.size(); ++i) {
        if (trace[i].kind == sim::TraceEntry::Kind::Sleep) out.push_back(trace[i].argument);
    }
    return out;
}

inline const std::vector<std::string> kOpeningCalls{
    "CreateFileW",
    "GetCommState",
    "GetCommTimeouts",
    "GetCommState",
    "SetCommState",
    "GetCommTimeouts",
    "SetCommTimeouts",
    "GetCommMask",
    "SetCommMask",
    "SetupComm",
    "EscapeCommFunction(SETDTR)",
};

}  // namespace link_test
