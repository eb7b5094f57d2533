// Files on Windows: what a read refuses before it reads, where a new file may
// go, and writing one safely (nothing left behind, a file made at the
// destination meanwhile kept, a replaced file's place taken only at the end).
#include "platform/Files.h"

#include "platform/windows/LeanWindows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Runs the file functions on real files in a directory of the test's own. Folder hands each test
// an empty directory, Put and Contents prepare and inspect files without going through the code
// under test, and Names shows whether a stray file stayed behind. The writing tests go from
// CreateOutputFile to Write to Commit, or drop the object before Commit to see it abandoned. In
// both cases the object is destroyed before the directory is listed, since its end is part of what
// is checked.
class Folder {
public:
    Folder() {
        // The process id keeps test programs that run side by side apart, and the test's name
        // keeps the tests of one program apart. A test must be running, because
        // current_test_info() is null outside one.
        path_ =
            std::filesystem::temp_directory_path() / ("vantrel-files-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a directory left by a run that was cut short could otherwise
        // add names to this test's listing.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~Folder() {
        // The overload with an error code does not throw for a file that cannot be deleted, for
        // example one still open; a throw from a destructor would end the test program.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    std::string File(const std::string& name) const { return (path_ / name).string(); }
    std::string Path() const { return path_.string(); }
    std::wstring WidePath() const { return path_.wstring(); }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            names.push_back(entry.path().filename().string());
        }
        // The directory iterator promises no order, so the names are sorted to compare with a
        // fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::filesystem::path path_;
};

// A file that cannot be opened reads as an empty string, the same as an empty file. Names tells
// the two apart.
std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary stream closes at the end of the statement, so the bytes are written and the file
// is released before the next call looks at it.
void Put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

const std::uint8_t kNew[] = {'n', 'e', 'w'};

TEST(WindowsFiles, AReadRefusesAllButASmallRegularFile) {
    Folder folder;
    Put(folder.File("small"), "12345");
    {
        // 2 GiB without writing them (the C library's resize takes less).
        const HANDLE big = ::CreateFileW((folder.WidePath() + L"\\big").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                         FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(big, INVALID_HANDLE_VALUE);
        LARGE_INTEGER at{};
        // The shift is done in 64 bits: 2 << 30 is 2147483648, one more than a signed 32-bit
        // number holds, so a size cut to that type would show up here.
        at.QuadPart = LONGLONG{2} << 30;
        // SetEndOfFile puts the end at the current file pointer, so the pointer has to move first.
        EXPECT_TRUE(::SetFilePointerEx(big, at, nullptr, FILE_BEGIN) && ::SetEndOfFile(big));
        ::CloseHandle(big);
    }
    EXPECT_EQ(platform::ReadRegularFile(folder.File("small"), 5), (std::vector<std::uint8_t>{'1', '2', '3', '4', '5'}));
    try {
        platform::ReadRegularFile(folder.File("big"), 32831);
        ADD_FAILURE() << "read";
    } catch (const platform::FileTooLarge& e) {
        EXPECT_EQ(e.Size(), std::uint64_t{2} << 30);
    }
    // The limit is inclusive: the same five bytes are read with a limit of 5 and refused with 4.
    EXPECT_THROW(platform::ReadRegularFile(folder.File("small"), 4), platform::FileTooLarge);
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {folder.Path(), "is a folder, not a file"},
        {"NUL", "is a device, not a file"},
        {folder.File("nul.txt"), "is a device, not a file"},
        {"\\\\.\\COM9", "is a device, not a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            platform::ReadRegularFile(c.path, 32831);
            ADD_FAILURE() << "read";
        } catch (const platform::FileError& e) {
            EXPECT_EQ(e.Message(), c.message);
        }
    }
    EXPECT_THROW(platform::ReadRegularFile(folder.File("none"), 10), platform::FileError);
}

TEST(WindowsFiles, DestinationsRefused) {
    Folder folder;
    Put(folder.File("file"), "x");
    EXPECT_NO_THROW(platform::CheckDestination(folder.File("new"), false));
    EXPECT_NO_THROW(platform::CheckDestination(folder.File("file"), true));
    EXPECT_THROW(platform::CheckDestination(folder.File("file"), false), platform::DestinationExists);
    // Leave to replace covers files only; a folder is refused even with it.
    EXPECT_THROW(platform::CheckDestination(folder.Path(), true), platform::FileError);
    EXPECT_THROW(platform::CheckDestination(folder.File("none\\x"), false), platform::FileError);
    EXPECT_THROW(platform::CheckDestination(folder.File("NUL"), true), platform::FileError);
    EXPECT_THROW(platform::CheckDestination("CON", true), platform::FileError);
    EXPECT_EQ(Contents(folder.File("file")), "x");
}

TEST(WindowsFiles, AFileNeverCommittedLeavesNothingAndACommittedOneIsInPlace) {
    Folder folder;
    const std::string destination = folder.File("backup.vbk");
    Put(destination, "old");
    {
        auto file = platform::CreateOutputFile(destination, 100, true);
        file->Write(kNew, sizeof kNew);
    }
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"backup.vbk"});
    EXPECT_EQ(Contents(destination), "old");
    {
        auto file = platform::CreateOutputFile(destination, 100, true);
        file->Write(kNew, sizeof kNew);
        file->Commit();
    }
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"backup.vbk"});
    EXPECT_EQ(Contents(destination), "new");  // what was reserved beyond the bytes is given back
}

TEST(WindowsFiles, AFileMadeAtTheDestinationMeanwhileIsKept) {
    Folder folder;
    const std::string destination = folder.File("backup.vbk");
    // The destination is still free here, so creation succeeds; the name is taken before Commit,
    // which therefore has to notice it itself.
    auto file = platform::CreateOutputFile(destination, sizeof kNew, false);
    file->Write(kNew, sizeof kNew);
    Put(destination, "theirs");
    EXPECT_THROW(file->Commit(), platform::DestinationExists);
    file.reset();
    EXPECT_EQ(Contents(destination), "theirs");
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"backup.vbk"});
}

}  // namespace
