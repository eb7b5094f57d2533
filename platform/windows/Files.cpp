// Files on Windows: a new file (CREATE_NEW) beside the destination,
// FlushFileBuffers, MoveFileExW over the destination with write-through.
#include "platform/Files.h"

#include <cstdio>
#include <string>

#include "platform/Text.h"
#include "platform/windows/LeanWindows.h"

namespace platform {

namespace {

std::wstring Wide(const std::string& path) {
    const std::u16string text = Utf8ToUtf16(path);
    return std::wstring(text.begin(), text.end());
}

std::string Reason(DWORD error) {
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
        0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) {
        text = Utf16ToUtf8KeepingLoneSurrogates(std::u16string(buffer, buffer + length));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
            text.pop_back();
    }
    if (buffer != nullptr) ::LocalFree(buffer);
    if (text.empty()) text = "error " + std::to_string(error);
    return text;
}

[[noreturn]] void Fail(const std::string& what, const std::string& path, DWORD error) {
    throw FileError(what + " " + path + ": " + Reason(error));
}

std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of("\\/");
    if (slash == std::string::npos) {
        // "C:name" is in the current folder of drive C.
        if (path.size() >= 2 && path[1] == ':') return path.substr(0, 2) + ".";
        return ".";
    }
    if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
    return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
    const auto slash = path.find_last_of("\\/:");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Join(const std::string& folder, const std::string& name) {
    if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) return folder + name;
    return folder + "\\" + name;
}

class WindowsOutputFile final : public OutputFile {
public:
    explicit WindowsOutputFile(const std::string& destination) : destination_(destination) {
        const std::string folder = FolderOf(destination);
        DWORD error = ERROR_FILE_EXISTS;
        for (unsigned attempt = 0; attempt < 100 && handle_ == INVALID_HANDLE_VALUE; ++attempt) {
            char suffix[32];
            std::snprintf(suffix, sizeof suffix, ".%08lx%02u.tmp", static_cast<unsigned long>(::GetTickCount()),
                          attempt);
            path_ = Join(folder, BaseName(destination) + suffix);
            handle_ = ::CreateFileW(Wide(path_).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
            if (handle_ == INVALID_HANDLE_VALUE) {
                error = ::GetLastError();
                if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
            }
        }
        if (handle_ == INVALID_HANDLE_VALUE) Fail("cannot create a temporary file in", folder, error);
    }

    ~WindowsOutputFile() override {
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
        if (!committed_) ::DeleteFileW(Wide(path_).c_str());
    }

    void Write(const std::uint8_t* data, std::size_t size) override {
        while (size > 0) {
            const DWORD chunk = size > 0x100000 ? 0x100000 : static_cast<DWORD>(size);
            DWORD written = 0;
            if (!::WriteFile(handle_, data, chunk, &written, nullptr)) Fail("cannot write", path_, ::GetLastError());
            if (written == 0) Fail("cannot write", path_, ERROR_DISK_FULL);
            data += written;
            size -= written;
        }
    }

    void Commit() override {
        if (!::FlushFileBuffers(handle_)) Fail("cannot flush", path_, ::GetLastError());
        const HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        if (!::CloseHandle(handle)) Fail("cannot close", path_, ::GetLastError());
        if (!::MoveFileExW(Wide(path_).c_str(), Wide(destination_).c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            Fail("cannot rename the temporary file to", destination_, ::GetLastError());
        }
        committed_ = true;
    }

    const std::string& TemporaryPath() const override { return path_; }

private:
    std::string destination_;
    std::string path_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    bool committed_ = false;
};

}  // namespace

std::vector<std::uint8_t> ReadWholeFile(const std::string& path) {
    const HANDLE file = ::CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) Fail("cannot open", path, ::GetLastError());
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file, chunk, sizeof chunk, &n, nullptr)) {
            const DWORD error = ::GetLastError();
            ::CloseHandle(file);
            Fail("cannot read", path, error);
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::CloseHandle(file);
    return bytes;
}

std::string CheckDestination(const std::string& path, bool replace) {
    if (path.empty()) return "no file name given";
    if (path.back() == '\\' || path.back() == '/') return path + " is a folder";
    const std::string folder = FolderOf(path);
    const DWORD folderAttributes = ::GetFileAttributesW(Wide(folder).c_str());
    if (folderAttributes == INVALID_FILE_ATTRIBUTES) return "the folder " + folder + " does not exist";
    if ((folderAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return folder + " is not a folder";
    const DWORD attributes = ::GetFileAttributesW(Wide(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return path + " is a folder";
        if (!replace) return path + " exists (--force replaces it)";
        if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return path + " is read-only";
    }
    // Whether the folder takes new files shows when the temporary file is made,
    // which happens before the port is opened.
    return {};
}

std::unique_ptr<OutputFile> CreateOutputFile(const std::string& destination) {
    return std::make_unique<WindowsOutputFile>(destination);
}

}  // namespace platform
