// What the tests of the simulator share: the wire's helpers and the values of
// timed bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/Models.h"
#include "sim/PeerModel.h"
#include "tests/support/Wire.h"

namespace sim_test {

using test_support::Bytes;
using test_support::Framed;
using test_support::kBt;

inline Bytes Values(const std::vector<sim::TimedByte>& bytes) {
    Bytes values;
    for (const auto& b : bytes) values.push_back(b.value);
    return values;
}

}  // namespace sim_test
