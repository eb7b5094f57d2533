#include "sim/live/MemoryImage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "platform/Files.h"

namespace live {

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
        // A regular file of at most the image's size: a device or a FIFO is
        // refused before it is read, so nothing waits or reads forever.
        image = platform::ReadRegularFile(path, size);
    } catch (const platform::FileTooLarge& e) {
        throw wrongSize(e.Size());
    } catch (const platform::FileError& e) {
        throw std::runtime_error(e.Path() + ": the memory image: " + e.Message());
    }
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
