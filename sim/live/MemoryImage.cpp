#include "sim/live/MemoryImage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace live {

std::size_t MemoryImageSize(sim::InterfaceType type) { return type == sim::InterfaceType::D ? 0x7FFF : 0x7FF8; }

std::vector<std::uint8_t> LoadMemoryImage(const std::string& path, sim::Computer computer, sim::InterfaceType type) {
    if (computer == sim::Computer::None) throw std::runtime_error("--memory needs a dive computer, not none");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot open the memory image: " + std::strerror(errno));
    std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error(path + ": cannot read the memory image");
    const std::size_t size = MemoryImageSize(type);
    if (image.size() != size) {
        throw std::runtime_error(path + ": a " + std::string(sim::ComputerName(computer)) + " memory image has " +
                                 std::to_string(size) + " bytes, this file has " + std::to_string(image.size()));
    }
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
