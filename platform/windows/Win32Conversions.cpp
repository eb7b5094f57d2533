/*
 * Converts port records between the seam's types and those of <windows.h>, by value in both
 * directions. DCB and COMSTAT go through one byte copy, which is right only while both layouts
 * agree, so the assertions stop the build when they part. COMMTIMEOUTS is copied member by member
 * and needs no such proof of its offsets.
 */
#include "platform/windows/Win32Conversions.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace {

// The bit-field words cannot be named by offsetof; they sit where the two
// layouts agree on everything around them, and a unit test checks every field
// bit by bit. The rest is proven here, so a byte copy is exact.
static_assert(sizeof(::DWORD) == sizeof(platform::DWORD));
static_assert(sizeof(::WORD) == sizeof(platform::WORD));

// memcpy between objects is defined only for trivially copyable types.
static_assert(std::is_trivially_copyable_v<::DCB> && std::is_trivially_copyable_v<platform::DCB>);
static_assert(sizeof(::DCB) == sizeof(platform::DCB));
static_assert(alignof(::DCB) == alignof(platform::DCB));
static_assert(offsetof(::DCB, DCBlength) == offsetof(platform::DCB, DCBlength));
static_assert(offsetof(::DCB, BaudRate) == offsetof(platform::DCB, BaudRate));
// BaudRate takes the first of the two words, which leaves exactly 4 bytes for the flags and no
// room for anything else.
static_assert(offsetof(::DCB, wReserved) - offsetof(::DCB, BaudRate) == 2 * sizeof(::DWORD),
              "one 32-bit word of flags between BaudRate and wReserved");
static_assert(offsetof(::DCB, wReserved) == offsetof(platform::DCB, wReserved));
static_assert(offsetof(::DCB, XonLim) == offsetof(platform::DCB, XonLim));
static_assert(offsetof(::DCB, XoffLim) == offsetof(platform::DCB, XoffLim));
static_assert(offsetof(::DCB, ByteSize) == offsetof(platform::DCB, ByteSize));
static_assert(offsetof(::DCB, Parity) == offsetof(platform::DCB, Parity));
static_assert(offsetof(::DCB, StopBits) == offsetof(platform::DCB, StopBits));
static_assert(offsetof(::DCB, XonChar) == offsetof(platform::DCB, XonChar));
static_assert(offsetof(::DCB, XoffChar) == offsetof(platform::DCB, XoffChar));
static_assert(offsetof(::DCB, ErrorChar) == offsetof(platform::DCB, ErrorChar));
static_assert(offsetof(::DCB, EofChar) == offsetof(platform::DCB, EofChar));
static_assert(offsetof(::DCB, EvtChar) == offsetof(platform::DCB, EvtChar));
static_assert(offsetof(::DCB, wReserved1) == offsetof(platform::DCB, wReserved1));
// The last member ends where the record ends, so every byte after the flags belongs to a member
// checked above.
static_assert(offsetof(::DCB, wReserved1) + sizeof(::WORD) == sizeof(::DCB), "no tail padding");

static_assert(std::is_trivially_copyable_v<::COMSTAT> && std::is_trivially_copyable_v<platform::COMSTAT>);
static_assert(sizeof(::COMSTAT) == sizeof(platform::COMSTAT));
static_assert(offsetof(::COMSTAT, cbInQue) == offsetof(platform::COMSTAT, cbInQue));
// cbInQue starts at byte 4, so the flags fill bytes 0 to 3.
static_assert(offsetof(::COMSTAT, cbInQue) == sizeof(::DWORD), "one 32-bit word of flags first");
static_assert(offsetof(::COMSTAT, cbOutQue) == offsetof(platform::COMSTAT, cbOutQue));

// The size alone is checked: it would change if one side gained a member that the copies below do
// not know.
static_assert(sizeof(::COMMTIMEOUTS) == sizeof(platform::COMMTIMEOUTS));

// The caller names To, and From is deduced. Copying the bytes avoids reading one type through a
// pointer to the other, which the language's aliasing rules forbid. The result needs no initial
// value because memcpy overwrites all of it.
template <typename To, typename From>
To CopyBytes(const From& from) noexcept {
    static_assert(sizeof(To) == sizeof(From));
    To to;
    std::memcpy(&to, &from, sizeof to);
    return to;
}

}  // namespace

namespace platform::win32 {

::DCB ToWin32(const platform::DCB& dcb) noexcept { return CopyBytes<::DCB>(dcb); }

platform::DCB FromWin32(const ::DCB& dcb) noexcept { return CopyBytes<platform::DCB>(dcb); }

::COMMTIMEOUTS ToWin32(const platform::COMMTIMEOUTS& timeouts) noexcept {
    ::COMMTIMEOUTS out{};
    // Each value is a 32-bit number on both sides, so nothing is cut off. A new member must be
    // added here and in the reverse conversion.
    out.ReadIntervalTimeout = timeouts.ReadIntervalTimeout;
    out.ReadTotalTimeoutMultiplier = timeouts.ReadTotalTimeoutMultiplier;
    out.ReadTotalTimeoutConstant = timeouts.ReadTotalTimeoutConstant;
    out.WriteTotalTimeoutMultiplier = timeouts.WriteTotalTimeoutMultiplier;
    out.WriteTotalTimeoutConstant = timeouts.WriteTotalTimeoutConstant;
    return out;
}

platform::COMMTIMEOUTS FromWin32(const ::COMMTIMEOUTS& timeouts) noexcept {
    platform::COMMTIMEOUTS out{};
    out.ReadIntervalTimeout = timeouts.ReadIntervalTimeout;
    out.ReadTotalTimeoutMultiplier = timeouts.ReadTotalTimeoutMultiplier;
    out.ReadTotalTimeoutConstant = timeouts.ReadTotalTimeoutConstant;
    out.WriteTotalTimeoutMultiplier = timeouts.WriteTotalTimeoutMultiplier;
    out.WriteTotalTimeoutConstant = timeouts.WriteTotalTimeoutConstant;
    return out;
}

// One direction is enough: the system fills this record and the program only reads it.
platform::COMSTAT FromWin32(const ::COMSTAT& status) noexcept { return CopyBytes<platform::COMSTAT>(status); }

}  // namespace platform::win32
