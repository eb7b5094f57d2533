// What the local server asks of the jobs: start one on a port, hear its events,
// cancel it. The server never reads, writes or resets a dive computer itself;
// the runner behind this interface does, as the command line does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tool::serve {

// JSON values whose members keep the order they were added in, as documented.
using Json = nlohmann::ordered_json;

enum class JobKind { Identify, Backup, Verify, Restore, Reset };

// "identify", "backup", "verify", "restore", "reset": the "job" of every event.
std::string_view JobKindName(JobKind kind);
std::optional<JobKind> ParseJobKind(std::string_view name);

// What a job is given besides its port. (nlohmann-json's destructor may
// allocate for a value nested deep, which clang-tidy takes for an exception
// escaping the implicit destructor.)
// NOLINTNEXTLINE(bugprone-exception-escape)
struct JobOptions {
    std::string interface;             // "d", "c2v2" or empty: the search's interface types
    std::vector<std::uint8_t> backup;  // verify, restore: the backup file's bytes
    bool dryRun = false;               // restore: the plan only
    // reset, restore: the computer the user approved, as identify gives it
    // (IdentityJson); null when the request named none.
    Json identity;
};

// Where a job's events go, from the job's own thread, in order. Every event has
// "event", "port" and "job"; the last is "done" (with the command's result) or
// "failed" (with the error's kind, port and message).
struct JobSink {
    std::function<void(const Json& event)> event;
    // A backup's file (its default name and bytes), given before its "done".
    std::function<void(const std::string& name, std::vector<std::uint8_t> bytes)> file;
};

class RunningJob {
public:
    // Waits for the job to end: its port is put back when this returns.
    virtual ~RunningJob() = default;
    // Asks the job to stop at its next safe point and returns at once; the job
    // then ends with a "failed" event of kind "cancelled".
    virtual void Cancel() = 0;
};

class JobRunner {
public:
    virtual ~JobRunner() = default;
    // Starts the job on a thread of its own and returns at once.
    virtual std::unique_ptr<RunningJob> Start(JobKind kind, const std::string& port, const JobOptions& options,
                                              JobSink sink) = 0;
};

}  // namespace tool::serve
