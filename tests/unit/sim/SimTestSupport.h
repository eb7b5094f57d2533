// What the tests of the simulator share: byte strings, the 9600-baud byte time,
// frames with their checksum and the values of timed bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/Models.h"
#include "sim/PeerModel.h"

namespace sim_test {

using Bytes = std::vector<std::uint8_t>;

constexpr sim::Time kBt = sim::kByteTime9600;  // 1042 us

// The body followed by its XOR checksum, as it goes on the wire.
inline Bytes WithChecksum(Bytes body) {
    body.push_back(sim::XorChecksum(body));
    return body;
}

inline Bytes Values(const std::vector<sim::TimedByte>& bytes) {
    Bytes values;
    for (const auto& b : bytes) values.push_back(b.value);
    return values;
}

}  // namespace sim_test
