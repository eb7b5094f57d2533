// The text conversions that every platform shares, and names as lines for
// people show them. UTF-8 to UTF-16 is tested with the command line that uses
// it (tests/unit/driver).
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

// Every text the entry point makes of UTF-16 comes back unit for unit, lone
// surrogates too; other bytes that are no UTF-8 become U+FFFD.
TEST(Utf8ToUtf16KeepingLoneSurrogates, GivesBackWhatTheOtherWayMade) {
    for (const std::u16string& text :
         {std::u16string(u"COM7"), std::u16string(u"Z\u00FCrich\U0001F420"), std::u16string{u'a', 0xD800},
          std::u16string{0xDC00, u'z'}, std::u16string{0xDE00, 0xD83D}, std::u16string{0xD83D, 0xD83D, 0xDE00}}) {
        EXPECT_TRUE(platform::Utf8ToUtf16KeepingLoneSurrogates(platform::Utf16ToUtf8KeepingLoneSurrogates(text)) ==
                    text);
    }
    EXPECT_TRUE(platform::Utf8ToUtf16KeepingLoneSurrogates("a\xFF\xC3") == u"a\uFFFD\uFFFD");
}

// As `ls --quoting-style=shell-escape` shows each name in a UTF-8 locale (the
// quoted forms are its own), where a name needs quoting for a byte that is no
// printable text or for a single quote; other names are shown as they are.
TEST(ShownName, EscapesWhatATerminalWouldTakeAsLsDoes) {
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"C:\\Users\\a b\\backup (1).vantrel", "C:\\Users\\a b\\backup (1).vantrel"},
        {"Z\xC3\xBCrich \xE2\x82\xAC", "Z\xC3\xBCrich \xE2\x82\xAC"},
        {"a\nb", "'a'$'\\n''b'"},
        {"\nb", "''$'\\n''b'"},
        {"\t", "''$'\\t'"},
        {"a\a\b\f\v\rb", "'a'$'\\a\\b\\f\\v\\r''b'"},
        {"\x1b[31m", "''$'\\033''[31m'"},
        {"a\x01\x02z", "'a'$'\\001\\002''z'"},
        {"\x7f", "''$'\\177'"},
        {"x\xFF", "'x'$'\\377'"},
        {"\xE2(", "''$'\\342''('"},
        {"\xED\xA0\x80", "''$'\\355\\240\\200'"},  // a surrogate's three bytes
        {"\xC2\x85", "''$'\\302\\205'"},           // U+0085, a C1 control
        {"\xE2\x80\xA8", "''$'\\342\\200\\250'"},  // U+2028
        {"it's", "\"it's\""},
        {"a'b c", "\"a'b c\""},
        {"a'b$c", "'a'\\''b$c'"},
        {"it's (1)", "'it'\\''s (1)'"},
        {"x#'s", "'x#'\\''s'"},
        {"\x01'", "''$'\\001'\\'''"},
        {"it's\x01", "'it'\\''s'$'\\001'"},  // ls puts an empty '' in front
    };
    for (const auto& c : cases) EXPECT_EQ(platform::ShownName(c.name), c.shown) << c.name;
}

}  // namespace
