// Safe file writing on POSIX: the temporary file beside the destination, the
// rename at the end, the removal of a file that was never committed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/Files.h"

namespace {

class Folder {
public:
    Folder() {
        char pattern[] = "/tmp/vantrel-files.XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~Folder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    const std::string& Path() const { return path_; }
    int Entries() const {
        int n = 0;
        std::string command = "ls -A '" + path_ + "' | wc -l";
        FILE* p = ::popen(command.c_str(), "r");
        if (p != nullptr) {
            if (std::fscanf(p, "%d", &n) != 1) n = -1;
            ::pclose(p);
        }
        return n;
    }

private:
    std::string path_;
};

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(PosixFiles, AFileNeverCommittedIsRemovedAndTheDestinationKept) {
    Folder folder;
    const std::string destination = folder.File("backup.vbk");
    std::ofstream(destination) << "old";
    {
        auto file = platform::CreateOutputFile(destination);
        EXPECT_EQ(file->TemporaryPath().rfind(folder.File(".backup.vbk."), 0), 0u) << file->TemporaryPath();
        const std::uint8_t bytes[] = {1, 2, 3};
        file->Write(bytes, sizeof bytes);
        EXPECT_EQ(folder.Entries(), 2);
    }
    EXPECT_EQ(folder.Entries(), 1);
    EXPECT_EQ(Contents(destination), "old");
}

TEST(PosixFiles, CommitReplacesTheDestinationWithTheModeOfANewFile) {
    Folder folder;
    const std::string destination = folder.File("backup.vbk");
    std::ofstream(destination) << "old";
    const mode_t mask = ::umask(022);
    {
        auto file = platform::CreateOutputFile(destination);
        const std::uint8_t bytes[] = {'n', 'e', 'w'};
        file->Write(bytes, sizeof bytes);
        file->Commit();
    }
    ::umask(mask);
    EXPECT_EQ(Contents(destination), "new");
    EXPECT_EQ(folder.Entries(), 1);
    struct stat info{};
    ASSERT_EQ(::stat(destination.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(PosixFiles, DestinationsThatCannotBeWritten) {
    Folder folder;
    std::ofstream(folder.File("file")) << "x";
    EXPECT_EQ(platform::CheckDestination(folder.File("new"), false), "");
    EXPECT_EQ(platform::CheckDestination(folder.File("file"), true), "");
    EXPECT_EQ(platform::CheckDestination(folder.File("file"), false), folder.File("file") + " exists (--force replaces it)");
    EXPECT_EQ(platform::CheckDestination(folder.Path(), true), folder.Path() + " is a folder");
    EXPECT_EQ(platform::CheckDestination(folder.Path() + "/", true), folder.Path() + "/ is a folder");
    EXPECT_EQ(platform::CheckDestination(folder.File("none/x"), false), "the folder " + folder.File("none") + " does not exist");
    EXPECT_EQ(platform::CheckDestination(folder.File("file/x"), false), folder.File("file") + " is not a folder");
    EXPECT_EQ(platform::CheckDestination("", false), "no file name given");
    if (::geteuid() != 0) {  // root writes anywhere
        ::chmod(folder.Path().c_str(), 0500);
        EXPECT_EQ(platform::CheckDestination(folder.File("new"), false),
                  "the folder " + folder.Path() + " cannot be written to");
        EXPECT_THROW(platform::CreateOutputFile(folder.File("new")), platform::FileError);
        ::chmod(folder.Path().c_str(), 0700);
    }
}

TEST(PosixFiles, ReadingAMissingFileSaysWhich) {
    try {
        platform::ReadWholeFile("/nonexistent/file");
        FAIL();
    } catch (const platform::FileError& e) {
        EXPECT_STREQ(e.what(), "cannot open /nonexistent/file: No such file or directory");
    }
}

}  // namespace
