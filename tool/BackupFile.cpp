/*
 * Packs an identity, a time and a memory image into one block of bytes, and unpacks such a block
 * only after it has passed a chain of checks. Both directions go through the same little-endian
 * helpers and the same CRC routine, so the field offsets in EncodeBackup and DecodeBackup must
 * change together. Decoding works from the outside in: each check makes the reads after it valid,
 * and the comparison of header and memory comes last. ReadBackupFile puts file access in front of
 * this and turns what goes wrong there into a Failure.
 */
#include "tool/BackupFile.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "tool/Environment.h"
#include "tool/Failure.h"
#include "tool/Output.h"

namespace tool {

namespace bf = backup_format;

namespace {

// Entry n is what eight single-bit CRC steps make of the byte n, so Crc32 can take a whole byte
// per lookup. For n = 0x80, seven steps only shift, leaving 1; the eighth finds the low bit set
// and gives 0xEDB88320.
constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}
constexpr auto kCrcTable = MakeCrcTable();

// Shifting instead of copying the integer's own bytes keeps the file the same on any host and
// needs no alignment: 0x0902 is stored as 02 09.
void Put16(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void Put64(std::uint8_t* at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t Get16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }
// Starts at the last byte, so that at[0], shifted by nothing, ends up as the lowest eight bits.
std::uint32_t Get32(const std::uint8_t* at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}
std::uint64_t Get64(const std::uint8_t* at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}

// The header's identity words against those the memory's identity block holds.
void CheckIdentityBlock(const Backup& backup) {
    constexpr std::uint32_t kAt = device_protocol::kIdentityBlockAddress;
    const std::span<const std::uint8_t, device_protocol::kIdentityBlockLength> block(
        backup.memory.data() + kAt, device_protocol::kIdentityBlockLength);
    // Starting from a copy of the header's record means that only what SetIdentityWords overwrites
    // can differ in the loop below.
    sAPI_IdentityRecord held = backup.header.identity.record;
    SetIdentityWords(held, block);
    const IdentityFields header = FieldsOf(backup.header.identity.record);
    const IdentityFields memory = FieldsOf(held);
    for (int i = 0; i < kIdentityFieldCount; ++i) {
        const IdentityField& h = header.field[i];
        const IdentityField& m = memory.field[i];
        if (h.value == m.value) continue;
        // The bytes are the header's own in both: only a word differs.
        const std::uint32_t low = kAt + kIdentityWordOffset[i - (kIdentityFieldCount - kIdentityWordCount)];
        throw DamagedBackup("the header's " + std::string(h.name) + ", " + HexAndDecimal(h.value, h.hexDigits) +
                                ", is not what the memory's identity block holds at " + Hex(low, 4) + "-" +
                                Hex(low + 1, 4) + ", " + HexAndDecimal(m.value, m.hexDigits) +
                                ": the file disagrees with itself",
                            backup.header.identity);
    }
}

}  // namespace

// The low byte of the running value, mixed with the input byte, picks the table entry. For the
// single byte 0xFF the index is 0 and the entry 0, which leaves 0x00FFFFFF and a result of
// 0xFF000000. Empty input gives 0.
std::uint32_t Crc32(std::span<const std::uint8_t> bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) c = kCrcTable[(c ^ b) & 0xFFu] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Does not check that the memory's size or the model code suits the type; a mismatch shows only
// when DecodeBackup rejects the result.
std::vector<std::uint8_t> EncodeBackup(const Identity& identity, std::int64_t utcSeconds,
                                       std::span<const std::uint8_t> memory) {
    // The zero fill is what sets the reserved bytes, which are not written below but are covered
    // by the header's CRC.
    std::vector<std::uint8_t> file(bf::kHeaderSize + memory.size(), 0);
    std::uint8_t* h = file.data();
    std::memcpy(h, bf::kMagic, sizeof bf::kMagic);
    Put16(h + 8, bf::kVersion);
    Put16(h + 10, static_cast<std::uint16_t>(bf::kHeaderSize));
    h[12] = static_cast<std::uint8_t>(identity.type);
    Put32(h + 16, static_cast<std::uint32_t>(identity.modelCode));
    const sAPI_IdentityRecord& r = identity.record;
    h[20] = r.IdentityByte1;
    h[21] = r.IdentityByte2;
    h[22] = r.IdentityByte3;
    h[23] = r.IdentityByte4;
    Put16(h + 24, r.IdentityWord1);
    Put16(h + 26, r.IdentityWord2);
    Put16(h + 28, r.IdentityWord3);
    Put16(h + 30, r.IdentityWord4);
    Put16(h + 32, r.IdentityWord5);
    Put32(h + 36, static_cast<std::uint32_t>(memory.size()));
    Put32(h + 40, Crc32(memory));
    Put64(h + 44, static_cast<std::uint64_t>(utcSeconds));
    // Has to follow every other header write, since it covers all the bytes before its own offset.
    Put32(h + bf::kHeaderCrcOffset, Crc32({h, bf::kHeaderCrcOffset}));
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!memory.empty()) std::memcpy(h + bf::kHeaderSize, memory.data(), memory.size());
    return file;
}

Backup DecodeBackup(std::span<const std::uint8_t> file) {
    // The length is tested first so that memcmp never reads past the end of a short file.
    if (file.size() < sizeof bf::kMagic || std::memcmp(file.data(), bf::kMagic, sizeof bf::kMagic) != 0) {
        throw DamagedBackup("not a backup file (it does not start with the backup magic)");
    }
    if (file.size() < bf::kHeaderSize) {
        throw DamagedBackup("truncated header (" + std::to_string(file.size()) + " bytes, the header has " +
                            std::to_string(bf::kHeaderSize) + ")");
    }
    const std::uint8_t* h = file.data();
    const std::uint16_t version = Get16(h + 8);
    // Comes before the size and CRC checks, so a file of another version is reported as that and
    // not as damaged.
    if (version != bf::kVersion) {
        throw DamagedBackup("format version " + std::to_string(version) + " is not known (this tool reads version " +
                            std::to_string(bf::kVersion) + ")");
    }
    if (Get16(h + 10) != bf::kHeaderSize) {
        throw DamagedBackup("header size " + std::to_string(Get16(h + 10)) + " is wrong (version 1 has " +
                            std::to_string(bf::kHeaderSize) + ")");
    }
    const std::uint32_t headerCrc = Get32(h + bf::kHeaderCrcOffset);
    const std::uint32_t computedHeaderCrc = Crc32({h, bf::kHeaderCrcOffset});
    if (headerCrc != computedHeaderCrc) {
        throw DamagedBackup("header CRC mismatch (stored " + Hex(headerCrc, 8) + ", computed " +
                            Hex(computedHeaderCrc, 8) + ")");
    }
    // Must precede the cast to InterfaceKind below, as the model code and memory size are then
    // looked up by that type.
    if (!IsInterfaceKind(h[12])) {
        throw DamagedBackup("unknown interface type " + std::to_string(h[12]));
    }
    Backup backup;
    BackupHeader& header = backup.header;
    header.identity.type = static_cast<InterfaceKind>(h[12]);
    header.identity.modelCode = static_cast<std::int32_t>(Get32(h + 16));
    sAPI_IdentityRecord& r = header.identity.record;
    r.IdentityByte1 = h[20];
    r.IdentityByte2 = h[21];
    r.IdentityByte3 = h[22];
    r.IdentityByte4 = h[23];
    r.IdentityWord1 = Get16(h + 24);
    r.IdentityWord2 = Get16(h + 26);
    r.IdentityWord3 = Get16(h + 28);
    r.IdentityWord4 = Get16(h + 30);
    r.IdentityWord5 = Get16(h + 32);
    header.memorySize = Get32(h + 36);
    header.memoryCrc = Get32(h + 40);
    header.utcSeconds = static_cast<std::int64_t>(Get64(h + 44));

    const InterfaceKind type = header.identity.type;
    const std::string typeName(InterfaceName(type));
    if (header.identity.modelCode != ModelCodeOf(type)) {
        throw DamagedBackup("model code " + std::to_string(header.identity.modelCode) + " does not belong to a " +
                            typeName + " interface (" + std::to_string(ModelCodeOf(type)) + ")");
    }
    if (header.memorySize != MemorySizeOf(type)) {
        throw DamagedBackup("wrong memory size " + std::to_string(header.memorySize) + " (a " + typeName +
                            " backup has " + std::to_string(MemorySizeOf(type)) + " bytes)");
    }
    // From here on the header holds up: what is wrong is in the memory of a
    // file meant for that computer.
    const Identity& meant = header.identity;
    // Cannot wrap below zero: the file was found above to hold at least a whole header. A D-type
    // file of 32000 bytes leaves 31936 of the 32767 expected and is reported as truncated.
    const std::size_t memoryBytes = file.size() - bf::kHeaderSize;
    if (memoryBytes < header.memorySize) {
        throw DamagedBackup(
            "truncated memory (" + std::to_string(memoryBytes) + " of " + std::to_string(header.memorySize) + " bytes)",
            meant);
    }
    if (memoryBytes > header.memorySize) {
        throw DamagedBackup(std::to_string(memoryBytes - header.memorySize) + " bytes beyond the memory's " +
                                std::to_string(header.memorySize),
                            meant);
    }
    backup.memory.assign(file.begin() + static_cast<std::ptrdiff_t>(bf::kHeaderSize), file.end());
    const std::uint32_t crc = Crc32(backup.memory);
    if (crc != header.memoryCrc) {
        throw DamagedBackup(
            "memory CRC mismatch (stored " + Hex(header.memoryCrc, 8) + ", computed " + Hex(crc, 8) + ")", meant);
    }
    CheckIdentityBlock(backup);
    return backup;
}

// Only the text of a DamagedBackup is carried into the Failure; a caller that wants its
// HeaderIdentity has to call DecodeBackup itself. A file over the size limit counts as BadBackup,
// not FileError.
Backup ReadBackupFile(Environment& env, const std::string& path) {
    try {
        return DecodeBackup(env.ReadFile(path, bf::kLargestFileSize));
    } catch (const platform::FileTooLarge& e) {
        throw Failure(ErrorKind::BadBackup, path,
                      "not a backup file (" + std::to_string(e.Size()) + " bytes, the largest backup has " +
                          std::to_string(bf::kLargestFileSize) + ")");
    } catch (const platform::FileError& e) {
        throw Failure(ErrorKind::FileError, e.Path(), e.Message());
    } catch (const DamagedBackup& e) {
        throw Failure(ErrorKind::BadBackup, path, e.what());
    }
}

}  // namespace tool
