// The plain client's timing and recovery (vantrel-bench-client): the tool's
// own pauses, time-out and attempts, written out as plain numbers so that the
// client needs none of the tool's headers. vantrel-bench checks them against
// the layers' constants when it is built, so the yardstick cannot drift.
#pragma once

namespace plain_client {

constexpr long kTransmitPauseMs = 16;    // after RTS goes low, before every request
constexpr long kReadTimeoutMs = 1100;    // for the echo and for the reply, each
constexpr long kIdentifyToReadMs = 100;  // after the identify exchange
constexpr long kReadPauseMs = 500;       // before every memory read
constexpr int kExchangeAttempts = 4;     // an exchange that fails is made again (the link's)...
constexpr long kExchangePauseMs = 100;   // ...after this pause
constexpr int kReadAttempts = 4;         // a read that fails is made again (the tool's)...
constexpr long kQuietMs = 200;           // ...once the line has been quiet this long,
constexpr int kQuietRounds = 20;         // waited for at most this many times

}  // namespace plain_client
