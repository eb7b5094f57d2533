/*
 * Runs the simulator as a child process and is ready once both start-up lines have appeared on its
 * stderr. The constructor does the waiting, so the port, socket and environment are usable as soon
 * as it returns.
 */
#include "sim/host/LiveSimulator.h"

#include <signal.h>

#include <stdexcept>

#include "sim/LineProtocol.h"

namespace host {

EnvChanges PreloadEnv(const std::string& modemLines, const std::string& linesSocket) {
    EnvChanges env{{"LD_PRELOAD", modemLines}, {"ASAN_OPTIONS", kPreloadBeforeSanitizer}};
    // Left out when empty, since an empty value would remove an inherited variable.
    if (!linesSocket.empty()) env[VANTREL_LINES_ENV] = linesSocket;
    return env;
}

LiveSimulator::LiveSimulator(const std::string& program, const std::string& modemLines,
                             const std::vector<std::string>& args, Ms startTimeout)
    : dir_("vantrel-sim"), modemLines_(modemLines), logPath_(dir_.File("wire.log")) {
    std::vector<std::string> argv{program, "--log", logPath_};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<Process>(argv);
    const bool started = process_->WaitFor(
        [](const std::string&, const std::string& err) { return sim::ParseStartupLines(err).has_value(); },
        startTimeout);
    // The child is already owned by `process_`, so throwing here also ends it.
    if (!started) throw std::runtime_error("vantrel-sim did not start: " + process_->Stderr());
    startup_ = *sim::ParseStartupLines(process_->Stderr());
}

std::optional<int> LiveSimulator::Stop(Ms timeout) {
    process_->Kill(SIGTERM);
    return process_->Wait(timeout);
}

}  // namespace host
