/*
 * Fills the caller's span with the system's random bytes, piece by piece, and throws RandomError
 * at the first failed call.
 */
#include "platform/Random.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace platform {

void RandomBytes(std::span<std::uint8_t> bytes) {
    constexpr std::size_t kMostPerCall = 256;  // getentropy's limit
    for (std::size_t done = 0; done < bytes.size();) {
        // 600 bytes take calls of 256, 256 and 88; an empty span makes none.
        const std::size_t now = std::min(kMostPerCall, bytes.size() - done);
        if (::getentropy(bytes.data() + done, now) != 0) {
            throw RandomError(std::string("no random bytes from the system: ") + std::strerror(errno));
        }
        done += now;
    }
}

}  // namespace platform
