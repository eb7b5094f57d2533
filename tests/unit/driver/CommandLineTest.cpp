/*
 * Checks the conversions between the bytes of a command line and UTF-16. There are two ways to
 * treat bytes that are not UTF-8: Utf8ToUtf16 replaces them with U+FFFD and loses them, while
 * BytesToUtf16 keeps each one as a lone surrogate, so that Utf16ToBytes can restore it.
 * WideArguments uses the second way for a whole argument list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/CommandLine.h"

namespace {

struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
};

TEST(Utf8ToUtf16, DecodesWellFormedTextAndReplacesEveryIllFormedPart) {
    // One U+FFFD stands for the longest part that could still have begun a character. E2 82 cut
    // short gives one, but E0 80 AF gives three, because 80 may not follow E0 and each byte then
    // fails alone.
    const Case cases[] = {
        {"ASCII", "COM7", u"COM7"},
        {"empty", "", u""},
        {"two bytes", "Z\xC3\xBCrich", u"Z\u00FCrich"},
        {"three bytes", "\xE2\x82\xAC", u"\u20AC"},
        {"four bytes, a surrogate pair", "\xF0\x9F\x90\xA0", u"\U0001F420"},
        {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {"a stray continuation byte", "a\x80z", u"a\uFFFDz"},
        {"a lead byte that cannot start anything", "\xC0\xC1\xF5\xFF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"an overlong form", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"an encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"cut short at the end", "ab\xE2\x82", u"ab\uFFFD"},
        {"cut short by a new character", "\xE2\x82z", u"\uFFFDz"},
        {"cut short by another lead byte", "\xF0\x9F\xC3\xBC", u"\uFFFD\u00FC"},
        {"a zero byte inside", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const Case& c : cases) EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.name;
}

TEST(WideArguments, ConvertsEachArgumentAndEndsWithANullPointer) {
    const char* argv[] = {"vantrel", "COM7", "\xFF", nullptr};
    const WideArguments arguments(3, argv);
    ASSERT_EQ(arguments.Count(), 3);
    EXPECT_EQ(std::u16string(arguments.Values()[0]), u"vantrel");
    EXPECT_EQ(std::u16string(arguments.Values()[1]), u"COM7");
    // The byte 0xFF becomes 0xDC00 + 0xFF = 0xDCFF.
    EXPECT_EQ(std::u16string(arguments.Values()[2]), std::u16string{0xDCFF});
    EXPECT_EQ(arguments.Values()[3], nullptr);
}

// Arguments are bytes: what is UTF-8 decodes, every other byte travels as one
// lone surrogate of its own, and the bytes come back unchanged.
TEST(BytesToUtf16, CarriesEveryByteAndGivesItBack) {
    // ED B2 80 would decode to 0xDC80, the very unit that stands for a lone byte 80. Keeping it as
    // three units is what makes the way back unambiguous.
    const Case cases[] = {
        {"ASCII", "COM7", u"COM7"},
        {"UTF-8", "p\xC3\xB6rt-\xF0\x9F\x98\x80", u"p\u00F6rt-\U0001F600"},
        {"a byte that is no UTF-8", "port\xFF", std::u16string(u"port") + char16_t{0xDCFF}},
        {"a stray continuation byte", "a\x80z", std::u16string{u'a', 0xDC80, u'z'}},
        {"cut short: each byte of the part", "ab\xE2\x82", std::u16string{u'a', u'b', 0xDCE2, 0xDC82}},
        {"an encoded surrogate stays three bytes", "\xED\xB2\x80", std::u16string{0xDCED, 0xDCB2, 0xDC80}},
        {"Latin-1", "Z\xFCrich", std::u16string{u'Z', 0xDCFC, u'r', u'i', u'c', u'h'}},
        {"after a pair", "\xF0\x9F\x98\x80\xFF", std::u16string(u"\U0001F600") + char16_t{0xDCFF}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BytesToUtf16(c.utf8), c.utf16) << c.name;
        EXPECT_EQ(platform::Utf16ToBytes(c.utf16), c.utf8) << c.name;
    }
    // Every byte value, alone and after each other one.
    for (int a = 0; a < 256; ++a) {
        // Pairs matter because two bytes can join into one character: C3 BC becomes a single unit
        // and must come back as two bytes.
        for (int b = 0; b < 256; ++b) {
            const std::string bytes{static_cast<char>(a), static_cast<char>(b)};
            ASSERT_EQ(platform::Utf16ToBytes(BytesToUtf16(bytes)), bytes) << a << " " << b;
        }
    }
}

TEST(Utf16ToBytes, RefusesSurrogatesThatCarryNoByte) {
    // Only 0xDC80 to 0xDCFF stand for bytes. The first two values lie just outside that range, and
    // the last text shows that one bad unit makes the whole conversion fail.
    for (const std::u16string& text :
         {std::u16string{0xDC7F}, std::u16string{0xDD00}, std::u16string{0xD800}, std::u16string{u'a', 0xDE00, u'z'}}) {
        EXPECT_EQ(platform::Utf16ToBytes(text), std::nullopt);
    }
}

}  // namespace
