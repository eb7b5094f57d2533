// What the end-to-end tests share: where the binaries are, and a simulator run
// without a command (the test runs the tool). Processes, folders and the
// simulator's wire log are the simulator's own support code.
#pragma once

#include <termios.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/WireLog.h"
#include "sim/host/Process.h"
#include "sim/host/TempDir.h"

namespace e2e {

using host::Ms;
using host::Process;
using host::ReadFile;
using host::TempDir;
using sim::HostFrames;
using sim::Hex;
using sim::ParseWireLog;
using sim::WireEvent;

inline const std::string kTool = VANTREL_TOOL;
inline const std::string kSimulator = VANTREL_SIM;
inline const std::string kModemLines = VANTREL_MODEMLINES;
inline const std::string kProbe = VANTREL_LINE_PROBE;
inline const std::string kDeviceProbe = VANTREL_DEVICE_PROBE;

// The modem-line library preloaded; a sanitized build must let it come first.
inline std::map<std::string, std::string> PreloadEnv() {
    return {{"LD_PRELOAD", kModemLines}, {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
}

// What the pause shows, and the line break it writes after the key.
inline const std::string kPrompt = "Press any key to continue . . . ";

// Every request had left the wire whole before the host turned the line away
// from the level it was sent with (to receive): checked on each request.
void ExpectEveryRequestLeftBeforeTheLineTurned(const std::vector<WireEvent>& log);

// A port's terminal settings as a fresh open finds them, and whether two such
// settings are the same (flags, speeds and control characters).
termios SettingsOf(const std::string& port);
bool SameSettings(const termios& a, const termios& b);

// vantrel-sim without a command: it prints its port and line socket, and the
// test starts whatever it likes on the port with Env().
class Simulator {
public:
    explicit Simulator(const std::vector<std::string>& args);
    const std::string& Port() const { return startup_.port; }
    const std::string& LogPath() const { return logPath_; }
    const std::string& Socket() const { return startup_.lines; }
    std::string Log() const { return ReadFile(logPath_); }
    // The environment that gives a process the simulator's modem lines.
    std::map<std::string, std::string> Env() const;
    Process& Proc() { return *process_; }

private:
    TempDir dir_;
    std::string logPath_;
    std::unique_ptr<Process> process_;
    sim::StartupLines startup_;
};

}  // namespace e2e
