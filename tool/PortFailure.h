// A failed port, link or device call told as the user needs it: what went
// wrong in words (with the address where it matters), the system's own reason
// after them, and what would help. The kind says the same for programs.
#pragma once

#include <string>

#include "errors/Errors.h"
#include "platform/Platform.h"
#include "tool/Failure.h"

namespace tool {

// The failure that `error` is, thrown by the device or the link on `port`
// while `doing` ("reading 120 bytes at 0x0438"; empty while the port was being
// opened). `lineErrors` are the CE_* bits the port reported last. A system error
// is explained by the platform, from the code the error carries.
Failure PortFailure(platform::Platform& os, const std::string& port, const std::string& doing,
                    const w_std::exception& error, platform::DWORD lineErrors = 0);

// The words for a system error at `step` that the platform has explained.
Failure ExplainedPortFailure(const std::string& port, const std::string& doing, platform::PortStep step,
                             const platform::PortErrorReason& reason, platform::DWORD lineErrors = 0);

// "framing and break errors", "errors" when no bit is known.
std::string LineErrorsText(platform::DWORD errors);

}  // namespace tool
