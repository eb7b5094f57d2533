// Handing a web address to the user's own browser, for the tool's local page.
#pragma once

#include <string>

namespace platform {

// Whether a browser could be shown at all: on Linux and the other Unix systems a
// graphical session (DISPLAY or WAYLAND_DISPLAY set); always on Windows and macOS.
bool HasDisplay();

// Opens `target` in the default browser (xdg-open on Linux, open on macOS,
// ShellExecuteW on Windows) without waiting for the browser: a web address, or
// the path of a page on the disk (what the opener's command line shows, which
// every user on the machine can read: never a secret). Empty when it was
// handed over, otherwise why not ("xdg-open not found").
std::string OpenInBrowser(const std::string& target);

// Whether the program was started from the desktop rather than from a command
// line: on Windows, a double-click in Explorer gives it a console of its own,
// which no other process (no command interpreter) shares. Never on POSIX.
bool StartedFromTheDesktop();

}  // namespace platform
