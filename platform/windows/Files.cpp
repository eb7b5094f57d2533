// Files on Windows.
//
// Reading: a device name (CON, NUL, COM5...) is refused before anything is
// opened; what is opened must be a file on a disk (GetFileType), of at most the
// limit (GetFileSizeEx), and no more than the limit and one byte is read.
//
// Writing: a new file (CREATE_NEW) beside the destination, marked to be deleted
// when its last handle closes, so that nothing is left when the process is
// ended however it ends; its size set at once (SetEndOfFile), so a full disk
// shows then. At the end: FlushFileBuffers, the mark taken off, CloseHandle,
// then MoveFileExW with write-through: without --force, without
// MOVEFILE_REPLACE_EXISTING, so a file another program made meanwhile stays.
#include "platform/Files.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/Random.h"
#include "platform/Text.h"
#include "platform/windows/LeanWindows.h"

#include <sddl.h>

namespace platform {

namespace {

std::wstring Wide(const std::string& path) {
    const std::u16string text = Utf8ToUtf16(path);
    return std::wstring(text.begin(), text.end());
}

std::string Reason(DWORD error) {
    wchar_t* buffer = nullptr;
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) {
        text = Utf16ToUtf8KeepingLoneSurrogates(std::u16string(buffer, buffer + length));
        while (!text.empty() &&
               (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
            text.pop_back();
    }
    if (buffer != nullptr) ::LocalFree(buffer);
    if (text.empty()) text = "error " + std::to_string(error);
    return text;
}

[[noreturn]] void Fail(const std::string& path, const std::string& what, DWORD error) {
    throw FileError(path, what + ": " + Reason(error));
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

// A name that the system gives to a device in every folder (NUL, CON, COM1,
// "nul.txt"...), or one in the device namespace (\\.\COM5).
bool IsDeviceName(const std::string& path) {
    if (path.rfind("\\\\.\\", 0) == 0 || path.rfind("//./", 0) == 0) return true;
    std::string name = BaseName(path);
    name = name.substr(0, name.find('.'));
    while (!name.empty() && (name.back() == ' ' || name.back() == ':')) name.pop_back();
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (name == "CON" || name == "PRN" || name == "AUX" || name == "NUL" || name == "CONIN$" || name == "CONOUT$") {
        return true;
    }
    return name.size() == 4 && (name.rfind("COM", 0) == 0 || name.rfind("LPT", 0) == 0) && name[3] >= '0' &&
           name[3] <= '9';
}

// The destination as it is now, a link not followed: absent (false), a
// regular file (true), or refused.
bool LookAtDestination(const std::string& path, bool replace) {
    if (IsDeviceName(path)) throw FileError(path, "is a device, which is never replaced");
    const DWORD attributes = ::GetFileAttributesW(Wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
        Fail(path, "cannot look at it", error);
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) throw FileError(path, "is a folder, which is never replaced");
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        throw FileError(path, "is a symbolic link, which is never replaced");
    }
    if (!replace) throw DestinationExists(path, "exists (--force replaces it)");
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) throw FileError(path, "is read-only");
    return true;
}

void CheckFolder(const std::string& path) {
    if (path.empty()) throw FileError("", "no file name given");
    if (path.back() == '\\' || path.back() == '/') throw FileError(path, "is a folder");
    const std::string folder = FolderOf(path);
    const DWORD attributes = ::GetFileAttributesW(Wide(folder).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) throw FileError(path, "the folder " + folder + " does not exist");
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) throw FileError(path, folder + " is not a folder");
    // Whether the folder takes new files shows when the file is made, which
    // happens before the port is opened.
}

// Marks the open file to be deleted when its last handle closes, or takes the
// mark off. Where the file system cannot, the file is still removed by the
// destructor, only not when the process is killed.
bool MarkForDeletion(HANDLE handle, bool mark) {
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = mark ? TRUE : FALSE;
    return ::SetFileInformationByHandle(handle, FileDispositionInfo, &info, sizeof info) != 0;
}

class WindowsOutputFile final : public OutputFile {
public:
    WindowsOutputFile(const std::string& destination, std::uint64_t size, bool replace)
        : destination_(destination), size_(size), replace_(replace) {}

    // Apart from the constructor, so that the destructor cleans up after a failure.
    void Open() {
        CheckFolder(destination_);
        LookAtDestination(destination_, replace_);
        const std::string folder = FolderOf(destination_);
        DWORD error = ERROR_FILE_EXISTS;
        for (unsigned attempt = 0; attempt < 100 && handle_ == INVALID_HANDLE_VALUE; ++attempt) {
            char suffix[32];
            std::snprintf(suffix, sizeof suffix, ".%08lx%02u.tmp", static_cast<unsigned long>(::GetTickCount()),
                          attempt);
            path_ = Join(folder, BaseName(destination_) + suffix);
            handle_ = ::CreateFileW(Wide(path_).c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
            if (handle_ == INVALID_HANDLE_VALUE) {
                error = ::GetLastError();
                if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
            }
        }
        if (handle_ == INVALID_HANDLE_VALUE) {
            path_.clear();
            Fail(destination_, "cannot create a temporary file in " + folder, error);
        }
        marked_ = MarkForDeletion(handle_, true);
        // The file's room, taken now.
        LARGE_INTEGER at{};
        at.QuadPart = static_cast<LONGLONG>(size_);
        if (!::SetFilePointerEx(handle_, at, nullptr, FILE_BEGIN) || !::SetEndOfFile(handle_)) {
            Fail(destination_, "cannot reserve " + std::to_string(size_) + " bytes in " + folder, ::GetLastError());
        }
        at.QuadPart = 0;
        if (!::SetFilePointerEx(handle_, at, nullptr, FILE_BEGIN)) Fail(destination_, "cannot write", ::GetLastError());
    }

    ~WindowsOutputFile() override {
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
        if (!path_.empty() && !committed_) ::DeleteFileW(Wide(path_).c_str());
    }

    WindowsOutputFile(const WindowsOutputFile&) = delete;
    WindowsOutputFile& operator=(const WindowsOutputFile&) = delete;

    void Write(const std::uint8_t* data, std::size_t size) override {
        while (size > 0) {
            const DWORD chunk = size > 0x100000 ? 0x100000 : static_cast<DWORD>(size);
            DWORD written = 0;
            if (!::WriteFile(handle_, data, chunk, &written, nullptr))
                Fail(destination_, "cannot write", ::GetLastError());
            if (written == 0) Fail(destination_, "cannot write", ERROR_DISK_FULL);
            data += written;
            size -= written;
            written_ += written;
        }
    }

    void Commit() override {
        // What was reserved beyond the bytes written is given back (the file
        // pointer stands at the end of what was written).
        if (written_ < size_ && !::SetEndOfFile(handle_)) Fail(destination_, "cannot write", ::GetLastError());
        if (!::FlushFileBuffers(handle_)) Fail(destination_, "cannot flush to the disk", ::GetLastError());
        if (marked_ && !MarkForDeletion(handle_, false)) Fail(destination_, "cannot keep the file", ::GetLastError());
        const HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        if (!::CloseHandle(handle)) Fail(destination_, "cannot close", ::GetLastError());
        if (replace_) LookAtDestination(destination_, true);
        const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace_ ? MOVEFILE_REPLACE_EXISTING : 0);
        if (!::MoveFileExW(Wide(path_).c_str(), Wide(destination_).c_str(), flags)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
                throw DestinationExists(destination_, "another program made this file meanwhile; it is left as it is");
            }
            Fail(destination_, "cannot put the new file in place", error);
        }
        committed_ = true;
    }

private:
    std::string destination_;
    std::uint64_t size_;
    bool replace_;
    std::string path_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    bool marked_ = false;
    bool committed_ = false;
    std::uint64_t written_ = 0;
};

}  // namespace

std::vector<std::uint8_t> ReadRegularFile(const std::string& path, std::size_t limit) {
    if (IsDeviceName(path)) throw FileError(path, "is a device, not a file");
    const DWORD attributes = ::GetFileAttributesW(Wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) Fail(path, "cannot open", ::GetLastError());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) throw FileError(path, "is a folder, not a file");
    const HANDLE file = ::CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) Fail(path, "cannot open", ::GetLastError());
    struct Closer {
        HANDLE handle;
        ~Closer() { ::CloseHandle(handle); }
    } closer{file};
    if (::GetFileType(file) != FILE_TYPE_DISK) throw FileError(path, "is a device, not a file");
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file, &size)) Fail(path, "cannot read", ::GetLastError());
    const auto tooLarge = [&](std::uint64_t bytes) {
        return FileTooLarge(
            path, "is " + std::to_string(bytes) + " bytes, more than the " + std::to_string(limit) + " this reads",
            bytes);
    };
    if (static_cast<std::uint64_t>(size.QuadPart) > limit) throw tooLarge(static_cast<std::uint64_t>(size.QuadPart));
    // One byte beyond the limit tells a file that grew since its size was read.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size.QuadPart) + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (got > limit) throw tooLarge(got);
            bytes.resize(std::min(bytes.size() * 2, limit + 1));
        }
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - got, 0x100000));
        if (!::ReadFile(file, bytes.data() + got, want, &n, nullptr)) Fail(path, "cannot read", ::GetLastError());
        if (n == 0) break;
        got += n;
    }
    if (got > limit) throw tooLarge(got);
    bytes.resize(got);
    return bytes;
}

void CheckDestination(const std::string& path, bool replace) {
    CheckFolder(path);
    LookAtDestination(path, replace);
}

std::unique_ptr<OutputFile> CreateOutputFile(const std::string& destination, std::uint64_t size, bool replace) {
    auto file = std::make_unique<WindowsOutputFile>(destination, size, replace);
    file->Open();
    return file;
}

namespace {

// An access list for the owner alone ("OW": whoever owns the folder, with
// nothing taken from the folder above); none where the system cannot make it
// (the folder then has the user's temporary folder's, which is the user's too).
class OwnerOnly {
public:
    OwnerOnly() {
        if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;OW)", SDDL_REVISION_1,
                                                                   &descriptor_, nullptr)) {
            attributes_.nLength = sizeof attributes_;
            attributes_.lpSecurityDescriptor = descriptor_;
            attributes_.bInheritHandle = FALSE;
        }
    }
    ~OwnerOnly() {
        if (descriptor_ != nullptr) ::LocalFree(descriptor_);
    }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;
    SECURITY_ATTRIBUTES* Attributes() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace

PrivateFile::PrivateFile(const std::string& prefix, const std::string& name, std::string_view contents) {
    wchar_t base[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, base);
    if (length == 0 || length > MAX_PATH) Fail("", "cannot find the temporary folder", ::GetLastError());
    const std::string temporary = Utf16ToUtf8KeepingLoneSurrogates(std::u16string(base, base + length));
    OwnerOnly owner;
    for (int attempt = 0;; ++attempt) {
        std::uint8_t random[6];
        RandomBytes(random);
        std::string folder = temporary + prefix;
        for (const std::uint8_t byte : random) folder += "abcdefghijklmnopqrstuvwxyz012345"[byte % 32];
        if (::CreateDirectoryW(Wide(folder).c_str(), owner.Attributes())) {
            folder_ = folder;
            break;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_ALREADY_EXISTS || attempt >= 16) Fail(folder, "cannot make a folder", error);
    }
    path_ = folder_ + "\\" + name;
    const HANDLE file =
        ::CreateFileW(Wide(path_).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        ::RemoveDirectoryW(Wide(folder_).c_str());
        Fail(path_, "cannot create", error);
    }
    DWORD written = 0;
    const bool wrote = ::WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr) &&
                       written == contents.size();
    const DWORD error = ::GetLastError();
    ::CloseHandle(file);
    if (!wrote) {
        ::DeleteFileW(Wide(path_).c_str());
        ::RemoveDirectoryW(Wide(folder_).c_str());
        Fail(path_, "cannot write", error);
    }
}

PrivateFile::~PrivateFile() {
    ::DeleteFileW(Wide(path_).c_str());
    ::RemoveDirectoryW(Wide(folder_).c_str());
}

}  // namespace platform
