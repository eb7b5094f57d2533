// What the end-to-end tests share: where the binaries are, and a simulator run
// without a command (the test runs the tool). Processes, folders and the
// simulator's wire log are the simulator's own support code.
#pragma once

#include <termios.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/WireLog.h"
#include "sim/host/LiveSimulator.h"
#include "sim/host/Process.h"
#include "sim/host/Pty.h"
#include "sim/host/TempDir.h"

namespace e2e {

using host::Ms;
using host::Process;
using host::ReadFile;
using host::TempDir;
using sim::Hex;
using sim::HostFrames;
using sim::ParseWireLog;
using sim::WireEvent;

inline const std::string kResetTool = VANTREL_RESET_TOOL;
#ifdef VANTREL_COMPANION
inline const std::string kCompanion = VANTREL_COMPANION;
#endif
inline const std::string kSimulator = VANTREL_SIM;
inline const std::string kModemLines = VANTREL_MODEMLINES;
inline const std::string kProbe = VANTREL_LINE_PROBE;
inline const std::string kDeviceProbe = VANTREL_DEVICE_PROBE;

// The modem-line library preloaded, without a simulator's socket.
inline std::map<std::string, std::string> PreloadEnv() { return host::PreloadEnv(kModemLines); }

// What the pause shows, and the line break it writes after the key.
inline const std::string kPrompt = "Press any key to continue . . . ";

// Every request had left the wire whole before the host turned the line away
// from the level it was sent with (to receive): checked on each request.
void ExpectEveryRequestLeftBeforeTheLineTurned(const std::vector<WireEvent>& log);

// A program as a user's shell starts it: no signal blocked, the terminating
// signals and SIGPIPE at their defaults whatever the test runner ignores, no
// core file when one ends it (the limit is the test's own, which the child
// inherits), and the descriptors `closed` closed.
host::Command AsAUserStartsIt(const std::vector<std::string>& argv, const host::EnvChanges& env,
                              const std::vector<int>& closed = {});

// A port's terminal settings as a fresh open finds them, and whether two such
// settings are the same (flags, speeds and control characters).
termios SettingsOf(const std::string& port);
bool SameSettings(const termios& a, const termios& b);
// The same, field by field, as a test's failures.
void ExpectSameSettings(const termios& before, const termios& after);

// A pty of the test's own as a program's standard input (give it Slave()):
// keys typed on it, its settings, what the program left unread.
class Terminal {
public:
    Terminal();  // fails the test if no pty can be had
    int Slave() const { return pty_.slave.Get(); }
    termios Settings() const;
    void Type(const std::string& keys) const;
    // What is left in the terminal's input for the next program.
    std::string Unread() const;
    // Whether a program put it in one-key mode within five seconds: it waits
    // at its pause.
    bool SwitchedToOneKey() const;

private:
    host::Pty pty_;
};

// vantrel-sim without a command, this build's: it prints its port and line
// socket, and the test starts whatever it likes on the port with Env().
class Simulator : public host::LiveSimulator {
public:
    explicit Simulator(const std::vector<std::string>& args) : host::LiveSimulator(kSimulator, kModemLines, args) {}
};

// The reset frames that reached the simulator.
int ResetFrames(const Simulator& sim);

// The port let go of: both lines down as the simulator found them, and no
// exclusive mode left (which only a user other than root would run into, so
// one opens it: root ignores TIOCEXCL).
void ExpectReleased(const Simulator& sim);

// Waits for the pause, presses a key; the exit status.
std::optional<int> KeyAtPause(Process& tool, Ms timeout);

}  // namespace e2e
