// A folder of our own under the temporary folder ($TMPDIR, else /tmp),
// removed with all it holds (also when it was made read-only).
#pragma once

#include <string>
#include <vector>

namespace host {

class TempDir {
public:
    // Makes <temporary folder>/<prefix>.XXXXXX; throws std::system_error if it cannot.
    explicit TempDir(const std::string& prefix = "vantrel");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    // The path of `name` in the folder; nothing is made.
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    // Writes a file `name` holding `content`; its path.
    std::string Write(const std::string& name, const std::string& content) const;
    // The names in the folder, sorted.
    std::vector<std::string> Names() const;

private:
    std::string path_;
};

}  // namespace host
