// The wire in tests: bytes, the time one byte takes at 9600 baud, and a frame
// as it goes out, worked out here rather than taken from the code under test.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/PeerModel.h"

namespace test_support {

using Bytes = std::vector<std::uint8_t>;

// One byte at 9600 baud, 8N1: 1042 us.
constexpr sim::Time kBt = sim::kByteTime9600;

// The body followed by its checksum, the XOR of the body.
inline Bytes Framed(Bytes body) {
    std::uint8_t sum = 0;
    for (std::uint8_t b : body) sum ^= b;
    body.push_back(sum);
    return body;
}

}  // namespace test_support
