// The local server's record of its jobs: each job's events as they came (so a
// page that reloads reads them again from the start), its end, a backup's file,
// which port each running job holds, and who watches it. Used from the server's
// one thread only; the jobs' threads hand their events over to that thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tool/serve/JobRunner.h"

namespace tool::serve {

enum class JobState { Running, Done, Failed, Cancelled };

// "running", "done", "failed", "cancelled".
std::string_view JobStateName(JobState state);

// An event's name (its "event"), or empty for a value that has none.
std::string_view EventName(const Json& event);

struct JobFile {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::size_t downloads = 0;  // how often it was fetched: a page that comes back saves it only once
};

// (nlohmann-json's destructor may allocate, for a value nested deep, which
// clang-tidy takes for an exception escaping the implicit destructor.)
struct Job {  // NOLINT(bugprone-exception-escape)
    std::string id;
    JobKind kind = JobKind::Identify;
    std::string port;
    JobState state = JobState::Running;
    std::vector<Json> events;
    Json result;  // "done": the command's result
    Json error;   // "failed": kind, port, message
    std::optional<JobFile> file;
    std::int64_t endedMs = 0;
    std::int64_t lastWatchedMs = 0;
    std::map<std::uint64_t, std::function<void(const Json& event, std::size_t index)>> watchers;
};

class JobTable {
public:
    // How long a finished job (and a backup's file) is kept once it has ended
    // and no event stream watches it (the page that started it was closed).
    static constexpr std::int64_t kKeepMs = std::int64_t{10} * 60 * 1000;
    // At most this many finished jobs are kept; the oldest go first.
    static constexpr std::size_t kMostFinished = 64;

    // `nowMs`: a monotonic clock in milliseconds.
    explicit JobTable(std::function<std::int64_t()> nowMs);

    // The running job that holds `port`, or null.
    const Job* Holder(const std::string& port) const;
    // A new running job on `port` (which no job holds), with the next id.
    Job& Add(JobKind kind, const std::string& port);
    Job* Find(const std::string& id);
    // Every job kept, oldest first.
    std::vector<const Job*> All() const;

    // The job's next event; a "done" or "failed" one ends the job. Each watcher
    // hears it (one that throws is passed over). Events of a job that is not
    // (or no longer) kept are dropped. Should the event not fit in memory, a
    // last one still ends the job, as failed.
    void Event(const std::string& id, const Json& event);
    void File(const std::string& id, JobFile file);

    // `each` hears every event from `from` on: those kept at once, later ones as
    // they come. Returns the watch's number for Unwatch.
    std::uint64_t Watch(const std::string& id, std::size_t from,
                        std::function<void(const Json& event, std::size_t index)> each);
    void Unwatch(const std::string& id, std::uint64_t watch);
    // `each` hears every event of every job: those kept at once (job by job,
    // oldest first), later ones as they come. Ended by UnwatchAll.
    std::uint64_t WatchAll(std::function<void(const Job& job, const Json& event, std::size_t index)> each);
    void UnwatchAll(std::uint64_t watch);

    // Forgets the finished jobs whose time is up.
    void Sweep();

    // The job as the API shows it: id, kind, port, state, events (the count),
    // result, error, file (name, size and downloads).
    static Json Describe(const Job& job);

private:
    std::function<std::int64_t()> nowMs_;
    std::map<std::string, Job> jobs_;
    std::vector<std::string> order_;  // ids, oldest first
    std::map<std::uint64_t, std::function<void(const Job&, const Json&, std::size_t)>> allWatchers_;
    std::uint64_t nextId_ = 1;
    std::uint64_t nextWatch_ = 1;
};

}  // namespace tool::serve
