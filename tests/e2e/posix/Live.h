// What the end-to-end tests share: where the binaries are, the simulator's
// wire log, and a simulator run without a command (the test runs the tool).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Process.h"

namespace e2e {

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

// One line of the simulator's wire log.
struct WireEvent {
    // Sent: every byte the host had written has left the simulated wire.
    enum class Kind { Lines, Host, Peer, Sent, Other };
    Kind kind = Kind::Other;
    double ms = 0;  // since the simulator started
    bool dtr = false, rts = false;
    std::vector<std::uint8_t> bytes;
    std::string text;  // the whole line
};
std::vector<WireEvent> ParseWireLog(const std::string& log);
std::vector<WireEvent> HostFrames(const std::vector<WireEvent>& log);
std::string Hex(const std::vector<std::uint8_t>& bytes);

// Every request had left the wire whole before the host turned the line away
// from the level it was sent with (to receive): checked on each request.
void ExpectEveryRequestLeftBeforeTheLineTurned(const std::vector<WireEvent>& log);

// vantrel-sim without a command: it prints its port and line socket, and the
// test starts whatever it likes on the port with Env().
class Simulator {
public:
    explicit Simulator(const std::vector<std::string>& args);
    const std::string& Port() const { return port_; }
    const std::string& LogPath() const { return logPath_; }
    const std::string& Socket() const { return socket_; }
    std::string Log() const { return ReadFile(logPath_); }
    // The environment that gives a process the simulator's modem lines.
    std::map<std::string, std::string> Env() const;
    Process& Proc() { return *process_; }

private:
    TempDir dir_;
    std::string logPath_;
    std::unique_ptr<Process> process_;
    std::string port_;
    std::string socket_;
};

}  // namespace e2e
