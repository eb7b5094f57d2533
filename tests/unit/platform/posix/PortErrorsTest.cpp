// What a failed port call means, as the POSIX layer explains it: the problem
// for each step and errno, what the name is, who may use it, who holds it; and
// the reason an open was refused, which travels with its code alone.
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "PosixTestSupport.h"
#include "platform/posix/PortErrors.h"

namespace {

using namespace posix_test;
using platform::DWORD;
using platform::PortErrorReason;
using platform::PortProblem;
using platform::PortStep;
using platform::posix::FindPortHolders;
using platform::posix::PortHolder;

std::string System(int error) { return std::string(std::strerror(error)) + ", errno " + std::to_string(error); }

PortErrorReason Explain(PortStep step, DWORD code, const std::string& path) {
    return Os().ExplainPortError(step, code, Wide(path).c_str());
}

std::string OwnCommand() {
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Names of every sort, made by the test: a file, a folder, a pipe, a pty.
struct Names {
    TempDir dir;
    Pty pty;
    std::string file = dir.Write("file", "");
    std::string folder = dir.File("folder");
    std::string fifo = dir.File("fifo");
    Names() {
        EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    }
};

struct Case {
    const char* name;
    PortStep step;
    int error;
    std::function<std::string(const Names&)> path;
    PortProblem problem;
    std::string detail;
    bool pseudoTerminal = false;
};

class PosixPortError : public ::testing::TestWithParam<Case> {};

TEST_P(PosixPortError, IsTheProblemWithTheSystemsWordsAndWhatTheNameTells) {
    const Case& c = GetParam();
    Names names;
    names.pty.slave.Reset();  // nobody holds the pty but its master
    const PortErrorReason reason = Explain(c.step, static_cast<DWORD>(c.error), c.path(names));
    EXPECT_EQ(reason.problem, c.problem);
    EXPECT_EQ(reason.system, System(c.error));
    EXPECT_EQ(reason.detail, c.detail);
    EXPECT_EQ(reason.pseudoTerminal, c.pseudoTerminal);
}

std::string Missing(const Names& n) { return n.dir.File("no-such-port"); }
std::string File(const Names& n) { return n.file; }
std::string Folder(const Names& n) { return n.folder; }
std::string Fifo(const Names& n) { return n.fifo; }
std::string PtyPath(const Names& n) { return n.pty.path; }

INSTANTIATE_TEST_SUITE_P(
    Steps, PosixPortError,
    ::testing::Values(
        Case{"Missing", PortStep::Open, ENOENT, Missing, PortProblem::NoSuchPort, ""},
        Case{"MissingFolderOnTheWay", PortStep::Open, ENOTDIR, [](const Names& n) { return n.file + "/port"; },
             PortProblem::NoSuchPort, ""},
        Case{"NoDeviceBehindTheName", PortStep::Open, ENXIO, Missing, PortProblem::NoSuchPort, ""},
        // A device's name without its folder is looked for in the current one.
        Case{"TheNameOfATerminal", PortStep::Open, ENOENT, [](const Names&) { return std::string("tty"); },
             PortProblem::NoSuchPort, "there is /dev/tty: give the whole path"},
        // Only a terminal's: /dev/null is no port.
        Case{"TheNameOfAnotherDevice", PortStep::Open, ENOENT, [](const Names&) { return std::string("null"); },
             PortProblem::NoSuchPort, ""},
        Case{"AFolder", PortStep::Open, EISDIR, Folder, PortProblem::NotASerialPort, "it is a folder"},
        Case{"AFile", PortStep::Settings, ENOTTY, File, PortProblem::NotASerialPort, "it is a file"},
        Case{"APipe", PortStep::Settings, ENOTTY, Fifo, PortProblem::NotASerialPort, "it is a pipe"},
        Case{"APseudoTerminal", PortStep::ModemLines, ENOTTY, PtyPath, PortProblem::NoModemLines,
             "it is a pseudo-terminal", true},
        Case{"APseudoTerminalSaysEinval", PortStep::ModemLines, EINVAL, PtyPath, PortProblem::NoModemLines,
             "it is a pseudo-terminal", true},
        Case{"ATerminalWithoutLines", PortStep::ModemLines, ENOTTY, File, PortProblem::NoModemLines, ""},
        Case{"BusyWithNoHolderFound", PortStep::Open, EBUSY, PtyPath, PortProblem::Busy, "", true},
        Case{"GoneAtTheLines", PortStep::ModemLines, ENXIO, PtyPath, PortProblem::Gone, "", true},
        Case{"GoneInARead", PortStep::Transfer, EIO, PtyPath, PortProblem::Gone, "", true},
        Case{"GoneInAWrite", PortStep::Transfer, EPIPE, PtyPath, PortProblem::Gone, "", true},
        Case{"GoneAtTheSettings", PortStep::Settings, ENODEV, PtyPath, PortProblem::Gone, "", true},
        Case{"AbortedByALineError", PortStep::Transfer, ECANCELED, PtyPath, PortProblem::Aborted, "", true},
        Case{"AnyOther", PortStep::Open, EINVAL, File, PortProblem::Other, ""},
        Case{"AnyOtherInARead", PortStep::Transfer, EINVAL, PtyPath, PortProblem::Other, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- who holds a port ---------------------------------------------------------------

#if defined(__linux__)
// A process of the test's that opens the port itself (and locks it, as this
// tool does, if asked) and keeps it until told to end.
class Holder {
public:
    explicit Holder(const std::string& path, bool lock = false) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(stop_), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(stop_[1]);  // so that the parent's close ends the wait below
            ::prctl(PR_SET_NAME, "port-holder");
            const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
            char byte = fd >= 0 && (!lock || ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
            static_cast<void>(::write(ready[1], &byte, 1));
            static_cast<void>(::read(stop_[0], &byte, 1));
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(stop_[0]);
        char byte = 0;
        EXPECT_EQ(::read(ready[0], &byte, 1), 1);
        EXPECT_EQ(byte, 'y');
        ::close(ready[0]);
    }
    ~Holder() { End(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    long Pid() const { return pid_; }
    void End() {
        if (pid_ <= 0) return;
        ::close(stop_[1]);
        WaitForChild(pid_);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int stop_[2] = {-1, -1};
};

TEST(PosixPortHolders, AreTheProcessesWithThePortOpenByPidAndName) {
    Pty pty;
    // The test itself holds the slave; so does the holder once it runs.
    ASSERT_EQ(FindPortHolders(pty.path).size(), 1u);
    EXPECT_EQ(FindPortHolders(pty.path)[0].pid, static_cast<long>(::getpid()));
    EXPECT_EQ(FindPortHolders(pty.path)[0].command, OwnCommand());
    pty.slave.Reset();
    EXPECT_TRUE(FindPortHolders(pty.path).empty());

    Holder holder(pty.path);
    TempDir dir;
    const std::string link = dir.File("by-id-link");
    ASSERT_EQ(::symlink(pty.path.c_str(), link.c_str()), 0);
    for (const std::string& name : {pty.path, link}) {
        const std::vector<PortHolder> found = FindPortHolders(name);
        ASSERT_EQ(found.size(), 1u) << name;
        EXPECT_EQ(found[0].pid, holder.Pid());
        EXPECT_EQ(found[0].command, "port-holder");
    }
    // A busy port names them.
    EXPECT_EQ(Explain(PortStep::Open, EBUSY, pty.path).detail,
              "it is held by port-holder (pid " + std::to_string(holder.Pid()) + ")");
    holder.End();
    EXPECT_TRUE(FindPortHolders(pty.path).empty());
    EXPECT_TRUE(FindPortHolders(dir.File("no-such-port")).empty());
}

// Of those that have it open, the one that locked it is the one that keeps others out.
TEST(PosixPortHolders, TheOneThatLocksThePortIsNamedAlone) {
    Pty pty;  // the test holds it open too
    Holder open(pty.path);
    Holder locking(pty.path, true);
    const std::vector<PortHolder> found = FindPortHolders(pty.path);
    ASSERT_EQ(found.size(), 3u);
    for (const PortHolder& h : found) EXPECT_EQ(h.locked, h.pid == locking.Pid()) << h.pid;
    EXPECT_EQ(Explain(PortStep::Open, EBUSY, pty.path).detail,
              "it is held by port-holder (pid " + std::to_string(locking.Pid()) + ")");
}

TEST(PosixPortHolders, ThisProgramIsSaidToBeIt) {
    Pty pty;
    EXPECT_EQ(Explain(PortStep::Open, EBUSY, pty.path).detail,
              "it is held by " + OwnCommand() + " (pid " + std::to_string(::getpid()) + ", this program)");
}
#endif

// ---- who may use a port -----------------------------------------------------------------

// What a process of another user (nobody, in a group of the test's choosing)
// is told about EACCES on `path`. Root only.
std::string PermissionDetailAs(const std::string& path, gid_t group) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const std::string detail = Explain(PortStep::Open, EACCES, path).detail;
        static_cast<void>(::write(out[1], detail.data(), detail.size()));
        ::_exit(0);
    }
    ::close(out[1]);
    std::string detail;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        detail.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    EXPECT_EQ(WaitForChild(child), 0);
    return detail;
}

TEST(PosixPermission, SaysWhichGroupMayUseThePortAndHowToJoinIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to be another user";
    const passwd* nobody = ::getpwuid(65534);
    if (nobody == nullptr) GTEST_SKIP() << "no user 65534";
    const gid_t nobodysGroup = nobody->pw_gid;
    const gid_t otherGroup = 20;  // dialout on Debian; its name is looked up below
    ASSERT_NE(otherGroup, nobodysGroup);
    const group* other = ::getgrgid(otherGroup);
    const std::string otherName = other != nullptr ? other->gr_name : std::to_string(otherGroup);
    const group* nobodys = ::getgrgid(nobodysGroup);
    const std::string nobodysName = nobodys != nullptr ? nobodys->gr_name : std::to_string(nobodysGroup);

    TempDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);  // so that nobody can look at the port in it
    const std::string port = dir.Write("port", "");
    const auto setUp = [&](gid_t gid, mode_t mode) {
        ASSERT_EQ(::chown(port.c_str(), 0, gid), 0);
        ASSERT_EQ(::chmod(port.c_str(), mode), 0);
    };

    setUp(otherGroup, 0660);
    EXPECT_EQ(PermissionDetailAs(port, 12345), "the port belongs to group '" + otherName + "': sudo usermod -aG " +
                                                   otherName + " $USER, then log in again");
    // nobody's own group by the user database, but not this process's.
    setUp(nobodysGroup, 0660);
    EXPECT_EQ(
        PermissionDetailAs(port, 12345),
        "you are in group '" + nobodysName + "', which may use the port, but this login is not yet: log in again");
    // In the group now: something else refuses, and joining would not help.
    EXPECT_EQ(PermissionDetailAs(port, nobodysGroup), "");
    // No group may use it.
    setUp(otherGroup, 0600);
    EXPECT_EQ(PermissionDetailAs(port, 12345), "the port is open to its owner 'root' alone (mode 0600)");
}

TEST(PosixPermission, OnlyForPermissionErrors) {
    TempDir dir;
    const std::string port = dir.Write("port", "");
    ASSERT_EQ(::chmod(port.c_str(), 0660), 0);
    EXPECT_EQ(Explain(PortStep::Open, EIO, port).detail, "");
    EXPECT_EQ(Explain(PortStep::Open, EACCES, port).problem, PortProblem::PermissionDenied);
    EXPECT_EQ(Explain(PortStep::Open, EPERM, port).problem, PortProblem::PermissionDenied);
}

// ---- the own terminal -----------------------------------------------------------------------

// Refused with the layer's own code, which alone carries the reason: another
// thread, after other opens, explains it the same.
TEST(PosixOwnTerminal, IsRefusedWithACodeThatCarriesTheReason) {
    Pty pty;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A session leader's first terminal becomes its controlling terminal.
        if (::setsid() < 0) ::_exit(2);
        const int tty = ::open(pty.path.c_str(), O_RDWR);
        if (tty < 0) ::_exit(3);
        if (Open(pty.Name()) != platform::INVALID_HANDLE_VALUE) ::_exit(4);
        const DWORD code = Os().GetLastError();
        if (code != platform::kOwnTerminalRefused) ::_exit(5);
        // Another open on this thread, which fails otherwise, changes nothing.
        if (Open(u"/vantrel-no-such-port") != platform::INVALID_HANDLE_VALUE) ::_exit(6);
        PortErrorReason reason;
        std::thread other([&] { reason = Os().ExplainPortError(PortStep::Open, code, pty.Name().c_str()); });
        other.join();
        const bool told = reason.problem == PortProblem::Busy && reason.system.empty() &&
                          reason.detail == "it is the terminal this program runs in";
        ::_exit(told ? 0 : 7);
    }
    EXPECT_EQ(WaitForChild(child), 0);
}

// Each way a pty is the terminal this program runs in: one of its three
// streams on it, or its controlling terminal, whether the program leads its
// session or is another process of it (whose process id is not the session's).
// Another session's controlling terminal, and a pty that is none of these, open.
TEST(PosixOwnTerminal, EachWayThisProgramHasThePtyIsRefused) {
    struct Case {
        const char* name;
        int stream;        // the stream put on the pty, or -1
        bool controlling;  // a session leader takes the pty for its controlling terminal
        bool leader;       // with it: the port is opened by that leader, else by a child in the session
        bool newSession;   // that child leads a session of its own
        bool refused;
    };
    const Case cases[] = {
        {"stdin", STDIN_FILENO, false, false, false, true},
        {"stdout", STDOUT_FILENO, false, false, false, true},
        {"stderr", STDERR_FILENO, false, false, false, true},
        {"controlling, leading the session", -1, true, true, false, true},
        {"controlling, not leading the session", -1, true, false, false, true},
        {"another session's controlling terminal", -1, true, false, true, false},
        {"none of them", -1, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Exit codes: 0 as expected, 1 opened though refused, 2 refused though
            // not, 3 refused for another reason, above that the arrangement failed.
            const auto open = [&]() -> int {
                const platform::HANDLE port = Open(pty.Name());
                if (port != platform::INVALID_HANDLE_VALUE) return c.refused ? 1 : 0;
                if (Os().GetLastError() != platform::kOwnTerminalRefused) return 3;
                return c.refused ? 0 : 2;
            };
            if (c.controlling) {
                if (::setsid() < 0) ::_exit(10);
                if (::open(pty.path.c_str(), O_RDWR) < 0) ::_exit(11);  // the leader's first terminal
                if (!c.leader) {
                    const pid_t member = ::fork();
                    if (member < 0) ::_exit(12);
                    if (member == 0) {
                        if (c.newSession && ::setsid() < 0) ::_exit(13);
                        ::_exit(open());
                    }
                    const int status = WaitForChild(member);
                    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 14);
                }
            }
            if (c.stream >= 0 && ::dup2(pty.slave.Get(), c.stream) < 0) ::_exit(15);
            ::_exit(open());
        }
        const int status = WaitForChild(child);
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        EXPECT_EQ(code, 0) << "1: opened though refused, 2: refused though not, 3: refused for another reason";
    }
}

// The system's text with the number, also where there is no name to look at.
TEST(PosixPortError, IsTheSystemsTextWithTheNumber) {
    EXPECT_EQ(Explain(PortStep::Open, ENOENT, "/vantrel-no-such-port").system,
              std::string(std::strerror(ENOENT)) + ", errno " + std::to_string(ENOENT));
    const PortErrorReason reason = Os().ExplainPortError(PortStep::Transfer, EIO, nullptr);
    EXPECT_EQ(reason.system, std::string(std::strerror(EIO)) + ", errno 5");
    EXPECT_EQ(reason.problem, PortProblem::Gone);
}

}  // namespace
