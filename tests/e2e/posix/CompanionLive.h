// What the companion's end-to-end tests share: memory images for the
// simulator, and the backup files vantrel-tool makes of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/Models.h"
#include "tool/BackupFile.h"
#include "tool/Identity.h"

namespace e2e {

// A memory image of `size` bytes, unlike the simulator's default pattern (a
// test picks its own `seed`), with the computer's identity block in place.
std::vector<std::uint8_t> Image(sim::Computer model, std::uint32_t size, std::uint32_t seed);

void Write(const std::string& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> Bytes(const std::string& text);

// What vantrel-tool reads as the identity: the computer's identify bytes and
// the words of the identity block in the image.
tool::Identity IdentityOf(sim::Computer model, const std::vector<std::uint8_t>& image);

// The backup vantrel-tool makes of a computer with this memory.
std::vector<std::uint8_t> BackupOf(sim::Computer model, const std::vector<std::uint8_t>& image);

}  // namespace e2e
