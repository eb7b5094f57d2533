// The seam's records against the real Win32 ones: every member, the reserved
// ones included, crosses in both directions at the same bits.
#include "platform/windows/Win32Conversions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// One bit-field of the DCB, seen from both sides.
struct DcbFlag {
    std::string name;
    // Width in bits, handed to AllOnes for the widest value. Too large a number would be cut on
    // assignment and fail the comparison; too small a one would leave the upper bits untried.
    unsigned width;
    // A bit-field has no pointer to member, so the table holds a setter and a getter for each
    // side. set pairs with getNative to check ToWin32, setNative with get to check FromWin32.
    std::function<void(platform::DCB&, std::uint32_t)> set;
    std::function<std::uint32_t(const ::DCB&)> getNative;
    std::function<void(::DCB&, std::uint32_t)> setNative;
    std::function<std::uint32_t(const platform::DCB&)> get;
};

// One member name serves both structs, so a flag missing from either side stops the build instead
// of slipping past the test.
#define VANTREL_DCB_FLAG(member, bits)                                               \
    DcbFlag {                                                                        \
#member, bits, [](platform::DCB& d, std::uint32_t v) { d.member = v; },            \
            [](const ::DCB& d) { return static_cast<std::uint32_t>(d.member); },           \
            [](::DCB& d, std::uint32_t v) { d.member = v; },                               \
            [](const platform::DCB& d) { return static_cast<std::uint32_t>(d.member); } \
    }

// Eleven flags of 1 bit, two of 2 and one of 17 make 11 + 4 + 17 = 32, so the table covers the
// whole flag word, reserved bits included.
std::vector<DcbFlag> DcbFlags() {
    return {
        VANTREL_DCB_FLAG(fBinary, 1),           VANTREL_DCB_FLAG(fParity, 1),     VANTREL_DCB_FLAG(fOutxCtsFlow, 1),
        VANTREL_DCB_FLAG(fOutxDsrFlow, 1),      VANTREL_DCB_FLAG(fDtrControl, 2), VANTREL_DCB_FLAG(fDsrSensitivity, 1),
        VANTREL_DCB_FLAG(fTXContinueOnXoff, 1), VANTREL_DCB_FLAG(fOutX, 1),       VANTREL_DCB_FLAG(fInX, 1),
        VANTREL_DCB_FLAG(fErrorChar, 1),        VANTREL_DCB_FLAG(fNull, 1),       VANTREL_DCB_FLAG(fRtsControl, 2),
        VANTREL_DCB_FLAG(fAbortOnError, 1),     VANTREL_DCB_FLAG(fDummy2, 17),
    };
}

#undef VANTREL_DCB_FLAG

// Shifting a 32-bit value by 32 is undefined, hence the separate case. Below that, 2 gives 3 and
// 17 gives 0x1FFFF.
std::uint32_t AllOnes(unsigned width) { return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u; }

// Each flag alone at its widest value lands in the same flag on the other side
// and nowhere else: the two sides number their bits alike.
TEST(DcbConversionTest, EveryFlagKeepsItsBitsAndTouchesNoOther) {
    const std::vector<DcbFlag> flags = DcbFlags();
    for (const DcbFlag& flag : flags) {
        SCOPED_TRACE(flag.name);
        platform::DCB seam{};
        flag.set(seam, AllOnes(flag.width));
        const ::DCB native = platform::win32::ToWin32(seam);
        for (const DcbFlag& other : flags) {
            // The flag under test is known by its address, which works because both loops take
            // references into the same vector.
            EXPECT_EQ(other.getNative(native), &other == &flag ? AllOnes(flag.width) : 0u) << other.name;
        }

        ::DCB nativeIn{};
        // The way back starts from a fresh native record, not from the one converted above: two
        // flags swapped alike in both directions would cancel out in a round trip.
        flag.setNative(nativeIn, AllOnes(flag.width));
        const platform::DCB back = platform::win32::FromWin32(nativeIn);
        for (const DcbFlag& other : flags) {
            EXPECT_EQ(other.get(back), &other == &flag ? AllOnes(flag.width) : 0u) << other.name;
        }
    }
}

platform::DCB FullySetDcb() {
    platform::DCB d{};
    d.DCBlength = sizeof(platform::DCB);
    d.BaudRate = 0x00012C00u;
    d.fBinary = 1;
    d.fParity = 0;
    d.fOutxCtsFlow = 1;
    d.fOutxDsrFlow = 0;
    d.fDtrControl = 2;
    d.fDsrSensitivity = 1;
    d.fTXContinueOnXoff = 0;
    d.fOutX = 1;
    d.fInX = 0;
    d.fErrorChar = 1;
    d.fNull = 0;
    d.fRtsControl = 3;
    d.fAbortOnError = 1;
    // Bit 16, the top one of the 17, is set here, so a copy through 16 bits would lose it.
    d.fDummy2 = 0x1A5C3;
    d.wReserved = 0xBEEF;
    // The two limits differ, as do the characters below, so members swapped in the conversion show
    // up.
    d.XonLim = 2048;
    d.XoffLim = 512;
    d.ByteSize = 7;
    d.Parity = 2;
    d.StopBits = 1;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    d.ErrorChar = '?';
    d.EofChar = 0x1A;
    d.EvtChar = '\n';
    d.wReserved1 = 0xCAFE;
    return d;
}

TEST(DcbConversionTest, EveryMemberReachesTheRealDcbIncludingTheReservedOnes) {
    const platform::DCB seam = FullySetDcb();
    const ::DCB native = platform::win32::ToWin32(seam);
    // The round trip below needs an arbitrary DCBlength to survive, so the conversion cannot fill
    // in a size of its own; this holds because the two records are equally long.
    EXPECT_EQ(native.DCBlength, sizeof(::DCB));
    EXPECT_EQ(native.BaudRate, 0x00012C00u);
    EXPECT_EQ(native.fBinary, 1u);
    EXPECT_EQ(native.fOutxCtsFlow, 1u);
    EXPECT_EQ(native.fDtrControl, 2u);
    EXPECT_EQ(native.fDsrSensitivity, 1u);
    EXPECT_EQ(native.fOutX, 1u);
    EXPECT_EQ(native.fErrorChar, 1u);
    EXPECT_EQ(native.fRtsControl, 3u);
    EXPECT_EQ(native.fAbortOnError, 1u);
    EXPECT_EQ(native.fDummy2, 0x1A5C3u);
    EXPECT_EQ(native.wReserved, 0xBEEF);
    EXPECT_EQ(native.XonLim, 2048);
    EXPECT_EQ(native.XoffLim, 512);
    EXPECT_EQ(native.ByteSize, 7);
    EXPECT_EQ(native.Parity, 2);
    EXPECT_EQ(native.StopBits, 1);
    EXPECT_EQ(native.XonChar, 0x11);
    EXPECT_EQ(native.XoffChar, 0x13);
    EXPECT_EQ(native.ErrorChar, '?');
    EXPECT_EQ(native.EofChar, 0x1A);
    EXPECT_EQ(native.EvtChar, '\n');
    EXPECT_EQ(native.wReserved1, 0xCAFE);
}

TEST(DcbConversionTest, RoundTripThroughTheRealDcbKeepsEveryByte) {
    // Every byte pattern, not only valid settings: what the port reported goes
    // back to it as it was.
    for (int seed : {0x00, 0x5A, 0xA5, 0xFF}) {
        SCOPED_TRACE(seed);
        unsigned char bytes[sizeof(platform::DCB)];
        // Multiplying by the odd 37 gives neighbouring bytes different values: with seed 0x5A,
        // byte 2 is 0x5A ^ 0x4A = 0x10. Seeds 0x00 and 0xFF produce complements, so each bit of
        // the record is tried both as 0 and as 1.
        for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(seed ^ (i * 37));
        platform::DCB seam;
        std::memcpy(&seam, bytes, sizeof seam);

        const platform::DCB back = platform::win32::FromWin32(platform::win32::ToWin32(seam));
        // The comparison is with the source bytes and takes in the whole record, so it would also
        // catch padding that a member-by-member copy leaves behind.
        EXPECT_EQ(std::memcmp(&back, bytes, sizeof bytes), 0);
        EXPECT_EQ(back.wReserved, seam.wReserved);
        EXPECT_EQ(back.wReserved1, seam.wReserved1);
        EXPECT_EQ(back.fDummy2, seam.fDummy2);
    }
}

TEST(CommTimeoutsConversionTest, EveryMemberCrossesBothWays) {
    // Filled by position, in the order the members are checked below. Five different values expose
    // a swap, and 0xFFFFFFFE needs the full 32 bits.
    const platform::COMMTIMEOUTS seam{1u, 2u, 3400u, 0xFFFFFFFEu, 1000u};
    const ::COMMTIMEOUTS native = platform::win32::ToWin32(seam);
    EXPECT_EQ(native.ReadIntervalTimeout, 1u);
    EXPECT_EQ(native.ReadTotalTimeoutMultiplier, 2u);
    EXPECT_EQ(native.ReadTotalTimeoutConstant, 3400u);
    EXPECT_EQ(native.WriteTotalTimeoutMultiplier, 0xFFFFFFFEu);
    EXPECT_EQ(native.WriteTotalTimeoutConstant, 1000u);

    const platform::COMMTIMEOUTS back = platform::win32::FromWin32(native);
    EXPECT_EQ(back.ReadIntervalTimeout, 1u);
    EXPECT_EQ(back.ReadTotalTimeoutMultiplier, 2u);
    EXPECT_EQ(back.ReadTotalTimeoutConstant, 3400u);
    EXPECT_EQ(back.WriteTotalTimeoutMultiplier, 0xFFFFFFFEu);
    EXPECT_EQ(back.WriteTotalTimeoutConstant, 1000u);
}

TEST(ComstatConversionTest, FlagsAndQueueCountsCross) {
    ::COMSTAT native{};
    native.fCtsHold = 1;
    native.fXoffSent = 1;
    native.fTxim = 1;
    // A 25-bit value with its top bit set, so a narrower field on the seam's side would change it.
    native.fReserved = 0x1234567;
    native.cbInQue = 32640;
    native.cbOutQue = 1280;
    const platform::COMSTAT seam = platform::win32::FromWin32(native);
    EXPECT_EQ(seam.fCtsHold, 1u);
    EXPECT_EQ(seam.fDsrHold, 0u);
    EXPECT_EQ(seam.fRlsdHold, 0u);
    EXPECT_EQ(seam.fXoffHold, 0u);
    EXPECT_EQ(seam.fXoffSent, 1u);
    EXPECT_EQ(seam.fEof, 0u);
    EXPECT_EQ(seam.fTxim, 1u);
    EXPECT_EQ(seam.fReserved, 0x1234567u);
    EXPECT_EQ(seam.cbInQue, 32640u);
    EXPECT_EQ(seam.cbOutQue, 1280u);
}

}  // namespace
