// Files on Linux and macOS: mkstemp beside the destination, fsync of the file
// and of its folder, rename(2) over the destination.
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path, int error) {
    throw FileError(what + " " + path + ": " + std::strerror(error));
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

class PosixOutputFile final : public OutputFile {
public:
    explicit PosixOutputFile(const std::string& destination)
        : destination_(destination), folder_(FolderOf(destination)) {
        std::string pattern = (folder_ == "/" ? std::string("/") : folder_ + "/") + "." + BaseName(destination) +
                              ".XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        fd_ = ::mkstemp(name.data());
        if (fd_ < 0) Fail("cannot create a temporary file in", folder_, errno);
        path_ = name.data();
        // mkstemp makes the file private; a backup gets the mode any new file
        // would get (0666 less the umask).
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd_, 0666 & ~mask);
    }

    ~PosixOutputFile() override {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_) ::unlink(path_.c_str());
    }

    void Write(const std::uint8_t* data, std::size_t size) override {
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                Fail("cannot write", path_, errno);
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    void Commit() override {
        if (::fsync(fd_) != 0) Fail("cannot flush", path_, errno);
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) Fail("cannot close", path_, errno);
        if (::rename(path_.c_str(), destination_.c_str()) != 0) Fail("cannot rename the temporary file to", destination_, errno);
        committed_ = true;
        // The rename itself reaches the disk with the folder.
        const int folder = ::open(folder_.c_str(), O_RDONLY | O_CLOEXEC);
        if (folder >= 0) {
            ::fsync(folder);
            ::close(folder);
        }
    }

    const std::string& TemporaryPath() const override { return path_; }

private:
    std::string destination_;
    std::string folder_;
    std::string path_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace

std::vector<std::uint8_t> ReadWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fail("cannot open", path, errno);
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            Fail("cannot read", path, error);
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    return bytes;
}

std::string CheckDestination(const std::string& path, bool replace) {
    if (path.empty()) return "no file name given";
    if (path.back() == '/') return path + " is a folder";
    const std::string folder = FolderOf(path);
    struct stat info{};
    if (::stat(folder.c_str(), &info) != 0) return "the folder " + folder + " does not exist";
    if (!S_ISDIR(info.st_mode)) return folder + " is not a folder";
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return "the folder " + folder + " cannot be written to";
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return path + " is a folder";
        if (!replace) return path + " exists (--force replaces it)";
    }
    return {};
}

std::unique_ptr<OutputFile> CreateOutputFile(const std::string& destination) {
    return std::make_unique<PosixOutputFile>(destination);
}

}  // namespace platform
