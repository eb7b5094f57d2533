#include "platform/Browser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace platform {

namespace {

#if defined(__APPLE__)
constexpr const char* kOpener = "open";
#else
constexpr const char* kOpener = "xdg-open";
#endif

bool Set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// What the child needs that it would not get by inheritance: the signals this
// program blocks or ignores back to normal, and a process group of its own, so
// that the Ctrl-C that ends the tool does not end the browser it started.
class SpawnSettings {
public:
    SpawnSettings() {
        ok = ::posix_spawn_file_actions_init(&actions) == 0;
        if (!ok) return;
        // The opener's messages (and the browser's) would mix with the tool's.
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        attributesMade = ::posix_spawnattr_init(&attributes) == 0;
        ok = attributesMade;
        if (!ok) return;
        sigset_t none;
        sigset_t defaults;
        sigemptyset(&none);
        sigfillset(&defaults);
        ::posix_spawnattr_setsigmask(&attributes, &none);
        ::posix_spawnattr_setsigdefault(&attributes, &defaults);
        ::posix_spawnattr_setpgroup(&attributes, 0);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }
    ~SpawnSettings() {
        if (attributesMade) ::posix_spawnattr_destroy(&attributes);
        ::posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    bool ok = false;
    bool attributesMade = false;
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
};

}  // namespace

bool HasDisplay() {
#if defined(__APPLE__)
    return true;
#else
    return Set("DISPLAY") || Set("WAYLAND_DISPLAY");
#endif
}

bool StartedFromTheDesktop() { return false; }

std::string OpenInBrowser(const std::string& target) {
    const SpawnSettings settings;
    if (!settings.ok) return std::string("cannot start ") + kOpener;
    std::string opener = kOpener;
    std::string address = target;
    char* argv[] = {opener.data(), address.data(), nullptr};
    pid_t pid = -1;
    const int failed = ::posix_spawnp(&pid, kOpener, &settings.actions, &settings.attributes, argv, environ);
    if (failed != 0) return std::string(kOpener) + ": " + std::strerror(failed);
    // xdg-open may run a browser that was not running in the foreground, for as
    // long as it runs: it is waited for (and so not left a zombie) aside.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
    return {};
}

}  // namespace platform
