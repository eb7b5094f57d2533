// Files on POSIX: what a read refuses before it reads, where a new file may go,
// and writing one safely: each way of making the file (unnamed until complete,
// or a temporary name where the system has no such file), the order of the
// calls that puts it in place, a file another program makes meanwhile, a full
// disk, a failed rename, a writer that is killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/posix/FileCalls.h"
#include "sim/host/TempDir.h"
#include "tests/support/Alone.h"

namespace {

using platform::posix::FileCalls;
using platform::posix::NativeFileCalls;

// A folder of the test's own.
class Folder : public host::TempDir {
public:
    Folder() : TempDir("vantrel-files") {}
};

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

const std::uint8_t kNew[] = {'n', 'e', 'w'};

// The native calls, each one written down as it is made ("sync file", "rename
// temp -> dest"), any of them made to fail with an error number instead.
class RecordingCalls final : public FileCalls {
public:
    explicit RecordingCalls(std::string destination) : destination_(std::move(destination)) {}

    // The call whose record starts with `call` fails with `error` (from its
    // `nth` use on).
    void Fail(const std::string& call, int error, int nth = 1) { failures_[call] = {error, nth}; }
    std::vector<std::string> calls;

    int Open(const char* path, int flags, mode_t mode) override {
        std::string what = "open temp";
        if ((flags & O_DIRECTORY) != 0) what = "open folder";
#ifdef O_TMPFILE
        if ((flags & O_TMPFILE) == O_TMPFILE) what = "open unnamed";
#endif
        if (Failing(what)) return -1;
        const int fd = NativeFileCalls().Open(path, flags, mode);
        if (fd >= 0) kinds_[fd] = what == "open folder" ? "folder" : "file";
        return fd;
    }
    ssize_t Write(int fd, const void* data, std::size_t size) override {
        if (Failing("write " + Kind(fd))) return -1;
        return NativeFileCalls().Write(fd, data, size);
    }
    int Sync(int fd) override { return Failing("sync " + Kind(fd)) ? -1 : NativeFileCalls().Sync(fd); }
    int Close(int fd) override {
        if (Failing("close " + Kind(fd))) {
            NativeFileCalls().Close(fd);
            return -1;
        }
        return NativeFileCalls().Close(fd);
    }
    int Link(const char* from, const char* to) override {
        if (Failing("link " + Name(from) + " -> " + Name(to))) return -1;
        return NativeFileCalls().Link(from, to);
    }
    int Rename(const char* from, const char* to, bool replace) override {
        if (Failing(std::string(replace ? "rename " : "rename-noreplace ") + Name(from) + " -> " + Name(to))) return -1;
        return NativeFileCalls().Rename(from, to, replace);
    }
    int Unlink(const char* path) override {
        return Failing("unlink " + Name(path)) ? -1 : NativeFileCalls().Unlink(path);
    }
    int Reserve(int fd, off_t size) override {
        if (Failing("reserve " + Kind(fd))) return errno;
        return NativeFileCalls().Reserve(fd, size);
    }

private:
    bool Failing(const std::string& call) {
        calls.push_back(call);
        for (auto& [prefix, failure] : failures_) {
            if (call.rfind(prefix, 0) == 0 && --failure.second <= 0) {
                errno = failure.first;
                return true;
            }
        }
        return false;
    }
    std::string Kind(int fd) const {
        const auto it = kinds_.find(fd);
        return it == kinds_.end() ? "fd " + std::to_string(fd) : it->second;
    }
    std::string Name(const std::string& path) const {
        if (path == destination_) return "dest";
        if (path.rfind("/proc/self/fd/", 0) == 0) return "file";
        return "temp";
    }

    std::string destination_;
    std::map<std::string, std::pair<int, int>> failures_;
    std::map<int, std::string> kinds_;
};

// The two ways the file is made: unnamed until it is complete, and (where the
// system cannot make such a file) under a temporary name beside the destination.
enum class Making { Unnamed, Named };

std::string MakingName(const ::testing::TestParamInfo<Making>& info) {
    return info.param == Making::Unnamed ? "Unnamed" : "Named";
}

class SafeWrite : public ::testing::TestWithParam<Making> {
protected:
    // Calls for this test's way of making the file.
    RecordingCalls& Calls(const std::string& destination) {
        calls_ = std::make_unique<RecordingCalls>(destination);
        if (GetParam() == Making::Named) calls_->Fail("open unnamed", EOPNOTSUPP);
        return *calls_;
    }
    std::unique_ptr<platform::OutputFile> Create(const std::string& destination, std::uint64_t size, bool replace) {
        return platform::posix::CreateOutputFile(destination, size, replace, Calls(destination));
    }
    // The calls after the making of the file.
    std::vector<std::string> CallsMade() const {
        std::vector<std::string> made = calls_->calls;
        if (!made.empty() && made.front() == "open unnamed" && GetParam() == Making::Named) made.erase(made.begin());
        return made;
    }

    Folder folder_;
    std::unique_ptr<RecordingCalls> calls_;
};

TEST_P(SafeWrite, AFileNeverCommittedLeavesNothingBehind) {
    const std::string destination = folder_.File("backup.vbk");
    Put(destination, "old");
    {
        auto file = Create(destination, 3, true);
        file->Write(kNew, sizeof kNew);
        // Unnamed, the file is in the folder under no name at all.
        EXPECT_EQ(folder_.Names().size(), GetParam() == Making::Unnamed ? 1u : 2u);
    }
    EXPECT_EQ(folder_.Names(), std::vector<std::string>{"backup.vbk"});
    EXPECT_EQ(Contents(destination), "old");
}

// A new file gets the mode any new file gets (0666 less the umask); a file
// replaced with --force keeps its own.
TEST_P(SafeWrite, CommitPutsTheBytesInPlaceWithTheRightMode) {
    struct Case {
        const char* name;
        const char* before;  // nullptr: no file there
        mode_t mode;
        bool replace;
        mode_t expected;
    };
    const Case cases[] = {
        {"new file", nullptr, 0, false, 0644},
        {"new file with --force", nullptr, 0, true, 0644},
        {"private file replaced", "old", 0600, true, 0600},
        {"group file replaced", "old", 0664, true, 0664},
    };
    const mode_t mask = ::umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string destination = folder_.File(std::string(c.name) + ".vbk");
        if (c.before != nullptr) {
            Put(destination, c.before);
            ::chmod(destination.c_str(), c.mode);
        }
        auto file = Create(destination, sizeof kNew, c.replace);
        file->Write(kNew, sizeof kNew);
        file->Commit();
        EXPECT_EQ(Contents(destination), "new");
        struct stat info {};
        ASSERT_EQ(::stat(destination.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, c.expected);
    }
    ::umask(mask);
    EXPECT_EQ(folder_.Names().size(), std::size(cases));
}

// The file reaches the disk before it gets its name, and its name reaches the
// disk after: each call in its place, so that a crash at any moment leaves the
// old file or the whole new one.
TEST_P(SafeWrite, TheCallsComeInTheOrderThatKeepsTheFile) {
    struct Case {
        const char* name;
        bool replace;
        std::vector<std::string> unnamed;
        std::vector<std::string> named;
    };
    const std::vector<std::string> folderSync = {"open folder", "sync folder", "close folder"};
    const auto with = [&](std::vector<std::string> calls) {
        calls.insert(calls.end(), folderSync.begin(), folderSync.end());
        return calls;
    };
    const std::vector<Case> cases = {
        {"new", false,
         with({"open unnamed", "reserve file", "write file", "sync file", "link file -> dest", "close file"}),
         with({"open temp", "reserve file", "write file", "sync file", "close file", "rename-noreplace temp -> dest"})},
        {"replaced", true,
         with({"open unnamed", "reserve file", "write file", "sync file", "link file -> temp", "rename temp -> dest",
               "close file"}),
         with({"open temp", "reserve file", "write file", "sync file", "close file", "rename temp -> dest"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string destination = folder_.File(std::string(c.name) + ".vbk");
        if (c.replace) Put(destination, "old");
        auto file = Create(destination, sizeof kNew, c.replace);
        file->Write(kNew, sizeof kNew);
        file->Commit();
        EXPECT_EQ(CallsMade(), GetParam() == Making::Unnamed ? c.unnamed : c.named);
        EXPECT_EQ(Contents(destination), "new");
    }
}

// Without --force, a file that another program puts at the destination while
// the backup is made is kept, and the backup says so.
TEST_P(SafeWrite, AFileMadeAtTheDestinationMeanwhileIsKept) {
    const std::string destination = folder_.File("backup.vbk");
    auto file = Create(destination, sizeof kNew, false);
    file->Write(kNew, sizeof kNew);
    Put(destination, "theirs");
    EXPECT_THROW(file->Commit(), platform::DestinationExists);
    file.reset();
    EXPECT_EQ(Contents(destination), "theirs");
    EXPECT_EQ(folder_.Names(), std::vector<std::string>{"backup.vbk"});
}

// With --force, what is at the destination at the end is looked at again: a
// link or a device that took the file's place meanwhile is not replaced.
TEST_P(SafeWrite, ALinkThatAppearedMeanwhileIsNotReplaced) {
    const std::string destination = folder_.File("backup.vbk");
    Put(folder_.File("target"), "target");
    Put(destination, "old");
    auto file = Create(destination, sizeof kNew, true);
    file->Write(kNew, sizeof kNew);
    ::unlink(destination.c_str());
    ASSERT_EQ(::symlink(folder_.File("target").c_str(), destination.c_str()), 0);
    EXPECT_THROW(file->Commit(), platform::FileError);
    file.reset();
    EXPECT_EQ(Contents(folder_.File("target")), "target");
    struct stat info {};
    ASSERT_EQ(::lstat(destination.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(folder_.Names(), (std::vector<std::string>{"backup.vbk", "target"}));
}

// Each call that puts the file in place can fail: the error says so, the
// destination is as it was and nothing of ours is left in the folder.
TEST_P(SafeWrite, AFailedCommitLeavesTheFolderAsItWas) {
    struct Case {
        const char* call;
        bool replace;
        Making making;
    };
    const Case cases[] = {
        {"sync file", false, Making::Unnamed},
        {"sync file", true, Making::Named},
        {"link file -> dest", false, Making::Unnamed},
        {"link file -> temp", true, Making::Unnamed},
        {"rename temp -> dest", true, Making::Unnamed},
        {"close file", false, Making::Named},
        {"rename-noreplace temp -> dest", false, Making::Named},
        {"rename temp -> dest", true, Making::Named},
    };
    for (const Case& c : cases) {
        if (c.making != GetParam()) continue;
        SCOPED_TRACE(std::string(c.call) + (c.replace ? " with --force" : ""));
        const std::string destination = folder_.File("backup.vbk");
        if (c.replace) Put(destination, "old");
        auto file = Create(destination, sizeof kNew, c.replace);
        calls_->Fail(c.call, EIO);
        file->Write(kNew, sizeof kNew);
        try {
            file->Commit();
            ADD_FAILURE() << "committed";
        } catch (const platform::FileError& e) {
            EXPECT_EQ(e.Path(), destination);
            EXPECT_NE(std::string(e.what()).find(": Input/output error"), std::string::npos) << e.what();
        }
        file.reset();
        EXPECT_EQ(folder_.Names(), c.replace ? std::vector<std::string>{"backup.vbk"} : std::vector<std::string>{});
        if (c.replace) {
            EXPECT_EQ(Contents(destination), "old");
        }
        ::unlink(destination.c_str());
    }
}

// A full disk shows when the file is made: its room is reserved then.
TEST_P(SafeWrite, AFullDiskFailsWhenTheFileIsMade) {
    const std::string destination = folder_.File("backup.vbk");
    Calls(destination).Fail("reserve file", ENOSPC);
    try {
        platform::posix::CreateOutputFile(destination, 32831, false, *calls_);
        FAIL() << "made";
    } catch (const platform::FileError& e) {
        EXPECT_EQ(std::string(e.what()),
                  destination + ": cannot reserve 32831 bytes in " + folder_.Path() + ": No space left on device");
    }
    EXPECT_TRUE(folder_.Names().empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, SafeWrite, ::testing::Values(Making::Unnamed, Making::Named), MakingName);

// Where the system has no rename that refuses to replace, a link does the same.
TEST(SafeWriteWithoutNoReplaceRename, LinksAndUnlinks) {
    Folder folder;
    const std::string destination = folder.File("backup.vbk");
    RecordingCalls calls(destination);
    calls.Fail("open unnamed", EOPNOTSUPP);
    calls.Fail("rename-noreplace", EINVAL);
    {
        auto file = platform::posix::CreateOutputFile(destination, sizeof kNew, false, calls);
        file->Write(kNew, sizeof kNew);
        file->Commit();
    }
    EXPECT_EQ(Contents(destination), "new");
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"backup.vbk"});
    const std::vector<std::string> expected = {"open unnamed",
                                               "open temp",
                                               "reserve file",
                                               "write file",
                                               "sync file",
                                               "close file",
                                               "rename-noreplace temp -> dest",
                                               "link temp -> dest",
                                               "unlink temp",
                                               "open folder",
                                               "sync folder",
                                               "close folder"};
    EXPECT_EQ(calls.calls, expected);

    // And the link too keeps a file another program made meanwhile.
    const std::string taken = folder.File("taken.vbk");
    RecordingCalls again(taken);
    again.Fail("open unnamed", EOPNOTSUPP);
    again.Fail("rename-noreplace", EINVAL);
    auto file = platform::posix::CreateOutputFile(taken, sizeof kNew, false, again);
    file->Write(kNew, sizeof kNew);
    Put(taken, "theirs");
    EXPECT_THROW(file->Commit(), platform::DestinationExists);
    file.reset();
    EXPECT_EQ(Contents(taken), "theirs");
    EXPECT_EQ(folder.Names(), (std::vector<std::string>{"backup.vbk", "taken.vbk"}));
}

// The reservation is real: a process that may not make a file that large is
// refused when the file is made, before a byte is written.
TEST(SafeWriteReservation, TheSystemRefusesTheRoomWhenTheFileIsMade) {
    Folder folder;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1000, 1000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
            platform::CreateOutputFile(folder.File("big.vbk"), 32831, false);
        } catch (const platform::FileError& e) {
            const bool reserved = std::string(e.what()).find(": cannot reserve 32831 bytes in ") != std::string::npos;
            ::_exit(reserved ? 0 : 2);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the file was made, 2: another error";
    EXPECT_TRUE(folder.Names().empty());
}

// A writer killed (SIGKILL, no clean-up at all) while its file is made leaves
// nothing in the folder: the file has no name until it is committed.
TEST(SafeWriteKilled, LeavesNothingInTheFolder) {
    Folder folder;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto file = platform::CreateOutputFile(folder.File("backup.vbk"), 32831, false);
        file->Write(kNew, sizeof kNew);
        const char one = 1;
        [[maybe_unused]] const ssize_t sent = ::write(ready[1], &one, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char got = 0;
    ASSERT_EQ(::read(ready[0], &got, 1), 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(folder.Names().empty()) << folder.Names().front();
}

// Where a backup may go: the folder's problems, and what is at the name,
// looked at without following a link.
TEST(Destination, RefusedUnlessAFreeNameOrARegularFile) {
    Folder folder;
    Put(folder.File("file"), "x");
    ASSERT_EQ(::symlink(folder.File("file").c_str(), folder.File("link").c_str()), 0);
    ASSERT_EQ(::symlink(folder.File("gone").c_str(), folder.File("dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo(folder.File("fifo").c_str(), 0600), 0);
    const bool root = ::geteuid() == 0;
    // A device node of the test's own (the null device's numbers): root only.
    if (root) {
        ASSERT_EQ(::mknod(folder.File("device").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
    }
    struct Case {
        std::string path;
        bool replace;
        std::string message;  // empty: accepted
        bool exists = false;  // DestinationExists
    };
    const std::string never = ", which is never replaced";
    std::vector<Case> cases = {
        {folder.File("new"), false, ""},
        {folder.File("new"), true, ""},
        {folder.File("file"), true, ""},
        {folder.File("file"), false, folder.File("file") + ": exists (--force replaces it)", true},
        {folder.Path(), true, folder.Path() + ": is a folder" + never},
        {folder.Path() + "/", true, folder.Path() + "/: is a folder"},
        {folder.File("link"), true, folder.File("link") + ": is a symbolic link" + never},
        {folder.File("dangling"), false, folder.File("dangling") + ": is a symbolic link" + never},
        {folder.File("fifo"), true, folder.File("fifo") + ": is a FIFO" + never},
        {folder.File("none/x"), false,
         folder.File("none/x") + ": the folder " + folder.File("none") + " does not exist"},
        {folder.File("file/x"), false, folder.File("file/x") + ": " + folder.File("file") + " is not a folder"},
        {"", false, "no file name given"},
    };
    if (root) cases.push_back({folder.File("device"), true, folder.File("device") + ": is a device" + never});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.replace ? " with --force" : ""));
        try {
            platform::CheckDestination(c.path, c.replace);
            EXPECT_EQ(c.message, "");
        } catch (const platform::FileError& e) {
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(dynamic_cast<const platform::DestinationExists*>(&e) != nullptr, c.exists);
        }
        if (!c.message.empty()) {
            EXPECT_THROW(platform::CreateOutputFile(c.path, 3, c.replace), platform::FileError);
        }
    }
    EXPECT_EQ(Contents(folder.File("file")), "x");
    std::vector<std::string> expected = {"dangling", "fifo", "file", "link"};
    if (root) expected.insert(expected.begin() + 1, "device");
    EXPECT_EQ(folder.Names(), expected);
    if (!root) {  // root writes anywhere
        ::chmod(folder.Path().c_str(), 0500);
        EXPECT_THROW(platform::CheckDestination(folder.File("new"), false), platform::FileError);
        EXPECT_THROW(platform::CreateOutputFile(folder.File("new"), 3, false), platform::FileError);
    }
}

// What a read refuses before it reads a byte: it never waits on a FIFO, never
// reads a device, and never reads more than its limit and one byte.
TEST(ReadRegularFile, RefusesAllButASmallRegularFile) {
    Folder folder;
    Put(folder.File("small"), "12345");
    Put(folder.File("empty"), "");
    ASSERT_EQ(::mkfifo(folder.File("fifo").c_str(), 0600), 0);  // no writer: an open for reading would wait
    {
        std::ofstream(folder.File("sparse")).close();
        ASSERT_EQ(::truncate(folder.File("sparse").c_str(), 2LL << 30), 0);  // 2 GiB, no room taken
    }
    ASSERT_EQ(::symlink(folder.File("small").c_str(), folder.File("link").c_str()), 0);
    const bool root = ::geteuid() == 0;
    // A device node of the test's own with the zero device's numbers: endless.
    if (root) {
        ASSERT_EQ(::mknod(folder.File("zero").c_str(), S_IFCHR | 0600, ::makedev(1, 5)), 0);
    }
    struct Case {
        std::string name;
        std::size_t limit;
        std::string result;  // the bytes, or the error's text after the path
        std::uint64_t tooLarge = 0;
    };
    std::vector<Case> cases = {
        {"small", 5, "12345"},
        {"link", 5, "12345"},
        {"empty", 5, ""},
        {"small", 4, ": is 5 bytes, more than the 4 this reads", 5},
        {"sparse", 32831, ": is 2147483648 bytes, more than the 32831 this reads", 2147483648u},
        {"fifo", 32831, ": is a FIFO, not a file"},
        {"", 32831, ": is a folder, not a file"},
        {"none", 32831, ": cannot open: No such file or directory"},
    };
    if (root) cases.push_back({"zero", 32831, ": is a device, not a file"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.name.empty() ? folder.Path() : folder.File(c.name);
        const auto read = [&] {
            std::string got;
            std::uint64_t size = 0;
            try {
                const auto bytes = platform::ReadRegularFile(path, c.limit);
                got.assign(bytes.begin(), bytes.end());
            } catch (const platform::FileTooLarge& e) {
                got = e.what();
                size = e.Size();
            } catch (const platform::FileError& e) {
                got = e.what();
            }
            const std::string expected = c.result.rfind(": ", 0) == 0 ? path + c.result : c.result;
            if (got == expected && size == c.tooLarge) return true;
            std::fprintf(stderr, "got \"%s\" (size %llu)\n", got.c_str(), static_cast<unsigned long long>(size));
            return false;
        };
        EXPECT_EQ(test_support::Alone(read), 0) << "1: another result, 14: it waited, 6 or 9: it ran out of memory";
    }
}

// The file for the user's eyes only: 0600 whatever the umask, in a new folder
// of 0700 in the session's runtime folder, holding what was given; both gone
// when the object goes.
TEST(PrivateFileTest, IsTheUsersAloneAndGoesWithTheObject) {
    const host::TempDir runtime("vantrel-runtime");
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string before = saved != nullptr ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
    const mode_t umask = ::umask(0277);
    std::string folder;
    std::string path;
    {
        const platform::PrivateFile file("vantrel-serve-", "open.html", "<p>secret</p>\n");
        folder = file.Folder();
        path = file.Path();
        EXPECT_EQ(folder.rfind(runtime.Path() + "/vantrel-serve-", 0), 0u) << folder;
        EXPECT_EQ(path, folder + "/open.html");
        struct stat made {};
        ASSERT_EQ(::lstat(path.c_str(), &made), 0);
        EXPECT_TRUE(S_ISREG(made.st_mode));
        EXPECT_EQ(made.st_mode & 07777, 0600u);
        EXPECT_EQ(made.st_uid, ::geteuid());
        ASSERT_EQ(::lstat(folder.c_str(), &made), 0);
        EXPECT_EQ(made.st_mode & 07777, 0700u);
        std::ifstream in(path);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "<p>secret</p>\n");
    }
    ::umask(umask);
    if (saved != nullptr) {
        ::setenv("XDG_RUNTIME_DIR", before.c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    EXPECT_NE(::access(folder.c_str(), F_OK), 0);
}

}  // namespace
