// vantrel-sim: a download interface with a dive computer behind it, live on a
// pseudo-terminal. The same event-driven models as the virtual world, driven
// in real time: host bytes are paced at 9600 baud, line changes come from the
// modem-line preload library, model output goes to the pty master when due.
#pragma once

#include "sim/live/Options.h"

namespace live {

// Runs the simulator until the command exits (returns its status) or, without
// a command, until SIGINT or SIGTERM (returns 0). Returns 2 when it cannot start.
int RunSimulator(const Options& options);

}  // namespace live
