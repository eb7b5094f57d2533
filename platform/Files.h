// Files for the command-line tool and the simulator: reading a small regular
// file, checking where a new one may go, writing one safely (reserved on the
// disk before the work that fills it, flushed to the disk, then put in place
// without ever leaving a half-written or an unnamed leftover at the
// destination), and a file for this user's eyes only. Paths are UTF-8 on every
// OS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A file operation failed. what() is "PATH: MESSAGE", e.g.
// "/tmp/b.vbk: cannot write: No space left on device"; Path() and Message()
// give the two apart.
class FileError : public std::runtime_error {
public:
    FileError(const std::string& path, const std::string& message)
        : std::runtime_error(path.empty() ? message : path + ": " + message), path_(path), message_(message) {}
    const std::string& Path() const { return path_; }
    const std::string& Message() const { return message_; }

private:
    std::string path_;
    std::string message_;
};

// The file is larger than the reader takes; Size() is what the system says it has.
class FileTooLarge : public FileError {
public:
    FileTooLarge(const std::string& path, const std::string& message, std::uint64_t size)
        : FileError(path, message), size_(size) {}
    std::uint64_t Size() const { return size_; }

private:
    std::uint64_t size_;
};

// The destination exists and was not to be replaced: it was there before, or
// another program made it while the file was being written.
class DestinationExists : public FileError {
public:
    using FileError::FileError;
};

// The bytes of a regular file of at most `limit` bytes. Anything else is
// refused before a byte is read: a FIFO (never waited on), a device, a folder
// (FileError); a larger file (FileTooLarge), so a huge or endless file costs
// neither time nor memory.
std::vector<std::uint8_t> ReadRegularFile(const std::string& path, std::size_t limit);

// Throws unless `path` can become the new file: its folder exists, is a folder
// and can be written to; the name is free, or (with `replace`) names a regular
// file. A link, a device, a FIFO or a folder at the name is never replaced, and
// is looked at without following a link. DestinationExists for a file there
// without `replace`, FileError otherwise.
void CheckDestination(const std::string& path, bool replace);

// A new file for the destination, `size` bytes reserved on the disk when it is
// created (a full disk shows then, not at the end). Commit puts it in the
// destination's place; a file that is not committed leaves nothing behind when
// the object goes, so a failure at any point leaves the destination as it was.
class OutputFile {
public:
    virtual ~OutputFile() = default;
    // Throws FileError (a failing device).
    virtual void Write(const std::uint8_t* data, std::size_t size) = 0;
    // Flushes to the disk, closes and puts the file at the destination: without
    // `replace` only while the name is free (else DestinationExists, and the
    // file that appeared there stays as it is); with `replace` over a regular
    // file, whose permissions the new file keeps. Throws FileError.
    virtual void Commit() = 0;
};

// Checks the destination as CheckDestination does, then creates the file.
// Throws FileError (DestinationExists) when it cannot.
std::unique_ptr<OutputFile> CreateOutputFile(const std::string& destination, std::uint64_t size, bool replace);

// A small file that only this user can read, in a folder of its own that only
// this user can enter: a secret handed to another program of the user's by
// its path (the local page's address with its token, for the browser), never
// by a command line or an environment that others can read. The folder is new
// (its name `prefix` and random letters) in the system's place for such files:
// on POSIX $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp, made 0700 (mkdtemp), the
// file in it 0600, created afresh and never through a link; on Windows the
// user's own temporary folder, the folder's access list the owner's alone. Both
// are removed when the object goes.
class PrivateFile {
public:
    // Throws FileError.
    PrivateFile(const std::string& prefix, const std::string& name, std::string_view contents);
    ~PrivateFile();
    PrivateFile(const PrivateFile&) = delete;
    PrivateFile& operator=(const PrivateFile&) = delete;

    const std::string& Path() const { return path_; }
    const std::string& Folder() const { return folder_; }

private:
    std::string folder_;
    std::string path_;
};

}  // namespace platform
