#include "Live.h"

#include <stdexcept>

#include "sim/live/LineProtocol.h"

namespace e2e {

Simulator::Simulator(const std::vector<std::string>& args) : logPath_(dir_.File("wire.log")) {
    std::vector<std::string> argv{kSimulator, "--log", logPath_};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<Process>(argv);
    const bool started = process_->WaitFor(
        [](const std::string&, const std::string& err) { return sim::ParseStartupLines(err).has_value(); },
        Ms{10'000});
    if (!started) {
        throw std::runtime_error("vantrel-sim did not start: " + process_->Stderr());
    }
    startup_ = *sim::ParseStartupLines(process_->Stderr());
}

std::map<std::string, std::string> Simulator::Env() const {
    auto env = PreloadEnv();
    env[VANTREL_LINES_ENV] = startup_.lines;
    return env;
}

}  // namespace e2e
