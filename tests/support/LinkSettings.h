// The line settings a link applies when it opens a port, member by member as
// the tests expect them: everything else in the DCB stays as it was read.
#pragma once

#include "platform/Platform.h"

namespace test_support {

inline void ApplyLinkSettings(platform::DCB& dcb, platform::DWORD dtrControl, platform::DWORD abortOnError) {
    dcb.BaudRate = 9600;
    dcb.fBinary = 1;
    dcb.fDtrControl = dtrControl;
    dcb.fAbortOnError = abortOnError;
    dcb.fParity = 0;
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    dcb.fDsrSensitivity = 0;
    dcb.fTXContinueOnXoff = 0;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fErrorChar = 0;
    dcb.fNull = 0;
    dcb.fRtsControl = platform::RTS_CONTROL_DISABLE;
    dcb.XonLim = 2048;
    dcb.XoffLim = 512;
    dcb.ByteSize = 8;
    dcb.Parity = platform::NOPARITY;
    dcb.StopBits = platform::ONESTOPBIT;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.ErrorChar = 0;
    dcb.EofChar = 0;
    dcb.EvtChar = 0;
}

}  // namespace test_support
