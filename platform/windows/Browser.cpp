#include "platform/Browser.h"

#include "platform/Text.h"
#include "platform/windows/LeanWindows.h"

#include <shellapi.h>

namespace platform {

bool HasDisplay() { return true; }

bool StartedFromTheDesktop() {
    ::DWORD processes[2];
    return ::GetConsoleProcessList(processes, 2) == 1;
}

std::string OpenInBrowser(const std::string& target) {
    const std::u16string wide = Utf8ToUtf16(target);
    // ShellExecuteW hands an address to whatever the user chose for http, a
    // page on the disk to what the user chose for .html files.
    const auto result = reinterpret_cast<INT_PTR>(::ShellExecuteW(
        nullptr, L"open", reinterpret_cast<const wchar_t*>(wide.c_str()), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) return "ShellExecuteW could not open it (" + std::to_string(static_cast<long long>(result)) + ")";
    return {};
}

}  // namespace platform
