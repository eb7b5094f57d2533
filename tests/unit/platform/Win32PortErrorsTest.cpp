// What Windows' error codes mean for a port, and its messages as the tools show
// them: one line of UTF-8.
#include "platform/Win32PortErrors.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::DWORD;
using platform::PortProblem;
using platform::PortStep;

// The step is part of the question, because one code means different things at different steps:
// ERROR_GEN_FAILURE is Other while opening, but Gone once settings or a transfer fail with it.
struct CodeCase {
    PortStep step;
    DWORD code;
    PortProblem problem;
};

class Win32PortProblem : public ::testing::TestWithParam<CodeCase> {};

// The mapping takes nothing but the step and the code, so each row runs without a port and without
// a last error having been set.
TEST_P(Win32PortProblem, IsWhatTheCodeMeansAtThatStep) {
    const CodeCase& c = GetParam();
    EXPECT_EQ(platform::ProblemOfWin32Error(c.step, c.code), c.problem);
}

// Pairs of rows pin the places where the step decides: ERROR_INVALID_FUNCTION gives NotASerialPort
// at Settings but NoModemLines at ModemLines, and ERROR_ACCESS_DENIED gives Busy at Open but Other
// at Transfer. A change that looks at the code alone breaks one row of such a pair. There is no
// name generator here, so GoogleTest numbers the tests by position, and a row put in the middle
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Codes, Win32PortProblem,
    ::testing::Values(CodeCase{PortStep::Open, platform::ERROR_FILE_NOT_FOUND, PortProblem::NoSuchPort},
                      CodeCase{PortStep::Open, platform::ERROR_PATH_NOT_FOUND, PortProblem::NoSuchPort},
                      CodeCase{PortStep::Open, platform::ERROR_INVALID_NAME, PortProblem::NoSuchPort},
                      CodeCase{PortStep::Open, platform::ERROR_BAD_NETPATH, PortProblem::NoSuchPort},
                      CodeCase{PortStep::Open, platform::ERROR_DEVICE_NOT_CONNECTED, PortProblem::NoSuchPort},
                      // Windows reports a port that another program holds as access denied.
                      CodeCase{PortStep::Open, platform::ERROR_ACCESS_DENIED, PortProblem::Busy},
                      CodeCase{PortStep::Open, platform::ERROR_SHARING_VIOLATION, PortProblem::Busy},
                      CodeCase{PortStep::Open, platform::ERROR_GEN_FAILURE, PortProblem::Other},
                      CodeCase{PortStep::Settings, platform::ERROR_INVALID_FUNCTION, PortProblem::NotASerialPort},
                      CodeCase{PortStep::Settings, platform::ERROR_INVALID_HANDLE, PortProblem::NotASerialPort},
                      CodeCase{PortStep::Settings, platform::ERROR_NOT_SUPPORTED, PortProblem::NotASerialPort},
                      CodeCase{PortStep::Settings, platform::ERROR_INVALID_PARAMETER, PortProblem::Other},
                      CodeCase{PortStep::Settings, platform::ERROR_GEN_FAILURE, PortProblem::Gone},
                      CodeCase{PortStep::ModemLines, platform::ERROR_INVALID_FUNCTION, PortProblem::NoModemLines},
                      CodeCase{PortStep::ModemLines, platform::ERROR_DEVICE_REMOVED, PortProblem::Gone},
                      CodeCase{PortStep::Transfer, platform::ERROR_GEN_FAILURE, PortProblem::Gone},
                      CodeCase{PortStep::Transfer, platform::ERROR_BAD_COMMAND, PortProblem::Gone},
                      CodeCase{PortStep::Transfer, platform::ERROR_IO_DEVICE, PortProblem::Gone},
                      CodeCase{PortStep::Transfer, platform::ERROR_NO_SUCH_DEVICE, PortProblem::Gone},
                      CodeCase{PortStep::Transfer, platform::ERROR_OPERATION_ABORTED, PortProblem::Aborted},
                      CodeCase{PortStep::Transfer, platform::ERROR_ACCESS_DENIED, PortProblem::Other},
                      CodeCase{PortStep::Transfer, platform::ERROR_INVALID_PARAMETER, PortProblem::Other}));

struct TextCase {
    // Becomes part of the test's name through the generator below, so it has to be unique within
    // the list and made of letters and digits, without spaces.
    const char* name;
    std::u16string message;
    // The expected UTF-8, with bytes beyond ASCII written as escapes so that the result does not
    // depend on how the compiler reads this source.
    std::string text;
};

class SystemMessage : public ::testing::TestWithParam<TextCase> {};

// Three rules work together: a run of white space, line breaks included, becomes one space; white
// space at both ends goes; then a closing full stop goes. The order matters: in "  A
// device\tattached.  " the stop is last only once the spaces behind it are gone, which gives "A
// device attached".
TEST_P(SystemMessage, IsOneLineOfUtf8WithoutTheClosingStop) {
    const TextCase& c = GetParam();
    EXPECT_EQ(platform::SystemMessageText(c.message), c.text);
}

// Only the ASCII full stop is dropped: the Japanese row keeps its ideographic stop U+3002, the
// final bytes E3 80 82. A message of nothing but a line break comes out empty.
INSTANTIATE_TEST_SUITE_P(
    Texts, SystemMessage,
    ::testing::Values(
        TextCase{"Plain", u"Access is denied.\r\n", "Access is denied"},
        TextCase{"TwoLines", u"The request could not be performed\r\nbecause of an I/O device error.\r\n",
                 "The request could not be performed because of an I/O device error"},
        TextCase{"Spaces", u"  A  device\tattached.  ", "A device attached"},
        TextCase{"German", u"Zugriff verweigert.\r\n", "Zugriff verweigert"},
        TextCase{"Umlauts", u"Das Ger\u00E4t ist nicht bereit.\r\n", "Das Ger\xC3\xA4t ist nicht bereit"},
        TextCase{"Japanese", u"\u30A2\u30AF\u30BB\u30B9\u304C\u62D2\u5426\u3055\u308C\u307E\u3057\u305F\u3002\r\n",
                 "\xE3\x82\xA2\xE3\x82\xAF\xE3\x82\xBB\xE3\x82\xB9\xE3\x81\x8C\xE6\x8B\x92\xE5\x90\xA6\xE3\x81\x95"
                 "\xE3\x82\x8C\xE3\x81\xBE\xE3\x81\x97\xE3\x81\x9F\xE3\x80\x82"},
        TextCase{"APair", u"\U0001F50C gone.", "\xF0\x9F\x94\x8C gone"},
        // A lone surrogate cannot be UTF-8: U+FFFD, and the pair beside it stays.
        TextCase{"ALoneSurrogate", std::u16string(u"bad ") + char16_t(0xD800) + u" \U0001F50C.",
                 "bad \xEF\xBF\xBD \xF0\x9F\x94\x8C"},
        TextCase{"Empty", u"\r\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
