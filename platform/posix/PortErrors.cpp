/*
 * Turns the error code of a failed port call into a kind of problem, the system's words for it
 * and, where one can be found, a detail about the port. The seam's call at the end converts the
 * name to bytes; ExplainPortErrno then classifies the code by the step that failed, and that class
 * decides which lookup supplies the detail: permissions, holders or file type. A lookup that fails
 * leaves the detail empty or less precise and does not replace the original error. No state is
 * kept between calls, so the details describe the name as it is now, which may differ from the
 * moment of the failure.
 */
#include "platform/posix/PortErrors.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sysmacros.h>  // major(), minor()
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Text.h"
#include "platform/posix/PosixPlatform.h"

namespace platform::posix {

namespace {

// GNU's strerror_r returns the text, the POSIX one fills the buffer: either way
// the text ends up here.
[[maybe_unused]] const char* StrerrorResult(int result, const char* buffer) { return result == 0 ? buffer : nullptr; }
// Overload resolution on the return type of strerror_r picks the right one in ErrnoWords, without
// testing feature macros. The other stays uncalled, hence maybe_unused on both.
[[maybe_unused]] const char* StrerrorResult(const char* result, const char*) { return result; }

// Follows links, and folds every failure into nothing: a missing name and one behind an unreadable
// folder look the same to the callers.
std::optional<struct stat> StatOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return info;
}

// What the name resolves to, links followed; the name itself when it cannot be resolved.
std::string Resolved(const std::string& path) {
    // Given a null buffer, realpath allocates the result itself, so it is copied into the string
    // first and then freed.
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return path;
    std::string resolved(real);
    std::free(real);  // NOLINT(cppcoreguidelines-no-malloc): realpath's own allocation
    return resolved;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Linux puts the pseudo-terminals under /dev/pts/, macOS names them /dev/ttys<digits>.
bool IsPseudoTerminal(const std::string& resolved) {
    if (StartsWith(resolved, "/dev/pts/")) return true;
    // Nine is the length of "/dev/ttys". The size check is needed because all_of is true for an
    // empty range: "/dev/ttys" alone would pass, while "/dev/ttys003" should and does.
    if (!StartsWith(resolved, "/dev/ttys") || resolved.size() == 9) return false;
    return std::all_of(resolved.begin() + 9, resolved.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether /dev/<name> is a terminal device, by its node and, where the system
// lists its ttys (Linux: /sys/class/tty), by that list; nothing is opened.
bool IsTerminalDevice(const std::string& name) {
    const std::optional<struct stat> node = StatOf("/dev/" + name);
    if (!node || !S_ISCHR(node->st_mode)) return false;
    // Without that list the character device node alone decides.
    if (!StatOf("/sys/class/tty")) return true;
    return StatOf("/sys/class/tty/" + name).has_value();
}

// The entry's strings live in the local buffer, so the name and the members are copied out before
// returning. A group that is unknown or too big for the buffer gives nothing, and the caller falls
// back to the number.
std::optional<std::string> GroupName(gid_t gid, std::vector<std::string>* members) {
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
    if (members != nullptr) {
        for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
            members->emplace_back(*member);
        }
    }
    return std::string(found->gr_name);
}

// The returned entry's pointers point into the caller's buffer, which must outlive their use. On
// failure *name is left untouched; PermissionDetail relies on that by filling it with the uid's
// digits beforehand.
std::optional<passwd> UserEntry(uid_t uid, std::vector<char>& buffer, std::string* name) {
    buffer.assign(16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
    if (name != nullptr) *name = found->pw_name;
    return entry;
}

// Whether this process has the group now (its effective or a supplementary group).
bool InGroupNow(gid_t gid) {
    // POSIX leaves open whether getgroups includes the effective group, so it is asked separately.
    if (::getegid() == gid) return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // The first call only counted the groups. Should the list have grown since, this one fails
    // with -1 and the answer is no; should it have shrunk, only the first `got` entries are
    // searched.
    const int got = ::getgroups(count, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// Why this user may not use the port, and what would let them.
std::string PermissionDetail(const struct stat& port) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(port.st_mode & 07777));
    // The port is opened for reading and writing, so the group needs both bits. Mode 0660 goes on
    // to the group checks; 0600 and 0620 end here.
    if ((port.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) {
        std::vector<char> buffer;
        std::string owner = std::to_string(port.st_uid);
        UserEntry(port.st_uid, buffer, &owner);
        return "the port is open to its owner '" + owner + "' alone (mode " + mode + ")";
    }
    std::vector<std::string> members;
    const std::optional<std::string> group = GroupName(port.st_gid, &members);
    const std::string name = group ? *group : std::to_string(port.st_gid);
    if (InGroupNow(port.st_gid)) return "";  // the group may use it and so may we: something else refuses
    std::vector<char> buffer;
    std::string user;
    const std::optional<passwd> me = UserEntry(::getuid(), buffer, &user);
    // This asks the user and group databases, whereas InGroupNow asked the running process. A yes
    // here after a no there means the membership is not in effect for this login. The primary
    // group is compared by itself because the group's member list need not name its primary users.
    const bool member =
        me && (me->pw_gid == port.st_gid || std::find(members.begin(), members.end(), user) != members.end());
    if (member)
        return "you are in group '" + name + "', which may use the port, but this login is not yet: log in again";
    return "the port belongs to group '" + name + "': sudo usermod -aG " + name + " $USER, then log in again";
}

// What a name that is no serial port is.
std::string WhatItIs(const struct stat& info) {
    if (S_ISDIR(info.st_mode)) return "it is a folder";
    if (S_ISREG(info.st_mode)) return "it is a file";
    if (S_ISFIFO(info.st_mode)) return "it is a pipe";
    if (S_ISSOCK(info.st_mode)) return "it is a socket";
    if (S_ISBLK(info.st_mode)) return "it is a disk";
    if (S_ISCHR(info.st_mode)) return "it is a device that is not a terminal";
    return "";
}

// The pids that hold a lock on the file, by /proc/locks (Linux): lines such as
// "1: FLOCK  ADVISORY  WRITE 4242 00:19:30 0 EOF", the device's major and minor in
// hex, the inode in decimal.
std::vector<long> LockHolders(const struct stat& info) {
    std::vector<long> pids;
#ifdef __linux__
    char device[64];
    // Built in the form of the file field so that plain string comparison works: major 0, minor 25
    // and inode 30 give "00:19:30". It is st_dev, the file system holding the node, and not the
    // serial device's own st_rdev.
    std::snprintf(device, sizeof device, "%02x:%02x:%llu", static_cast<unsigned>(major(info.st_dev)),
                  static_cast<unsigned>(minor(info.st_dev)), static_cast<unsigned long long>(info.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string id, type, mode, access, file;
        long pid = 0;
        if (fields >> id >> type) {
            // A waiting entry has "->" before its type; reading one more word keeps the fields
            // after it aligned.
            if (type == "->") fields >> type;  // a lock that waits for this one
            // A pid that is not positive names no process, as with open file description locks,
            // which Linux lists with -1.
            if (fields >> mode >> access >> pid >> file && file == device && pid > 0) pids.push_back(pid);
        }
    }
#else
    static_cast<void>(info);
#endif
    return pids;
}

// The holders that lock the port where there are any (the others, the
// simulator keeping its pty open say, do not keep anyone out).
std::string HoldersText(std::vector<PortHolder> holders) {
    // Unlocked holders are dropped only when some holder has a lock; otherwise all stay, as the
    // best answer there is.
    if (std::any_of(holders.begin(), holders.end(), [](const PortHolder& h) { return h.locked; })) {
        holders.erase(std::remove_if(holders.begin(), holders.end(), [](const PortHolder& h) { return !h.locked; }),
                      holders.end());
    }
    std::string text;
    for (std::size_t i = 0; i < holders.size(); ++i) {
        // Three holders read "a, b and c": a comma before the second, "and" before the last.
        if (i > 0) text += i + 1 == holders.size() ? " and " : ", ";
        const PortHolder& h = holders[i];
        // Any process may name itself anything, escape sequences too.
        text +=
            (h.command.empty() ? std::string("a process") : ShownName(h.command)) + " (pid " + std::to_string(h.pid);
        if (h.pid == static_cast<long>(::getpid())) text += ", this program";
        text += ")";
    }
    return text.empty() ? text : "it is held by " + text;
}

// Errors that mean the device went away under an open descriptor. At opening, ENXIO and ENODEV are
// classed as no such port instead.
bool Gone(int code) { return code == EIO || code == ENXIO || code == ENODEV; }

PortProblem ProblemOf(PortStep step, DWORD code) {
    // Tested before the cast because this code is the seam's own refusal and not an errno to be
    // looked up below.
    if (code == kOwnTerminalRefused) return PortProblem::Busy;
    const int error = static_cast<int>(code);
    // The same errno means different things at different steps: EINVAL from a modem-line call says
    // the port has no such lines, but from the settings it is only Other.
    switch (step) {
        case PortStep::Open:
            switch (error) {
                case ENOENT:
                case ENOTDIR:
                case ENXIO:
                case ENODEV:
                case ENAMETOOLONG: return PortProblem::NoSuchPort;
                case EACCES:
                case EPERM: return PortProblem::PermissionDenied;
                case EBUSY: return PortProblem::Busy;
                case EISDIR:
                case EROFS: return PortProblem::NotASerialPort;  // a folder; a file on a read-only disk
                default: return PortProblem::Other;
            }
        case PortStep::Settings:
            // CreateFileW also opens things that are no terminal, so this is where they are first
            // found out.
            if (error == ENOTTY) return PortProblem::NotASerialPort;
            return Gone(error) ? PortProblem::Gone : PortProblem::Other;
        case PortStep::ModemLines:
            if (error == ENOTTY || error == EINVAL) return PortProblem::NoModemLines;
            return Gone(error) ? PortProblem::Gone : PortProblem::Other;
        case PortStep::Transfer:
            // ReadFile and WriteFile fail with ECANCELED when the port is aborting.
            if (error == ECANCELED) return PortProblem::Aborted;
            return Gone(error) || error == EPIPE ? PortProblem::Gone : PortProblem::Other;
    }
    // Reached only by a step value outside the cases above, each of which returns.
    return PortProblem::Other;
}

}  // namespace

std::string ErrnoWords(int code) {
    char buffer[256] = {};
    const char* text = StrerrorResult(::strerror_r(code, buffer, sizeof buffer), buffer);
    return text != nullptr && *text != '\0' ? text : "Unknown error " + std::to_string(code);
}

std::string ErrnoText(int code) { return ErrnoWords(code) + ", errno " + std::to_string(code); }

PortErrorReason ExplainPortErrno(PortStep step, DWORD code, const std::string& path) {
    PortErrorReason reason;
    reason.problem = ProblemOf(step, code);
    if (code == kOwnTerminalRefused) {
        reason.detail = "it is the terminal this program runs in";
    } else {
        reason.system = ErrnoText(static_cast<int>(code));
    }
    // An empty path resolves to itself and has no stat result, so the classification still stands,
    // without details from the name.
    const std::string resolved = Resolved(path);
    reason.pseudoTerminal = IsPseudoTerminal(resolved);
    const std::optional<struct stat> info = StatOf(path);
    switch (reason.problem) {
        case PortProblem::NoSuchPort:
            // "ttyUSB0" for "/dev/ttyUSB0": the name is taken as a file in the current folder.
            if (!info && !path.empty() && path.find('/') == std::string::npos && IsTerminalDevice(path)) {
                reason.detail = "there is " + ShownName("/dev/" + path) + ": give the whole path";
            }
            break;
        case PortProblem::PermissionDenied:
            if (info) reason.detail = PermissionDetail(*info);
            break;
        case PortProblem::Busy:
            // The detail is already set when the port is this program's own terminal; a list of
            // holders must not replace it.
            if (reason.detail.empty()) reason.detail = HoldersText(FindPortHolders(path));
            break;
        case PortProblem::NotASerialPort:
            if (info) reason.detail = WhatItIs(*info);
            break;
        case PortProblem::NoModemLines:
            if (reason.pseudoTerminal) reason.detail = "it is a pseudo-terminal";
            break;
        case PortProblem::Other:
        case PortProblem::Gone:
        case PortProblem::Aborted: break;
    }
    return reason;
}

std::vector<PortHolder> FindPortHolders(const std::string& path) {
    std::vector<PortHolder> holders;
    // The links under /proc name the real device, so a symbolic link given as the port has to be
    // resolved before the comparison.
    const std::string target = Resolved(path);
    const std::optional<struct stat> info = StatOf(target);
    const std::vector<long> lockers = info ? LockHolders(*info) : std::vector<long>();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return holders;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Keeps only names that are a positive number throughout: "4242" passes, "self" and "." do
        // not.
        if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
        const std::string fds = "/proc/" + std::string(entry->d_name) + "/fd";
        DIR* open = ::opendir(fds.c_str());
        if (open == nullptr) continue;  // gone meanwhile, or another user's
        bool holds = false;
        while (const dirent* fd = ::readdir(open)) {
            if (fd->d_name[0] == '.') continue;
            char link[PATH_MAX];
            // readlinkat adds no terminating null, so the string is built from the returned
            // length.
            const ssize_t length = ::readlinkat(::dirfd(open), fd->d_name, link, sizeof link - 1);
            if (length <= 0) continue;
            if (std::string(link, static_cast<std::size_t>(length)) == target) {
                // One match is enough, so a process with several descriptors on the port is listed
                // once.
                holds = true;
                break;
            }
        }
        ::closedir(open);
        if (!holds) continue;
        PortHolder holder;
        holder.pid = pid;
        holder.locked = std::find(lockers.begin(), lockers.end(), pid) != lockers.end();
        std::ifstream comm("/proc/" + std::string(entry->d_name) + "/comm");
        // If the name cannot be read, command stays empty and HoldersText writes "a process".
        std::getline(comm, holder.command);
        holders.push_back(holder);
    }
    ::closedir(proc);
    // readdir promises no order; sorting by number makes the message repeatable.
    std::sort(holders.begin(), holders.end(), [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; });
    return holders;
}

// ---- the seam's calls ---------------------------------------------------------

PortErrorReason PosixPlatform::ExplainPortError(PortStep step, DWORD code, const char16_t* portName) {
    // A missing name, or one that cannot be turned into bytes, becomes an empty path: the code is
    // still explained.
    std::optional<std::string> path;
    if (portName != nullptr) path = Utf16ToBytes(portName);
    return ExplainPortErrno(step, code, path.value_or(std::string()));
}

}  // namespace platform::posix
