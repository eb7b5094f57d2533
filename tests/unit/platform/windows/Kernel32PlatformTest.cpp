// The native platform on Windows, against the real system: what the link
// relies on from each call, on names and files that the tests make themselves.
// No test opens a serial port: a COM name is first checked to have no device.
#include "platform/Platform.h"

// The seam's names, taken before <windows.h> makes macros of them.
namespace {
namespace seam {
const platform::HANDLE kInvalidHandle = platform::INVALID_HANDLE_VALUE;
constexpr platform::DWORD kReadWrite = platform::GENERIC_READ | platform::GENERIC_WRITE;
constexpr platform::DWORD kOpenExisting = platform::OPEN_EXISTING;
constexpr platform::DWORD kSetDtr = platform::SETDTR;
constexpr platform::DWORD kClrRts = platform::CLRRTS;
constexpr platform::DWORD kTxEmpty = platform::EV_TXEMPTY;
constexpr platform::DWORD kInvalidHandleError = platform::ERROR_INVALID_HANDLE;
constexpr platform::DWORD kSharingViolation = platform::ERROR_SHARING_VIOLATION;
constexpr platform::DWORD kIoDeviceError = platform::ERROR_IO_DEVICE;
}  // namespace seam
}  // namespace

#include "platform/windows/Win32Conversions.h"  // it brings <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using platform::Native;

bool DosDeviceExists(const std::u16string& name) {
    wchar_t target[512];
    return ::QueryDosDeviceW(reinterpret_cast<const wchar_t*>(name.c_str()), target, 512) != 0;
}

// The handle of a file this test made, closed at the end of the test.
class OwnedHandle {
public:
    explicit OwnedHandle(platform::HANDLE handle) : handle_(handle) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() {
        if (Valid()) ::CloseHandle(handle_);
    }
    platform::HANDLE Get() const { return handle_; }
    bool Valid() const { return handle_ != seam::kInvalidHandle && handle_ != nullptr; }
    platform::HANDLE Release() {
        platform::HANDLE h = handle_;
        handle_ = seam::kInvalidHandle;
        return h;
    }

private:
    platform::HANDLE handle_;
};

// An ordinary file of the test's own in the temporary folder, deleted at the end.
class TempFile {
public:
    TempFile() {
        wchar_t folder[MAX_PATH + 1];
        wchar_t name[MAX_PATH + 1];
        EXPECT_NE(::GetTempPathW(MAX_PATH + 1, folder), 0u);
        EXPECT_NE(::GetTempFileNameW(folder, L"vtl", 0, name), 0u);
        for (const wchar_t* c = name; *c != L'\0'; ++c) path_.push_back(static_cast<char16_t>(*c));
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { ::DeleteFileW(reinterpret_cast<const wchar_t*>(path_.c_str())); }
    const char16_t* Path() const { return path_.c_str(); }

private:
    std::u16string path_;
};

platform::HANDLE OpenLikeTheLink(const char16_t* name) {
    return Native().CreateFileW(name, seam::kReadWrite, 0, nullptr, seam::kOpenExisting, 0, nullptr);
}

// COM6: no live test links it (they run beside this one, in the same prefix;
// the interruption test's COM9 came and went between the check and the open).
TEST(Kernel32PlatformTest, NamesWithNothingBehindThemDoNotOpen) {
    const std::vector<std::u16string> names = {u"COM6", u"\\\\.\\COM250", u"", u"VantrelNoSuchPort"};
    for (const std::u16string& name : names) {
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        if (name.rfind(u"COM", 0) == 0 || name.rfind(u"\\\\.\\COM", 0) == 0) {
            const std::u16string device = name.rfind(u"\\\\.\\", 0) == 0 ? name.substr(4) : name;
            if (DosDeviceExists(device)) GTEST_SKIP() << "this machine has a port of that name; not opened";
        }
        ::SetLastError(0);
        OwnedHandle port(OpenLikeTheLink(name.c_str()));
        EXPECT_FALSE(port.Valid());
        EXPECT_EQ(port.Get(), seam::kInvalidHandle);
        EXPECT_NE(Native().GetLastError(), 0u);
    }
}

TEST(Kernel32PlatformTest, TheLastErrorIsThatOfTheFailedCall) {
    ::SetLastError(0);
    OwnedHandle missing(OpenLikeTheLink(u"C:\\vantrel-no-such-folder\\no-such-file"));
    ASSERT_FALSE(missing.Valid());
    EXPECT_EQ(Native().GetLastError(), static_cast<platform::DWORD>(ERROR_PATH_NOT_FOUND));
    ::SetLastError(1117);
    EXPECT_EQ(Native().GetLastError(), seam::kIoDeviceError);
}

// The reason on the error line: the system's own words, with the number.
TEST(Kernel32PlatformTest, DescribesAnErrorInTheSystemsWordsWithItsNumber) {
    const std::string text = Native().ExplainPortError(platform::PortStep::Open, ERROR_FILE_NOT_FOUND, u"COM6").system;
    EXPECT_NE(text.find(", error 2"), std::string::npos) << text;
    EXPECT_GT(text.size(), std::string(", error 2").size()) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << text;
}

// What a failed open means, from the code alone and the name looked at again:
// a folder is refused as access denied, but it is no port that someone holds.
TEST(Kernel32PlatformTest, ExplainsAFailedOpenByItsCodeAndTheName) {
    TempFile file;
    const std::u16string folder = std::u16string(file.Path()) + u".folder";
    ASSERT_TRUE(::CreateDirectoryW(reinterpret_cast<const wchar_t*>(folder.c_str()), nullptr));
    ::SetLastError(0);
    OwnedHandle refused(OpenLikeTheLink(folder.c_str()));
    ASSERT_FALSE(refused.Valid());
    const platform::DWORD code = Native().GetLastError();
    const platform::PortErrorReason reason = Native().ExplainPortError(platform::PortStep::Open, code, folder.c_str());
    EXPECT_EQ(reason.problem, platform::PortProblem::NotASerialPort) << code;
    EXPECT_EQ(reason.detail, "it is a folder");
    ::RemoveDirectoryW(reinterpret_cast<const wchar_t*>(folder.c_str()));

    // A file opens, and its line settings cannot be read.
    OwnedHandle port(OpenLikeTheLink(file.Path()));
    ASSERT_TRUE(port.Valid());
    platform::DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_EQ(Native().GetCommState(port.Get(), &dcb), platform::kFalse);
    const platform::DWORD settings = Native().GetLastError();
    const platform::PortErrorReason fileReason =
        Native().ExplainPortError(platform::PortStep::Settings, settings, file.Path());
    EXPECT_EQ(fileReason.problem, platform::PortProblem::NotASerialPort) << settings;
    EXPECT_EQ(fileReason.detail, "it is a file");

    // A name that is no file is not looked at: a held COM port is busy.
    const platform::PortErrorReason busy =
        Native().ExplainPortError(platform::PortStep::Open, ERROR_ACCESS_DENIED, u"COM9");
    EXPECT_EQ(busy.problem, platform::PortProblem::Busy);
    EXPECT_EQ(busy.detail, "");
    // The system's words, one line, with the code.
    const std::string suffix = ", error 5";
    ASSERT_GT(busy.system.size(), suffix.size()) << busy.system;
    EXPECT_EQ(busy.system.substr(busy.system.size() - suffix.size()), suffix);
    EXPECT_EQ(busy.system.find_first_of("\r\n"), std::string::npos) << busy.system;
    EXPECT_NE(busy.system[busy.system.size() - suffix.size() - 1], '.') << busy.system;
}

TEST(Kernel32PlatformTest, AnOrdinaryFileOpensButIsNoSerialPort) {
    TempFile file;
    OwnedHandle port(OpenLikeTheLink(file.Path()));
    ASSERT_TRUE(port.Valid()) << "error " << ::GetLastError();

    platform::DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = 1234;
    dcb.wReserved = 0x5555;
    EXPECT_EQ(Native().GetCommState(port.Get(), &dcb), platform::kFalse);
    EXPECT_NE(Native().GetLastError(), 0u);
    // A failed read leaves the caller's record as it was.
    EXPECT_EQ(dcb.BaudRate, 1234u);
    EXPECT_EQ(dcb.wReserved, 0x5555);

    platform::COMMTIMEOUTS timeouts{7, 7, 7, 7, 7};
    EXPECT_EQ(Native().GetCommTimeouts(port.Get(), &timeouts), platform::kFalse);
    EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 7u);

    EXPECT_EQ(Native().CloseHandle(port.Release()), platform::kTrue);
}

// Every port call the link makes reports failure on a handle that is no port.
TEST(Kernel32PlatformTest, PortCallsFailOnAnOrdinaryFile) {
    TempFile file;
    OwnedHandle port(OpenLikeTheLink(file.Path()));
    ASSERT_TRUE(port.Valid());
    platform::Platform& os = Native();
    const platform::HANDLE h = port.Get();

    struct Call {
        const char* name;
        std::function<platform::BOOL()> run;
    };
    platform::DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = 9600;
    dcb.ByteSize = 8;
    platform::COMMTIMEOUTS timeouts{0, 0, 1100, 0, 1000};
    platform::DWORD mask = 0;
    platform::DWORD errors = 0;
    platform::COMSTAT status{};
    const std::vector<Call> calls = {
        {"GetCommState", [&] { return os.GetCommState(h, &dcb); }},
        {"SetCommState", [&] { return os.SetCommState(h, &dcb); }},
        {"GetCommTimeouts", [&] { return os.GetCommTimeouts(h, &timeouts); }},
        {"SetCommTimeouts", [&] { return os.SetCommTimeouts(h, &timeouts); }},
        {"GetCommMask", [&] { return os.GetCommMask(h, &mask); }},
        {"SetCommMask", [&] { return os.SetCommMask(h, seam::kTxEmpty); }},
        {"SetupComm", [&] { return os.SetupComm(h, 32640, 1280); }},
        {"EscapeCommFunction(SETDTR)", [&] { return os.EscapeCommFunction(h, seam::kSetDtr); }},
        {"EscapeCommFunction(CLRRTS)", [&] { return os.EscapeCommFunction(h, seam::kClrRts); }},
        {"ClearCommError", [&] { return os.ClearCommError(h, &errors, &status); }},
    };
    for (const Call& call : calls) {
        SCOPED_TRACE(call.name);
        ::SetLastError(0);
        EXPECT_EQ(call.run(), platform::kFalse);
        EXPECT_NE(os.GetLastError(), 0u);
    }
}

// The share mode reaches the system: a file held with share mode 0 cannot be
// opened a second time. (Serial ports get the same from the system natively.)
TEST(Kernel32PlatformTest, ShareModeZeroKeepsASecondOpenOut) {
    TempFile file;
    OwnedHandle first(OpenLikeTheLink(file.Path()));
    ASSERT_TRUE(first.Valid());
    OwnedHandle second(OpenLikeTheLink(file.Path()));
    EXPECT_FALSE(second.Valid());
    EXPECT_EQ(Native().GetLastError(), seam::kSharingViolation);
}

TEST(Kernel32PlatformTest, WriteAndReadReportTheirCounts) {
    TempFile file;
    OwnedHandle handle(OpenLikeTheLink(file.Path()));
    ASSERT_TRUE(handle.Valid());
    platform::Platform& os = Native();

    const std::uint8_t frame[] = {0x05, 0x00, 0x03, 0x01, 0x90, 0x28, 0xBF};
    platform::DWORD written = 0xDEADBEEF;
    ASSERT_EQ(os.WriteFile(handle.Get(), frame, sizeof frame, &written, nullptr), platform::kTrue);
    EXPECT_EQ(written, sizeof frame);

    ASSERT_NE(::SetFilePointer(handle.Get(), 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    std::uint8_t back[16] = {};
    platform::DWORD read = 0xDEADBEEF;
    ASSERT_EQ(os.ReadFile(handle.Get(), back, sizeof back, &read, nullptr), platform::kTrue);
    ASSERT_EQ(read, sizeof frame);
    EXPECT_EQ(std::memcmp(back, frame, sizeof frame), 0);

    // At the end a read succeeds with nothing, and says so.
    read = 0xDEADBEEF;
    ASSERT_EQ(os.ReadFile(handle.Get(), back, sizeof back, &read, nullptr), platform::kTrue);
    EXPECT_EQ(read, 0u);
}

TEST(Kernel32PlatformTest, AFailedWriteReportsNoBytes) {
    platform::DWORD written = 0xDEADBEEF;
    const std::uint8_t byte = 0x0F;
    ::SetLastError(0);
    EXPECT_EQ(Native().WriteFile(seam::kInvalidHandle, &byte, 1, &written, nullptr), platform::kFalse);
    EXPECT_EQ(written, 0u);
    EXPECT_NE(Native().GetLastError(), 0u);
}

TEST(Kernel32PlatformTest, CloseHandleReportsAHandleThatIsNotOpen) {
    TempFile file;
    OwnedHandle handle(OpenLikeTheLink(file.Path()));
    ASSERT_TRUE(handle.Valid());
    const platform::HANDLE h = handle.Release();
    EXPECT_EQ(Native().CloseHandle(h), platform::kTrue);
    EXPECT_EQ(Native().CloseHandle(h), platform::kFalse);
    EXPECT_EQ(Native().GetLastError(), seam::kInvalidHandleError);
}

TEST(Kernel32PlatformTest, SleepWaitsAtLeastAsLongAsAsked) {
    const auto start = std::chrono::steady_clock::now();
    Native().Sleep(60);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The system clock ticks coarsely; a pause never ends a whole tick early.
    EXPECT_GE(elapsed, std::chrono::milliseconds(45));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(Kernel32PlatformTest, NativeIsOneObject) { EXPECT_EQ(&Native(), &Native()); }

TEST(Kernel32PlatformTest, TheSeamsInvalidHandleIsTheSystems) { EXPECT_EQ(seam::kInvalidHandle, INVALID_HANDLE_VALUE); }

}  // namespace
