#include "sim/live/Command.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "sim/LineProtocol.h"
#include "sim/host/LiveSimulator.h"
#include "sim/host/Process.h"

namespace live {
namespace {

// The modem-line library: beside the simulator in a build tree, in its own
// folder under lib/ where the simulator is installed (the folder is given
// relative to bin/, so any prefix works).
std::string PreloadLibrary() {
    if (const char* path = std::getenv("VANTREL_MODEMLINES_LIB"); path && *path) return path;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    std::string dir(self, static_cast<std::size_t>(n));
    dir.erase(dir.rfind('/') + 1);
    std::string beside = dir + "libvantrel_modemlines.so";
    std::string installed = dir + VANTREL_INSTALLED_MODEMLINES_DIR "/libvantrel_modemlines.so";
    if (::access(beside.c_str(), R_OK) != 0 && ::access(installed.c_str(), R_OK) == 0) return installed;
    return beside;
}

// Our variable `name` with `value` joined on, in front or at the end.
std::string Joined(const char* name, const std::string& value, const char* separator, bool front) {
    const char* old = std::getenv(name);
    if (!old || !*old) return value;
    return front ? value + separator + old : std::string(old) + separator + value;
}

}  // namespace

std::vector<std::string> SubstitutePort(const std::vector<std::string>& command, const std::string& port) {
    static constexpr std::string_view kPlaceholder = "{port}";
    std::vector<std::string> result;
    bool substituted = false;
    for (std::string arg : command) {
        for (std::size_t at = arg.find(kPlaceholder); at != std::string::npos;
             at = arg.find(kPlaceholder, at + port.size())) {
            arg.replace(at, kPlaceholder.size(), port);
            substituted = true;
        }
        result.push_back(std::move(arg));
    }
    if (!substituted) result.push_back(port);
    return result;
}

pid_t StartCommand(const std::vector<std::string>& command, const std::string& port, const std::string& socket,
                   const sigset_t& oldMask, std::string& error, int& status) {
    const std::string library = PreloadLibrary();
    if (library.empty() || ::access(library.c_str(), R_OK) != 0) {
        error = "the modem-line library " + library + " is missing";
        status = 2;
        return -1;
    }
    const host::EnvChanges env{
        {"LD_PRELOAD", Joined("LD_PRELOAD", library, ":", true)},
        {VANTREL_LINES_ENV, socket},
        // The program on the port may be built with AddressSanitizer.
        {"ASAN_OPTIONS", Joined("ASAN_OPTIONS", host::kPreloadBeforeSanitizer, ":", false)},
    };
    const std::vector<std::string> argv = SubstitutePort(command, port);
    try {
        host::Command child;
        child.argv = argv;
        child.env = env;
        child.signalMask = &oldMask;
        child.defaultSignals = {SIGPIPE};
        return host::Spawn(child).pid;
    } catch (const std::system_error& e) {
        error = "cannot run " + argv[0] + ": " + e.code().message();
        status = 127;  // as a shell has it for a command it cannot run
        return -1;
    }
}

}  // namespace live
