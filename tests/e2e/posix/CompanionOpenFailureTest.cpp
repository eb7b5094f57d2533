// vantrel-tool live, when the port cannot be had: a name that is no port, a
// port this user may not use (run as nobody), a port another program holds, a
// pseudo-terminal without the simulator's modem lines. Each says why, in one line.
#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "Live.h"

namespace e2e {
namespace {

const std::string kNoSuchPort = "; vantrel-tool ports lists the serial ports of this computer";

std::string System(int error) { return std::string(std::strerror(error)) + ", errno " + std::to_string(error); }

// What `vantrel-tool identify PORT` says, and how it ends.
struct Outcome {
    std::optional<int> status;
    std::string err;
};

Outcome Identify(const std::string& port, const host::EnvChanges& env = {}, std::vector<std::string> before = {}) {
    before.insert(before.end(), {kCompanion, "identify", port});
    Process run(before, env);
    Outcome outcome;
    outcome.status = run.Wait(Ms{60'000});
    outcome.err = run.Stderr();
    return outcome;
}

TEST(LiveCompanionOpenFailure, ANameThatIsNoPort) {
    TempDir dir;
    const std::string missing = dir.File("no-such-port");
    const std::string file = dir.Write("file", "");
    const std::string folder = dir.File("folder");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    struct Case {
        std::string port;
        std::string message;
    };
    for (const Case& c : {Case{missing, "no such port (" + System(ENOENT) + ")" + kNoSuchPort},
                          Case{file, "not a serial port (" + System(ENOTTY) + "); it is a file"},
                          Case{folder, "not a serial port (" + System(EISDIR) + "); it is a folder"}}) {
        const Outcome run = Identify(c.port);
        EXPECT_EQ(run.status, 1) << c.port;
        EXPECT_EQ(run.err, "vantrel-tool: " + c.port + ": " + c.message + "\n");
    }
}

// The port is the simulator's pty, given to a group that nobody is not in.
TEST(LiveCompanionOpenFailure, PermissionDeniedNamesTheGroupToJoin) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the tool as nobody";
    Simulator sim({"--computer", "D9"});
    const group* dialout = ::getgrnam("dialout");
    const gid_t gid = dialout != nullptr ? dialout->gr_gid : 20;
    const std::string name = dialout != nullptr ? "dialout" : "20";
    ASSERT_EQ(::chown(sim.Port().c_str(), 0, gid), 0);
    ASSERT_EQ(::chmod(sim.Port().c_str(), 0660), 0);
    const Outcome run = Identify(sim.Port(), {}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    const int status = run.status.value_or(-1);
    if (status == 126 || status == 127) GTEST_SKIP() << "nobody cannot run the tool here: " << run.err;
    EXPECT_EQ(status, 1);
    EXPECT_EQ(run.err, "vantrel-tool: " + sim.Port() + ": permission denied (" + System(EACCES) +
                           "); the port belongs to group '" + name + "': sudo usermod -aG " + name +
                           " $USER, then log in again\n");
}

// Whether the process has the port open: its descriptors, read here directly.
bool Holds(pid_t pid, const std::string& port) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (dir == nullptr) return false;
    bool holds = false;
    while (const dirent* entry = ::readdir(dir)) {
        char link[PATH_MAX];
        const std::string path = fds + "/" + entry->d_name;
        const ssize_t n = ::readlink(path.c_str(), link, sizeof link);
        if (n > 0 && std::string(link, static_cast<std::size_t>(n)) == port) holds = true;
    }
    ::closedir(dir);
    return holds;
}

TEST(LiveCompanionOpenFailure, ABusyPortNamesTheProgramThatHoldsIt) {
    // The holder searches for a minute: nothing answers its identifications.
    Simulator sim({"--computer", "D9", "--silent-identifications", "1000"});
    Process holder({kCompanion, "identify", sim.Port()}, sim.Env());
    const auto until = std::chrono::steady_clock::now() + Ms{10'000};
    while (!Holds(holder.Pid(), sim.Port()) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(Ms{20});
    }
    ASSERT_TRUE(Holds(holder.Pid(), sim.Port()));
    const Outcome run = Identify(sim.Port(), sim.Env());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "vantrel-tool: " + sim.Port() + ": the port is busy (" + System(EBUSY) +
                           "); it is held by vantrel-tool (pid " + std::to_string(holder.Pid()) + ")\n");
}

TEST(LiveCompanionOpenFailure, APseudoTerminalWithoutTheModemLineLibrary) {
    Simulator sim({"--computer", "D9"});
    const Outcome run = Identify(sim.Port());  // without the simulator's environment
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "vantrel-tool: " + sim.Port() + ": the port has no modem lines (" + System(ENOTTY) +
                           "); it is a pseudo-terminal: its modem lines come from the simulator's library, which "
                           "vantrel-sim preloads into the program it runs (vantrel-sim -- vantrel-tool identify "
                           "{port})\n");
}

}  // namespace
}  // namespace e2e
