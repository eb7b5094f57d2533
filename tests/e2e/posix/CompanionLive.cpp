/*
 * Makes the test data for live runs: a repeatable memory image, the identity that belongs to it,
 * and an encoded backup of both. The image comes first, since the identity's words are read back
 * out of it and the backup is encoded from the two together. Nothing is kept between calls, so
 * equal arguments give equal bytes.
 */
#include "CompanionLive.h"

#include <algorithm>
#include <fstream>

namespace e2e {

std::vector<std::uint8_t> Image(sim::Computer model, std::uint32_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> image(size);
    // One seed still gives unlike images for unlike sizes.
    std::uint32_t x = seed ^ size;
    for (auto& b : image) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    const auto block = sim::DiveComputer::IdentityBlock(model);
    std::copy(block.begin(), block.end(), image.begin() + sim::kIdentityAddress);
    return image;
}

void Write(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

tool::Identity IdentityOf(sim::Computer model, const std::vector<std::uint8_t>& image) {
    tool::Identity id;
    id.type = sim::InterfaceFor(model) == sim::InterfaceType::D ? tool::InterfaceKind::D : tool::InterfaceKind::C2V2;
    id.modelCode = tool::ModelCodeOf(id.type);
    const auto bytes = sim::DiveComputer::IdentifyBytes(model);
    const auto word = [&](int low) {
        // Low byte first: 0x34, 0x12 reads as 0x1234.
        return static_cast<std::uint16_t>(image[sim::kIdentityAddress + low] |
                                          (image[sim::kIdentityAddress + low + 1] << 8));
    };
    id.record = {bytes[0], bytes[1], bytes[2], bytes[3], word(6), word(0), word(4), word(6), word(2)};
    return id;
}

std::vector<std::uint8_t> BackupOf(sim::Computer model, const std::vector<std::uint8_t>& image) {
    // The fixed time keeps the encoded bytes independent of the clock.
    return tool::EncodeBackup(IdentityOf(model, image), 1'797'000'000, image);
}

}  // namespace e2e
