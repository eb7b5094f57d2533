// How a subcommand ends other than by success: each carries the one line that
// goes to stderr after "vantrel-tool: ", and the dispatcher turns it into the
// exit status.
#pragma once

#include <stdexcept>
#include <string>

namespace tool {

namespace exit_status {
constexpr int Done = 0;
constexpr int Failed = 1;  // the port, the device or the file failed; verify found differences
constexpr int Usage = 2;
constexpr int Cancelled = 130;
}  // namespace exit_status

// The port, the device or the file failed: "/dev/ttyUSB0: no dive computer answered ...".
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The command line is wrong; `command` is the subcommand whose help applies (may be empty).
class UsageError : public std::runtime_error {
public:
    UsageError(const std::string& message, std::string command)
        : std::runtime_error(message), Command(std::move(command)) {}
    std::string Command;
};

// The user asked to stop, and everything has been put back.
class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("cancelled") {}
};

}  // namespace tool
