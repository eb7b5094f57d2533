// vantrel-sim --memory FILE: the dive computer's memory from a file, so that a
// backup can be compared byte for byte with what the simulator was given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/Models.h"

namespace live {

// The bytes a memory image of `computer` behind an interface of `type` has:
// address 0 up to the highest address a backup reads (32,767 behind a D-type
// interface, 32,760 behind a C2/V2-type one).
std::size_t MemoryImageSize(sim::InterfaceType type);

// Reads the image: the memory bytes alone, or a backup file of vantrel-tool's
// (recognised by its magic; its header is checked: format, header CRC, the
// interface type, the memory's size and CRC). Throws std::runtime_error that
// names the file and says what is wrong: it cannot be read, it has the wrong
// size, or the backup does not hold up.
std::vector<std::uint8_t> LoadMemoryImage(const std::string& path, sim::Computer computer, sim::InterfaceType type);

// Puts the image at address 0 of the computer's memory; the bytes above it keep
// the default pattern.
void ApplyMemoryImage(sim::DiveComputer& computer, const std::vector<std::uint8_t>& image);

// Writes the image's bytes of the computer's memory (MemoryImageSize) to
// `path`, as LoadMemoryImage reads them. Throws std::runtime_error naming the file.
void SaveMemoryImage(const std::string& path, const sim::DiveComputer& computer, sim::InterfaceType type);

}  // namespace live
