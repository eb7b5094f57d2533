#include "sim/live/MemoryImage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "platform/Files.h"

namespace live {

namespace {

// The backup file of vantrel-tool: a 64-byte header (the layout is in the
// README), then the memory. Only what the simulator needs is read here: the
// checks that make sure the bytes are a sound backup of this interface type.
constexpr std::uint8_t kBackupMagic[8] = {'V', 'A', 'N', 'T', 'R', 'E', 'L', 0x1A};
constexpr std::size_t kBackupHeaderSize = 64;
constexpr std::size_t kLargestBackup = kBackupHeaderSize + 0x7FFF;

std::uint32_t Crc32(const std::uint8_t* bytes, std::size_t count) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1u) != 0 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return crc ^ 0xFFFFFFFFu;
}

std::uint32_t Le(const std::vector<std::uint8_t>& b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    return v;
}

bool IsBackup(const std::vector<std::uint8_t>& bytes) {
    return bytes.size() >= sizeof kBackupMagic &&
           std::equal(std::begin(kBackupMagic), std::end(kBackupMagic), bytes.begin());
}

// The memory of a backup file, after every check of its header; what is wrong
// otherwise, in words.
std::vector<std::uint8_t> BackupMemory(const std::vector<std::uint8_t>& file, sim::InterfaceType type,
                                       const std::string& path) {
    const auto fail = [&](const std::string& why) { return std::runtime_error(path + ": the backup file " + why); };
    if (file.size() < kBackupHeaderSize) throw fail("is cut short (" + std::to_string(file.size()) + " bytes)");
    if (Le(file, 8, 2) != 1 || Le(file, 10, 2) != kBackupHeaderSize) throw fail("is of another format version");
    if (Le(file, 60, 4) != Crc32(file.data(), 60)) throw fail("has a damaged header (its CRC-32 does not match)");
    const std::uint32_t kind = file[12];
    const std::uint32_t wanted = type == sim::InterfaceType::D ? 1 : 2;
    if (kind != wanted) {
        throw fail(std::string("is of a ") + (kind == 1 ? "D-type" : "C2/V2-type") +
                   " interface, this simulator plays a " + (wanted == 1 ? "D-type" : "C2/V2-type") + " one");
    }
    const std::uint32_t size = Le(file, 36, 4);
    if (size != MemoryImageSize(type) || file.size() != kBackupHeaderSize + size) {
        throw fail("holds " + std::to_string(file.size() - kBackupHeaderSize) + " bytes of memory, not " +
                   std::to_string(MemoryImageSize(type)));
    }
    if (Le(file, 40, 4) != Crc32(file.data() + kBackupHeaderSize, size)) {
        throw fail("has damaged memory (its CRC-32 does not match)");
    }
    return {file.begin() + kBackupHeaderSize, file.end()};
}

}  // namespace

std::size_t MemoryImageSize(sim::InterfaceType type) { return type == sim::InterfaceType::D ? 0x7FFF : 0x7FF8; }

std::vector<std::uint8_t> LoadMemoryImage(const std::string& path, sim::Computer computer, sim::InterfaceType type) {
    if (computer == sim::Computer::None) throw std::runtime_error("--memory needs a dive computer, not none");
    const std::size_t size = MemoryImageSize(type);
    const auto wrongSize = [&](std::uint64_t got) {
        return std::runtime_error(path + ": a " + std::string(sim::ComputerName(computer)) + " memory image has " +
                                  std::to_string(size) + " bytes, this file has " + std::to_string(got));
    };
    std::vector<std::uint8_t> image;
    try {
        // A regular file of at most a backup file's size: a device or a FIFO
        // is refused before it is read, so nothing waits or reads forever.
        image = platform::ReadRegularFile(path, kLargestBackup);
    } catch (const platform::FileTooLarge& e) {
        throw wrongSize(e.Size());
    } catch (const platform::FileError& e) {
        throw std::runtime_error(e.Path() + ": the memory image: " + e.Message());
    }
    // A backup of vantrel-tool's, or the memory alone.
    if (IsBackup(image)) return BackupMemory(image, type, path);
    if (image.size() != size) throw wrongSize(image.size());
    return image;
}

void ApplyMemoryImage(sim::DiveComputer& computer, const std::vector<std::uint8_t>& image) {
    auto memory = computer.Memory();
    std::copy_n(image.begin(), std::min(image.size(), memory.size()), memory.begin());
}

void SaveMemoryImage(const std::string& path, const sim::DiveComputer& computer, sim::InterfaceType type) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const auto memory = computer.Memory();
    out.write(reinterpret_cast<const char*>(memory.data()), static_cast<std::streamsize>(MemoryImageSize(type)));
    out.close();
    if (!out) throw std::runtime_error(path + ": cannot write the memory image: " + std::strerror(errno));
}

}  // namespace live
