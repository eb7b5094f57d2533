// The names a backup gets when none is given: the interface type, every
// identity value as the computer gave it, and the UTC time of the backup,
//
//   d-type-12345678-0902-1a2b-3c4d-0902-5e6f-20261218T150000Z.vantrel
//
// ("d-type" or "c2v2-type"; the four identity bytes as one group of eight hex
// digits, then identity words 1 to 5 of four hex digits each, lower case). Two
// computers with the same values backed up in the same second get "-2", "-3"...
// before ".vantrel".
#pragma once

#include <cstdint>
#include <string>

#include "tool/Environment.h"
#include "tool/Identity.h"

namespace tool {

std::string DefaultBackupName(const Identity& identity, std::int64_t utcSeconds);

// `name` in `folder` ("" for the current folder).
std::string PathInFolder(const std::string& folder, const std::string& name);

// A path in `folder` for `name` that no file has and that no other job of this
// process holds: the name itself, else with "-2", "-3"... It stays held until
// the object goes (by then the file exists, or the backup failed).
class ReservedPath {
public:
    ReservedPath(Environment& env, const std::string& folder, const std::string& name);
    ~ReservedPath();
    ReservedPath(const ReservedPath&) = delete;
    ReservedPath& operator=(const ReservedPath&) = delete;

    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

}  // namespace tool
