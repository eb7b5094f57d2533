// vantrel-tool: finds the port, identifies the dive computer on it, backs up
// its whole memory and verifies a backup. RunTool is the whole program; the
// entry points only turn the OS's arguments into UTF-8.
#pragma once

#include <string>
#include <vector>

#include "tool/Environment.h"

namespace tool {

// args without the program's name. Returns the exit status: 0 done, 1 failed
// (or verify found differences), 2 usage error, 130 cancelled.
int RunTool(const std::vector<std::string>& args, Environment& env);

}  // namespace tool
