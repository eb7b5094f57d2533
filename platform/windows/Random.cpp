/*
 * Fills the caller's buffer with bytes from the system's preferred random generator, piece by
 * piece, and throws RandomError when a piece fails.
 */
#include "platform/Random.h"

#include <algorithm>
#include <string>

#include "platform/windows/LeanWindows.h"

#include <bcrypt.h>

namespace platform {

void RandomBytes(std::span<std::uint8_t> bytes) {
    constexpr std::size_t kMostPerCall = 1u << 20;
    for (std::size_t done = 0; done < bytes.size();) {
        // At most 1 MiB a call, so the length fits a ULONG: 2.5 MiB goes as 1, 1 and 0.5 MiB.
        const std::size_t now = std::min(kMostPerCall, bytes.size() - done);
        const NTSTATUS status =
            ::BCryptGenRandom(nullptr, bytes.data() + done, static_cast<ULONG>(now), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (!BCRYPT_SUCCESS(status)) {
            throw RandomError("no random bytes from the system (BCryptGenRandom: status " +
                              std::to_string(static_cast<unsigned long>(status)) + ")");
        }
        done += now;
    }
}

}  // namespace platform
