/*
 * Makes a uniquely named folder on construction, builds and lists files inside it, and deletes the
 * whole tree on destruction.
 */
#include "sim/host/TempDir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace host {

TempDir::TempDir(const std::string& prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
    // mkdtemp fills in the X's in place, so pattern is the folder's real name only once this has
    // succeeded.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // Its owner's rights back first, in case the folder was made read-only.
    ::chmod(path_.c_str(), 0700);
    std::error_code ignored;
    // The error_code overload reports a failed removal instead of throwing, since an exception
    // leaving a destructor would end the program.
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
    std::string path = File(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

std::vector<std::string> TempDir::Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace host
