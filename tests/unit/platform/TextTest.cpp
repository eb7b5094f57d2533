// The text conversions that every platform shares. UTF-8 to UTF-16 is tested
// with the command line that uses it (tests/unit/driver).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/Text.h"

namespace {

struct Case {
    const char* name;
    std::u16string utf16;
    std::optional<std::string> strict;  // nothing: refused
    std::string keeping;
};

TEST(Utf16ToUtf8, EncodesWellFormedTextAndTellsWhatBecomesOfUnpairedSurrogates) {
    const Case cases[] = {
        {"ASCII", u"COM7", "COM7", "COM7"},
        {"empty", u"", "", ""},
        {"two bytes", u"Z\u00FCrich", "Z\xC3\xBCrich", "Z\xC3\xBCrich"},
        {"three bytes", u"\u20AC", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"a surrogate pair", u"\U0001F420", "\xF0\x9F\x90\xA0", "\xF0\x9F\x90\xA0"},
        {"highest code point", u"\U0010FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"a high surrogate at the end", std::u16string(u"a") + char16_t{0xD800}, std::nullopt, "a\xED\xA0\x80"},
        {"a high surrogate before another character", std::u16string{0xDBFF, u'z'}, std::nullopt, "\xED\xAF\xBFz"},
        {"a low surrogate alone", std::u16string{u'a', 0xDC00, u'z'}, std::nullopt, "a\xED\xB0\x80z"},
        {"a pair's halves swapped", std::u16string{0xDE00, 0xD83D}, std::nullopt, "\xED\xB8\x80\xED\xA0\xBD"},
        {"two high surrogates, then a low", std::u16string{0xD83D, 0xD83D, 0xDE00}, std::nullopt,
         "\xED\xA0\xBD\xF0\x9F\x98\x80"},
        {"a zero inside", std::u16string(u"a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::Utf16ToUtf8(c.utf16), c.strict) << c.name;
        EXPECT_EQ(platform::Utf16ToUtf8KeepingLoneSurrogates(c.utf16), c.keeping) << c.name;
    }
}

}  // namespace
