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
    EXPECT_EQ(std::u16string(arguments.Values()[2]), u"\uFFFD");
    EXPECT_EQ(arguments.Values()[3], nullptr);
}

}  // namespace
