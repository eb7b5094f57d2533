// Backups that agree with themselves, as test fixtures need them: a header's
// identity words put into the memory's identity block, where a computer with
// that identity holds them (and where the tool checks them).
#pragma once

#include <cstdint>
#include <span>

#include "device/Device.h"
#include "tool/Identity.h"

namespace test_support {

// Words 1 and 4 are the same two bytes: a record whose two differ cannot be
// held, and word 4 wins.
inline void PutIdentityWords(const sAPI_IdentityRecord& record, std::span<std::uint8_t> memory) {
    const std::uint16_t words[tool::kIdentityWordCount] = {
        record.IdentityWord1, record.IdentityWord2, record.IdentityWord3, record.IdentityWord4, record.IdentityWord5};
    for (int i = 0; i < tool::kIdentityWordCount; ++i) {
        const std::uint32_t at = device_protocol::kIdentityBlockAddress + tool::kIdentityWordOffset[i];
        memory[at] = static_cast<std::uint8_t>(words[i]);
        memory[at + 1] = static_cast<std::uint8_t>(words[i] >> 8);
    }
}

}  // namespace test_support
