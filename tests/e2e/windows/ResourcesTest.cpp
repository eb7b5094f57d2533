// What Explorer shows of Vantrel.exe and vantrel-tool.exe: each carries its
// version, a description, its own file name, the icon and a manifest that
// asks for no administrator, read back from the built programs as Windows
// reads them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows/LeanWindows.h"
#include "tests/support/Text.h"

namespace windows_tests {
namespace {

using test_support::Narrow;

struct Program {
    const char* path;
    const wchar_t* fileName;
};

class Resources : public ::testing::TestWithParam<Program> {};

// The build names the program as it knows it; under Wine that is a Unix path,
// which names the same file from the current drive once its slashes turn.
std::wstring Widen(const std::string& text) {
    std::wstring path(text.begin(), text.end());
    for (wchar_t& c : path) {
        if (c == L'/') c = L'\\';
    }
    return path;
}

std::wstring VersionString(const std::vector<char>& info, const wchar_t* name) {
    void* value = nullptr;
    UINT length = 0;
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (::VerQueryValueW(info.data(), key.c_str(), &value, &length) == 0 || length == 0) return L"";
    return std::wstring(static_cast<const wchar_t*>(value));
}

TEST_P(Resources, CarryTheVersionAndWhatTheProgramIs) {
    const std::wstring path = Widen(GetParam().path);
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_NE(size, 0u) << "no version resource in " << GetParam().path;
    std::vector<char> info(size);
    ASSERT_NE(::GetFileVersionInfoW(path.c_str(), 0, size, info.data()), 0);

    EXPECT_EQ(Narrow(VersionString(info, L"ProductVersion")), VANTREL_VERSION);
    EXPECT_EQ(Narrow(VersionString(info, L"FileVersion")), VANTREL_VERSION);
    EXPECT_EQ(Narrow(VersionString(info, L"ProductName")), "Vantrel");
    EXPECT_EQ(VersionString(info, L"OriginalFilename"), GetParam().fileName);
    EXPECT_FALSE(VersionString(info, L"FileDescription").empty());

    void* fixed = nullptr;
    UINT length = 0;
    ASSERT_NE(::VerQueryValueW(info.data(), L"\\", &fixed, &length), 0);
    const auto* numbers = static_cast<const VS_FIXEDFILEINFO*>(fixed);
    const std::string dotted = std::to_string(HIWORD(numbers->dwProductVersionMS)) + "." +
                               std::to_string(LOWORD(numbers->dwProductVersionMS)) + "." +
                               std::to_string(HIWORD(numbers->dwProductVersionLS));
    EXPECT_EQ(dotted, VANTREL_VERSION);
}

TEST_P(Resources, CarryTheIconAndAManifestThatAsksForNoAdministrator) {
    const std::wstring path = Widen(GetParam().path);
    HMODULE module = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr);
    EXPECT_NE(::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)), nullptr)
        << "no icon group";                                                               // RT_GROUP_ICON
    HRSRC manifest = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
    ASSERT_NE(manifest, nullptr) << "no manifest";
    HGLOBAL loaded = ::LoadResource(module, manifest);
    const DWORD size = ::SizeofResource(module, manifest);
    ASSERT_NE(loaded, nullptr);
    const std::string text(static_cast<const char*>(::LockResource(loaded)), size);
    EXPECT_NE(text.find("level=\"asInvoker\""), std::string::npos) << text;
    ::FreeLibrary(module);
}

INSTANTIATE_TEST_SUITE_P(Programs, Resources,
                         ::testing::Values(Program{VANTREL_RESET_TOOL_EXE, L"Vantrel.exe"},
                                           Program{VANTREL_COMPANION_EXE, L"vantrel-tool.exe"}),
                         [](const auto& info) {
                             return info.index == 0 ? std::string("ResetTool") : std::string("Companion");
                         });

}  // namespace
}  // namespace windows_tests
