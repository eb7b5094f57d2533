// Random bytes from the operating system's own source, for secrets such as the
// local page's access token (never a seeded generator of ours).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

namespace platform {

// The system gave none (it practically never happens); the message says why.
class RandomError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Fills `bytes` (getentropy on POSIX, BCryptGenRandom on Windows). Throws RandomError.
void RandomBytes(std::span<std::uint8_t> bytes);

}  // namespace platform
