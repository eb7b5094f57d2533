// The frame checksum: XOR of the body, and its verification.
#include <gtest/gtest.h>

#include <vector>

#include "LinkTestSupport.h"

namespace {

using link_test::Text;

TEST(Checksum, IsTheXorOfTheBodyStartingFromZero) {
    struct Case {
        std::vector<std::uint8_t> body;
        std::uint8_t sum;
    };
    // The second case step by step: 05 ^ 03 = 06, ^ 01 = 07, ^ 90 = 97, ^ 28 = BF. Two equal bytes
    // cancel to 0.
    for (const Case& c : {Case{{0x0F, 0x00, 0x00}, 0x0F}, Case{{0x05, 0x00, 0x03, 0x01, 0x90, 0x28}, 0xBF},
                          Case{{0x00}, 0x00}, Case{{0xFF}, 0xFF}, Case{{0xAA, 0xAA}, 0x00}, Case{{0x01, 0x02}, 0x03}}) {
        EXPECT_EQ(Checksum(c.body.data(), static_cast<std::int32_t>(c.body.size())), c.sum);
    }
}

TEST(Checksum, CoversOnlyTheGivenLength) {
    const std::uint8_t data[] = {0x10, 0x20, 0x40};
    // Taking in the third byte as well would give 0x70.
    EXPECT_EQ(Checksum(data, 2), 0x30);
}

TEST(Checksum, RefusesABodyShorterThanOneByte) {
    for (std::int32_t length : {0, -1, INT32_MIN}) {
        try {
            // With a null pointer, the length has to be refused before any byte is read.
            Checksum(nullptr, length);
            ADD_FAILURE() << length;
        } catch (const sAPI_CriticalError& e) {
            EXPECT_EQ(e.ErrorCode, 2);
            EXPECT_EQ(Text(e.what()), u"Attempt to checksum Null buffer");
        }
    }
}

TEST(VerifyChecksum, IsZeroExactlyWhenTheLastByteIsTheChecksum) {
    const std::uint8_t good[] = {0x01, 0x02, 0x03};
    const std::uint8_t bad[] = {0x01, 0x02, 0x04};
    // The first argument counts the body alone, so the received checksum is the byte at index 2.
    EXPECT_EQ(VerifyChecksum(2, good), 0);
    // The computed byte minus the received one, as unsigned bytes.
    EXPECT_EQ(VerifyChecksum(2, bad), 0x03 - 0x04);
    const std::uint8_t high[] = {0xF0, 0x01};
    // This is 239; signed bytes would give -16 - 1 = -17.
    EXPECT_EQ(VerifyChecksum(1, high), 0xF0 - 0x01);
}

TEST(VerifyChecksum, AFrameWithoutBodyIsAlwaysBadAndNothingEscapes) {
    const std::uint8_t lone[] = {0x00};
    // The XOR of nothing would be 0 and match this byte, so the missing body itself has to count
    // as the error. Checksum's exception for it must not come out.
    EXPECT_EQ(VerifyChecksum(0, lone), -1);
    EXPECT_EQ(VerifyChecksum(-5, nullptr), -1);
}

}  // namespace
