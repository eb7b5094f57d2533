// Files for the command-line tool: reading a whole file, checking where a new
// one may go, and writing one safely (a temporary file beside the destination,
// flushed to the disk, then renamed over it). Paths are UTF-8 on every OS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// A file operation failed; the message says which and why, e.g.
// "cannot write /tmp/x.tmp: No space left on device".
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The whole file. Throws FileError.
std::vector<std::uint8_t> ReadWholeFile(const std::string& path);

// Empty when `path` can become a new file: its folder exists, is a folder and can
// be written to, and no folder has that name; an existing file only with
// `replace`. Otherwise the reason, e.g. "the folder /x does not exist".
std::string CheckDestination(const std::string& path, bool replace);

// A new file in the folder of its destination. Commit puts it in the
// destination's place; a file that is not committed is removed when the object
// goes, so a failure at any point leaves the destination exactly as it was.
class OutputFile {
public:
    virtual ~OutputFile() = default;
    // Throws FileError (a full disk, a failing device).
    virtual void Write(const std::uint8_t* data, std::size_t size) = 0;
    // Flushes to the disk, closes and renames over the destination. Throws FileError.
    virtual void Commit() = 0;
    virtual const std::string& TemporaryPath() const = 0;
};

// Throws FileError when the temporary file cannot be created.
std::unique_ptr<OutputFile> CreateOutputFile(const std::string& destination);

}  // namespace platform
