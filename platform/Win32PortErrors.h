// What Windows' error codes mean for a port, the same for every platform that
// reports them: the Windows layer's and the virtual world's.
#pragma once

#include <string>

#include "platform/Platform.h"

namespace platform {

// The problem a system error code left by a port call at `step` stands for.
// Windows reports a port that another program holds as ERROR_ACCESS_DENIED (and a
// folder so too: the caller who can tell a folder from a port says which).
PortProblem ProblemOfWin32Error(PortStep step, DWORD code) noexcept;

// The text of a system message as the tools show it: the closing line break and
// full stop taken off, each run of white space (line breaks included) made one
// space, UTF-8 throughout (a lone surrogate becomes U+FFFD).
std::string SystemMessageText(std::u16string_view message);

}  // namespace platform
