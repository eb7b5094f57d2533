// Files on Linux and macOS.
//
// Reading: stat, open non-blocking (a FIFO without a writer never holds the
// open), fstat of the same file, then at most the limit and one byte more.
//
// Writing: where the system has it (Linux), the new file is made with O_TMPFILE:
// it has no name until it is complete, so nothing is left in the folder when the
// process is killed, and its space can still be reserved before the work that
// fills it. At the end: fsync, then linkat to the destination, which fails
// rather than replace a file another program put there meanwhile; with
// --force, linkat to a temporary name and rename(2) over the destination; then
// fsync of the folder, so the name reaches the disk too. Elsewhere (macOS, a
// file system without O_TMPFILE, no /proc) a temporary file beside the
// destination, fsync, close, then renameat2(RENAME_NOREPLACE), or link and
// unlink where there is no such rename.
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/posix/FileCalls.h"
#include "platform/posix/UniqueFd.h"

namespace platform {

namespace {

std::string Reason(int error) { return std::strerror(error); }

[[noreturn]] void Fail(const std::string& path, const std::string& what, int error) {
    throw FileError(path, what + ": " + Reason(error));
}

std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What a name that is not a regular file is, for the messages.
std::string KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// The destination as it is now, looked at without following a link: absent
// (false), a regular file (true, `found` filled in), or refused.
bool LookAtDestination(const std::string& path, bool replace, struct stat& found) {
    if (::lstat(path.c_str(), &found) != 0) {
        if (errno == ENOENT) return false;
        Fail(path, "cannot look at it", errno);
    }
    if (!S_ISREG(found.st_mode)) {
        throw FileError(path, "is " + KindOf(found.st_mode) + ", which is never replaced");
    }
    if (!replace) throw DestinationExists(path, "exists (--force replaces it)");
    return true;
}

void CheckFolder(const std::string& path) {
    if (path.empty()) throw FileError("", "no file name given");
    if (path.back() == '/') throw FileError(path, "is a folder");
    const std::string folder = FolderOf(path);
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) throw FileError(path, "the folder " + folder + " does not exist");
    if (!S_ISDIR(info.st_mode)) throw FileError(path, folder + " is not a folder");
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        throw FileError(path, "the folder " + folder + " cannot be written to");
    }
}

// What a rename that refuses to replace fails with where the system or the
// file system has none (ENOTSUP and EOPNOTSUPP are one on Linux, not on macOS).
bool NoRenameWithoutReplace(int error) {
    if (error == ENOTSUP) return true;
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// ".backup.vbk.k3X9q2": a name beside the destination that nothing else uses.
std::string TemporaryName(const std::string& destination) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::random_device source;
    std::string name = FolderOf(destination);
    if (name != "/") name += "/";
    name += '.';
    name += BaseName(destination);
    name += '.';
    for (int i = 0; i < 6; ++i) name += kLetters[source() % (sizeof kLetters - 1)];
    return name;
}

class PosixOutputFile final : public OutputFile {
public:
    PosixOutputFile(const std::string& destination, std::uint64_t size, bool replace, posix::FileCalls& calls)
        : calls_(calls), destination_(destination), folder_(FolderOf(destination)), size_(size), replace_(replace) {}

    // Apart from the constructor, so that the destructor cleans up after a failure.
    void Open() {
        CheckFolder(destination_);
        struct stat existing {};
        const bool replacing = LookAtDestination(destination_, replace_, existing);
        if (!OpenUnnamed()) OpenNamed();
        if (replacing) {
            // The new file takes the place of the old one with its permissions
            // and, where this process may give them, its owner and group.
            if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) {
                [[maybe_unused]] const int ignored = ::fchown(fd_, existing.st_uid, existing.st_gid);
            }
            ::fchmod(fd_, existing.st_mode & 0777);
        }
        if (const int error = calls_.Reserve(fd_, static_cast<off_t>(size_)); error != 0) {
            Fail(destination_, "cannot reserve " + std::to_string(size_) + " bytes in " + folder_, error);
        }
    }

    ~PosixOutputFile() override {
        if (fd_ >= 0) calls_.Close(fd_);
        if (!named_.empty()) calls_.Unlink(named_.c_str());
    }

    PosixOutputFile(const PosixOutputFile&) = delete;
    PosixOutputFile& operator=(const PosixOutputFile&) = delete;

    void Write(const std::uint8_t* data, std::size_t size) override {
        while (size > 0) {
            const ssize_t n = calls_.Write(fd_, data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                Fail(destination_, "cannot write", errno);
            }
            data += n;
            size -= static_cast<std::size_t>(n);
            written_ += static_cast<std::uint64_t>(n);
        }
    }

    void Commit() override {
        // What was reserved beyond the bytes written is given back.
        if (written_ < size_ && ::ftruncate(fd_, static_cast<off_t>(written_)) != 0) {
            Fail(destination_, "cannot write", errno);
        }
        if (calls_.Sync(fd_) != 0) Fail(destination_, "cannot flush to the disk", errno);
        if (unnamed_) {
            CommitUnnamed();
        } else {
            CommitNamed();
        }
        // The new name reaches the disk with its folder.
        const int folder = calls_.Open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (folder >= 0) {
            calls_.Sync(folder);
            calls_.Close(folder);
        }
    }

private:
    // O_TMPFILE, and the name by which linkat can give it a name later.
    bool OpenUnnamed() {
#ifdef O_TMPFILE
        fd_ = calls_.Open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            // A file system or a kernel without it.
            if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return false;
            Fail(destination_, "cannot create a file in " + folder_, errno);
        }
        procPath_ = "/proc/self/fd/" + std::to_string(fd_);
        if (::access(procPath_.c_str(), F_OK) != 0) {  // no /proc: the file could never be named
            calls_.Close(fd_);
            fd_ = -1;
            return false;
        }
        unnamed_ = true;
        return true;
#else
        return false;
#endif
    }

    void OpenNamed() {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string name = TemporaryName(destination_);
            fd_ = calls_.Open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd_ >= 0) {
                named_ = name;
                return;
            }
            if (errno != EEXIST) break;
        }
        Fail(destination_, "cannot create a temporary file in " + folder_, errno);
    }

    // A name for the unnamed file; EEXIST means another file has it.
    int LinkTo(const std::string& name) { return calls_.Link(procPath_.c_str(), name.c_str()); }

    void CommitUnnamed() {
        if (!replace_) {
            if (LinkTo(destination_) != 0) FailToPlace(errno);
        } else {
            int error = EEXIST;
            for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
                const std::string name = TemporaryName(destination_);
                error = LinkTo(name) == 0 ? 0 : errno;
                if (error == 0) named_ = name;
            }
            if (error != 0) Fail(destination_, "cannot name the new file in " + folder_, error);
            ReplaceWithNamed();
        }
        calls_.Close(fd_);  // flushed already: nothing of the file's rests on this
        fd_ = -1;
    }

    void CommitNamed() {
        const int fd = fd_;
        fd_ = -1;
        if (calls_.Close(fd) != 0) Fail(destination_, "cannot close", errno);
        if (replace_) {
            ReplaceWithNamed();
            return;
        }
        if (calls_.Rename(named_.c_str(), destination_.c_str(), false) == 0) {
            named_.clear();
            return;
        }
        if (!NoRenameWithoutReplace(errno)) FailToPlace(errno);
        // No rename that refuses to replace here: a second link fails alike.
        if (calls_.Link(named_.c_str(), destination_.c_str()) != 0) FailToPlace(errno);
        calls_.Unlink(named_.c_str());
        named_.clear();
    }

    // With --force: over a regular file or into a free name, nothing else.
    void ReplaceWithNamed() {
        struct stat now {};
        LookAtDestination(destination_, true, now);
        if (calls_.Rename(named_.c_str(), destination_.c_str(), true) != 0) FailToPlace(errno);
        named_.clear();
    }

    [[noreturn]] void FailToPlace(int error) {
        if (error == EEXIST) {
            throw DestinationExists(destination_, "another program made this file meanwhile; it is left as it is");
        }
        Fail(destination_, "cannot put the new file in place", error);
    }

    posix::FileCalls& calls_;
    std::string destination_;
    std::string folder_;
    std::uint64_t size_;
    bool replace_;
    int fd_ = -1;
    bool unnamed_ = false;
    std::string procPath_;
    std::string named_;  // a name of ours in the folder, removed unless it became the destination's
    std::uint64_t written_ = 0;
};

class NativeCalls final : public posix::FileCalls {
public:
    int Open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
    ssize_t Write(int fd, const void* data, std::size_t size) override { return ::write(fd, data, size); }
    int Sync(int fd) override { return ::fsync(fd); }
    int Close(int fd) override { return ::close(fd); }
    int Link(const char* from, const char* to) override {
        return ::linkat(AT_FDCWD, from, AT_FDCWD, to, AT_SYMLINK_FOLLOW);
    }
    int Rename(const char* from, const char* to, bool replace) override {
        if (replace) return ::rename(from, to);
#if defined(RENAME_NOREPLACE)
        return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
#elif defined(RENAME_EXCL)
        return ::renamex_np(from, to, RENAME_EXCL);
#else
        errno = ENOSYS;
        return -1;
#endif
    }
    int Unlink(const char* path) override { return ::unlink(path); }
    int Reserve(int fd, off_t size) override {
#if defined(__APPLE__)
        // No posix_fallocate: the bytes are written out instead.
        static const char zeros[4096] = {};
        for (off_t done = 0; done < size;) {
            const auto chunk = static_cast<std::size_t>(std::min<off_t>(size - done, sizeof zeros));
            const ssize_t n = ::pwrite(fd, zeros, chunk, done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            done += n;
        }
        return 0;
#else
        return size == 0 ? 0 : ::posix_fallocate(fd, 0, size);
#endif
    }
};

}  // namespace

namespace posix {

FileCalls& NativeFileCalls() {
    static NativeCalls calls;
    return calls;
}

std::unique_ptr<OutputFile> CreateOutputFile(const std::string& destination, std::uint64_t size, bool replace,
                                             FileCalls& calls) {
    auto file = std::make_unique<PosixOutputFile>(destination, size, replace, calls);
    file->Open();
    return file;
}

}  // namespace posix

std::vector<std::uint8_t> ReadRegularFile(const std::string& path, std::size_t limit) {
    // What the name is, before anything is opened: opening a device can have
    // effects of its own (a serial port raises its lines), and a FIFO would wait.
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0) Fail(path, "cannot open", errno);
    if (!S_ISREG(named.st_mode)) throw FileError(path, "is " + KindOf(named.st_mode) + ", not a file");
    const auto tooLarge = [&](std::uint64_t size) {
        return FileTooLarge(
            path, "is " + std::to_string(size) + " bytes, more than the " + std::to_string(limit) + " this reads",
            size);
    };
    if (static_cast<std::uint64_t>(named.st_size) > limit) throw tooLarge(static_cast<std::uint64_t>(named.st_size));

    posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.Valid()) Fail(path, "cannot open", errno);
    struct stat opened {};
    if (::fstat(fd.Get(), &opened) != 0) Fail(path, "cannot read", errno);
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino || !S_ISREG(opened.st_mode)) {
        throw FileError(path, "was replaced while it was opened");
    }
    // One byte beyond the limit tells a file that grew since it was looked at.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(opened.st_size) + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (got > limit) throw tooLarge(got);
            bytes.resize(std::min(bytes.size() * 2, limit + 1));
        }
        const ssize_t n = ::read(fd.Get(), bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail(path, "cannot read", errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > limit) throw tooLarge(got);
    bytes.resize(got);
    return bytes;
}

void CheckDestination(const std::string& path, bool replace) {
    CheckFolder(path);
    struct stat existing {};
    LookAtDestination(path, replace, existing);
}

std::unique_ptr<OutputFile> CreateOutputFile(const std::string& destination, std::uint64_t size, bool replace) {
    return posix::CreateOutputFile(destination, size, replace, posix::NativeFileCalls());
}

namespace {

// Where a private folder goes: the session's own runtime folder where it is
// this user's, else the temporary folder the user chose, else /tmp.
std::string PrivateBase() {
    for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* value = std::getenv(variable);
        struct stat folder {};
        if (value == nullptr || value[0] != '/' || ::stat(value, &folder) != 0 || !S_ISDIR(folder.st_mode)) continue;
        if (std::strcmp(variable, "XDG_RUNTIME_DIR") == 0 && folder.st_uid != ::geteuid()) continue;
        return value;
    }
    return "/tmp";
}

}  // namespace

PrivateFile::PrivateFile(const std::string& prefix, const std::string& name, std::string_view contents) {
    std::string pattern = PrivateBase();
    if (pattern.back() != '/') pattern += '/';
    pattern += prefix + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) Fail(pattern, "cannot make a folder", errno);
    folder_ = pattern;
    path_ = folder_ + "/" + name;
    try {
        // 0700 whatever the umask took from it (0500 would keep the file out).
        if (::chmod(folder_.c_str(), 0700) != 0) Fail(folder_, "cannot set its permissions", errno);
        posix::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.Valid()) Fail(path_, "cannot create", errno);
        // Whatever the umask left, 0600.
        if (::fchmod(fd.Get(), 0600) != 0) Fail(path_, "cannot set its permissions", errno);
        std::size_t done = 0;
        while (done < contents.size()) {
            const ssize_t n = ::write(fd.Get(), contents.data() + done, contents.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) Fail(path_, "cannot write", n < 0 ? errno : EIO);
            done += static_cast<std::size_t>(n);
        }
        if (::close(fd.Release()) != 0) Fail(path_, "cannot write", errno);
    } catch (...) {
        ::unlink(path_.c_str());
        ::rmdir(folder_.c_str());
        throw;
    }
}

PrivateFile::~PrivateFile() {
    ::unlink(path_.c_str());
    ::rmdir(folder_.c_str());
}

}  // namespace platform
