// The command vantrel-sim runs on its port: the tool, with the modem-line
// library preloaded and told where the simulator listens.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace live {

// The command's arguments with `port` put in for every "{port}", or appended
// when none has one.
std::vector<std::string> SubstitutePort(const std::vector<std::string>& command, const std::string& port);

// Starts the command on `port` with the library reporting to `socket`; the
// child gets `oldMask` and the signal dispositions it would have had without
// us. Its pid, or -1 with the reason in `error` and the exit status to give in
// `status`: 127 for a command that cannot be run, 2 without the library.
pid_t StartCommand(const std::vector<std::string>& command, const std::string& port, const std::string& socket,
                   const sigset_t& oldMask, std::string& error, int& status);

}  // namespace live
