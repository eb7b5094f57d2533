// The backup file: a fixed 64-byte header, then the memory bytes as read.
// Every number is little-endian. The README gives the layout byte by byte.
//
//   offset size  field
//        0    8  magic: "VANTREL" and 0x1A
//        8    2  format version: 1
//       10    2  header size: 64
//       12    1  interface type: 1 D-type, 2 C2/V2-type
//       13    3  reserved, 0
//       16    4  model code (signed): 2 D-type, 4 C2/V2-type
//       20    4  identity bytes 1 to 4
//       24   10  identity words 1 to 5, 2 bytes each
//       34    2  reserved, 0
//       36    4  memory size: 32767 D-type, 32760 C2/V2-type
//       40    4  CRC-32 of the memory bytes
//       44    8  time of the backup, seconds since 1970-01-01T00:00:00 UTC (signed)
//       52    8  reserved, 0
//       60    4  CRC-32 of header bytes 0 to 59
//       64    n  memory, address 0 first
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "tool/Identity.h"

namespace tool {

namespace backup_format {
constexpr std::uint8_t kMagic[8] = {'V', 'A', 'N', 'T', 'R', 'E', 'L', 0x1A};
constexpr std::uint16_t kVersion = 1;
constexpr std::size_t kHeaderSize = 64;
constexpr std::size_t kHeaderCrcOffset = 60;
// The largest sound backup: the header and a D-type memory, the larger one.
constexpr std::size_t kLargestFileSize = kHeaderSize + 32767;
}  // namespace backup_format

// CRC-32 as in zlib and PNG: reflected polynomial 0xEDB88320, starting value and
// final XOR 0xFFFFFFFF. Crc32("123456789") is 0xCBF43926.
std::uint32_t Crc32(std::span<const std::uint8_t> bytes);

struct BackupHeader {
    Identity identity;
    std::uint32_t memorySize = 0;
    std::uint32_t memoryCrc = 0;
    std::int64_t utcSeconds = 0;
};

struct Backup {
    BackupHeader header;
    std::vector<std::uint8_t> memory;
};

// The whole file for this identity, time and memory.
std::vector<std::uint8_t> EncodeBackup(const Identity& identity, std::int64_t utcSeconds,
                                       std::span<const std::uint8_t> memory);

// What is wrong with a file that is not a sound backup, in words:
// "not a backup file (its first bytes are not the magic)", "truncated header ...".
class DamagedBackup : public std::runtime_error {
public:
    explicit DamagedBackup(const std::string& what, std::optional<Identity> header = std::nullopt)
        : std::runtime_error(what), header_(header) {}
    // The computer the header names, when the header held up and the memory
    // did not: the file was meant for that computer.
    const std::optional<Identity>& HeaderIdentity() const { return header_; }

private:
    std::optional<Identity> header_;
};

// Checks everything (magic, version, header size and CRC, interface type, model
// code, memory size, file size, memory CRC), and that the file agrees with
// itself: the header's identity words are those the memory's identity block
// holds, as the device reads them (the identity bytes come from the identify
// reply, which the memory does not hold). Throws DamagedBackup.
Backup DecodeBackup(std::span<const std::uint8_t> file);

class Environment;

// The backup in the file at `path`, read as a regular file of at most the
// largest backup's size and decoded. Throws Failure: FileError when it cannot
// be read (no such file, a FIFO or a device), BadBackup when it is no sound backup.
Backup ReadBackupFile(Environment& env, const std::string& path);

}  // namespace tool
