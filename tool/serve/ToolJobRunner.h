// The jobs of the command line (tool/jobs/) behind the server's JobRunner: the
// same identify, backup, verify, restore and reset, with the same events.
#pragma once

#include <memory>

#include "tool/Environment.h"
#include "tool/serve/JobRunner.h"

namespace tool::serve {

std::unique_ptr<JobRunner> MakeToolJobRunner(Environment& env);

}  // namespace tool::serve
