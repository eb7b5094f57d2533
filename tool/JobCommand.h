// What the commands that work on ports (identify, backup, verify) share: the
// ports from the command line or --all, the options every job takes, running
// one job per port at once with their progress on stderr, and printing the
// outcome: a port's result and error as before, or with several ports (or
// --all, however many it found) a summary of one line per port; with --json
// one JSON object, the result itself or {"ports":[...]} alike.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tool/Command.h"
#include "tool/Progress.h"
#include "tool/jobs/Job.h"

namespace tool {

// The ports named on the command line, or with --all every port that `ports`
// lists (then none may be named). A port named twice, by any two names of it,
// is a usage error.
std::vector<std::string> PortsToUse(const Arguments& arguments, std::vector<std::string> named, Environment& env,
                                    std::string_view command);

// A request of this kind for the port, with --interface and --verbose.
JobRequest RequestFor(JobKind kind, const std::string& port, const Arguments& arguments, std::string_view command);

struct JobPrinting {
    // What stdout gets for one port's success when it is the only one.
    std::string (*text)(const JobOutcome& outcome, Environment& env);
    // Its line in the summary of several ports, after "PORT: ".
    std::string (*summary)(const JobOutcome& outcome);
    // What stderr gets before a failed port's error (none when null).
    std::string (*note)(const JobOutcome& outcome) = nullptr;
    // Last touches to the requests once the display is made (questions asked
    // on a job's thread end the display's line first).
    std::function<void(std::vector<JobRequest>& requests, ProgressDisplay& display)> prepare;
};

// Runs the jobs and prints their outcome; returns the exit status.
int RunJobCommand(const Arguments& arguments, Environment& env, std::vector<JobRequest> requests,
                  const JobPrinting& printing);

}  // namespace tool
