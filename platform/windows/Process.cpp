// What the process sets up before anything else: nothing on Windows. A closed
// standard handle is never handed out again to a port, and writing to a console
// that went away fails without ending the process.
#include "platform/Platform.h"

namespace platform {

void PrepareProcess() noexcept {}

}  // namespace platform
