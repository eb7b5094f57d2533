// Low latency on serial ports whose driver offers it. A USB serial adapter
// holds received bytes back until its latency timer runs out (16 ms on common
// adapters) or its buffer fills; every short reply of the dive computer would
// wait that long. Linux drivers that take ASYNC_LOW_LATENCY through
// TIOCGSERIAL/TIOCSSERIAL pass bytes on at once instead.
//
// The flag is asked for while the port is open and put back when it is closed.
// Where the driver has no such request (pseudo-terminals, macOS) or refuses it,
// nothing changes and the port works as before.
#pragma once

namespace platform::posix {

// Sets the low-latency flag on fd if the driver offers it and it is not set
// yet. True when it set it: RestoreLatency must then clear it again.
bool RequestLowLatency(int fd) noexcept;

// Clears the flag that RequestLowLatency set, leaving every other setting of
// the driver as it is now. Failures are ignored (the port may be gone).
void RestoreLatency(int fd) noexcept;

}  // namespace platform::posix
