// Waiting for the user's cancel request (Ctrl-C, SIGTERM, closing the console:
// see Interruption::RequestCancel in Platform.h) without looking again and
// again: a thread that has nothing else to do, such as the local server's,
// sleeps in the system until the request comes.
#pragma once

namespace platform {

// Blocks the calling thread until a cancel request came (true; at once when one
// came already) or WakeCancelWait was called (false). One thread waits at a time.
bool WaitForCancelRequest();

// Ends the wait under way, or the next one, with false. Safe from any thread.
void WakeCancelWait();

}  // namespace platform
