#include "tool/jobs/BackupNames.h"

#include <filesystem>
#include <mutex>
#include <set>

#include "platform/Clock.h"
#include "tool/Failure.h"
#include "tool/Output.h"

namespace tool {

namespace {

constexpr int kMostSuffixes = 1000;

std::mutex& HeldMutex() {
    static std::mutex mutex;
    return mutex;
}
std::set<std::string>& Held() {
    static std::set<std::string> held;
    return held;
}

}  // namespace

std::string DefaultBackupName(const Identity& identity, std::int64_t utcSeconds) {
    const sAPI_IdentityRecord& r = identity.record;
    std::string name = identity.type == InterfaceKind::D ? "d-type-" : "c2v2-type-";
    name += HexDigits((static_cast<std::uint32_t>(r.IdentityByte1) << 24) |
                          (static_cast<std::uint32_t>(r.IdentityByte2) << 16) |
                          (static_cast<std::uint32_t>(r.IdentityByte3) << 8) | r.IdentityByte4,
                      8, true);
    for (const std::uint16_t word :
         {r.IdentityWord1, r.IdentityWord2, r.IdentityWord3, r.IdentityWord4, r.IdentityWord5}) {
        name += '-';
        name += HexDigits(word, 4, true);
    }
    // 2026-12-18T15:00:00Z becomes 20261218T150000Z: no character that a
    // file system refuses.
    std::string time;
    for (const char c : platform::FormatUtc(utcSeconds)) {
        if (c != '-' && c != ':') time += c;
    }
    name += '-';
    name += time;
    name += ".vantrel";
    return name;
}

std::string PathInFolder(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    // A folder given with its separator at the end ("backups/") has no file name.
    const std::filesystem::path path(std::u8string(folder.begin(), folder.end()));
    if (!path.has_filename()) return folder + name;
    return folder + static_cast<char>(std::filesystem::path::preferred_separator) + name;
}

ReservedPath::ReservedPath(Environment& env, const std::string& folder, const std::string& name) {
    const std::string::size_type dot = name.rfind('.');
    const std::string stem = name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
    const std::lock_guard<std::mutex> lock(HeldMutex());
    for (int n = 1; n <= kMostSuffixes; ++n) {
        const std::string candidate = PathInFolder(folder, n == 1 ? name : stem + "-" + std::to_string(n) + extension);
        if (Held().count(candidate) != 0) continue;
        try {
            env.CheckDestination(candidate, false);
        } catch (const platform::DestinationExists&) {
            continue;  // taken: the next name
        } catch (const platform::FileError& e) {
            throw Failure(ErrorKind::FileError, e.Path(), e.Message());
        }
        Held().insert(candidate);
        path_ = candidate;
        return;
    }
    throw Failure(ErrorKind::DestinationExists, PathInFolder(folder, name),
                  "this name and " + std::to_string(kMostSuffixes - 1) + " others like it are taken");
}

ReservedPath::~ReservedPath() {
    const std::lock_guard<std::mutex> lock(HeldMutex());
    Held().erase(path_);
}

}  // namespace tool
