// vantrel-sim started for a test or the benchmark: the program run with its
// wire log in a folder of its own, its start-up lines (the pty's path and the
// modem-line socket) awaited, and the environment that a program on its port
// needs (the modem-line library preloaded and told the socket). The one place
// that knows how to start the simulator from outside.
//
//   host::LiveSimulator sim(simulatorPath, modemLinesPath, {"--computer", "D9"});
//   host::Process tool({toolPath, sim.Port()}, sim.Env());
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/WireLog.h"
#include "sim/host/Process.h"
#include "sim/host/TempDir.h"

namespace host {

// The sanitizer option (of ASAN_OPTIONS) that lets a preloaded library come
// before a sanitized program's runtime, which otherwise insists on being first.
inline constexpr const char* kPreloadBeforeSanitizer = "verify_asan_link_order=0";

// The environment that preloads the modem-line library into a program (a
// sanitized one too: its runtime must let the library come first), and names
// the simulator's line socket when one is given.
EnvChanges PreloadEnv(const std::string& modemLines, const std::string& linesSocket = "");

class LiveSimulator {
public:
    // Starts `program` with `args` (its wire log in a folder of its own) and
    // waits for its start-up lines. Throws std::runtime_error when it does not
    // start in time, with what it wrote.
    LiveSimulator(const std::string& program, const std::string& modemLines, const std::vector<std::string>& args,
                  Ms startTimeout = Ms{10'000});

    const std::string& Port() const { return startup_.port; }
    const std::string& Socket() const { return startup_.lines; }
    const std::string& LogPath() const { return logPath_; }
    std::string Log() const { return ReadFile(logPath_); }
    // The environment that gives a process the simulator's modem lines.
    EnvChanges Env() const { return PreloadEnv(modemLines_, startup_.lines); }
    Process& Proc() { return *process_; }
    // Asks the simulator to end (SIGTERM, by its id) and waits; its exit status.
    std::optional<int> Stop(Ms timeout = Ms{10'000});

private:
    TempDir dir_;
    std::string modemLines_;
    std::string logPath_;
    std::unique_ptr<Process> process_;
    sim::StartupLines startup_;
};

}  // namespace host
