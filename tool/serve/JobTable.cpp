/*
 * Keeps jobs in a map by id, with a separate list of ids for their age, and moves each from
 * running to one of three ends as its events arrive. Event stores what came, sets the state,
 * result or error and stamps the end, then tells the watchers of all jobs and after them the job's
 * own. Watch and WatchAll first replay the kept events to a new watcher, then leave it registered
 * for later ones. Sweep drops finished jobs by the times that Event, Unwatch and UnwatchAll
 * stamped; no other method here calls it, so the table's user must.
 */
#include "tool/serve/JobTable.h"

#include <algorithm>

namespace tool::serve {

namespace {

// One watcher told of an event: one that fails does not keep the others from it.
template <class Telling>
void Tell(Telling telling) noexcept {
    // The function is noexcept, so anything that got past this catch would end the program.
    try {
        telling();
    } catch (...) {}
}

}  // namespace

std::string_view JobKindName(JobKind kind) {
    switch (kind) {
        case JobKind::Identify: return "identify";
        case JobKind::Backup: return "backup";
        case JobKind::Verify: return "verify";
        case JobKind::Restore: return "restore";
        case JobKind::Reset: return "reset";
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return "identify";
}

std::optional<JobKind> ParseJobKind(std::string_view name) {
    // Compares against JobKindName, so the spelling lives in one place. A new kind must be added
    // to this list too, or it would have a name that never parses.
    for (const JobKind kind : {JobKind::Identify, JobKind::Backup, JobKind::Verify, JobKind::Restore, JobKind::Reset}) {
        if (JobKindName(kind) == name) return kind;
    }
    return std::nullopt;
}

std::string_view JobStateName(JobState state) {
    switch (state) {
        case JobState::Running: return "running";
        case JobState::Done: return "done";
        case JobState::Failed: return "failed";
        case JobState::Cancelled: return "cancelled";
    }
    return "running";
}

std::string_view EventName(const Json& event) {
    if (!event.is_object()) return {};
    const auto name = event.find("event");
    if (name == event.end() || !name->is_string()) return {};
    // get_ref gives the string inside the event, not a copy, so the view holds only as long as the
    // event does.
    return name->get_ref<const std::string&>();
}

JobTable::JobTable(std::function<std::int64_t()> nowMs) : nowMs_(std::move(nowMs)) {}

const Job* JobTable::Holder(const std::string& port) const {
    for (const auto& [id, job] : jobs_) {
        if (job.state == JobState::Running && job.port == port) return &job;
    }
    return nullptr;
}

Job& JobTable::Add(JobKind kind, const std::string& port) {
    // Ids are numbers kept as text, which the map sorts as text ("10" before "2"); order_ is what
    // remembers the age.
    const std::string id = std::to_string(nextId_++);
    Job& job = jobs_[id];
    job.id = id;
    job.kind = kind;
    job.port = port;
    order_.push_back(id);
    return job;
}

Job* JobTable::Find(const std::string& id) {
    const auto found = jobs_.find(id);
    return found == jobs_.end() ? nullptr : &found->second;
}

std::vector<const Job*> JobTable::All() const {
    std::vector<const Job*> all;
    for (const std::string& id : order_) all.push_back(&jobs_.at(id));
    return all;
}

void JobTable::Event(const std::string& id, const Json& event) {
    Job* job = Find(id);
    if (job == nullptr || job->state != JobState::Running) return;
    const std::string_view name = EventName(event);
    try {
        // Stored before the state changes, so a job that ended normally has its last event among
        // those replayed.
        job->events.push_back(event);
        if (name == "done") {
            job->result = event.value("result", Json::object());
            job->state = JobState::Done;
        } else if (name == "failed") {
            job->error = event.value("error", Json::object());
            // An error that is not an object makes value throw, and the catch below then ends the
            // job as failed.
            job->state = job->error.value("kind", "") == "cancelled" ? JobState::Cancelled : JobState::Failed;
        }
    } catch (...) {
        // Kept or not, a job's end is its end: its port is let go.
        if (name == "done" || name == "failed") job->state = JobState::Failed;
        if (job->state != JobState::Running) job->endedMs = nowMs_();
        return;
    }
    if (job->state != JobState::Running) job->endedMs = nowMs_();
    // The event is reached by index from here on: a reference into the vector would dangle if a
    // watcher's call made it grow.
    const std::size_t index = job->events.size() - 1;
    // A watcher may unwatch while it hears the event: each is looked up afresh.
    std::vector<std::uint64_t> everything;
    for (const auto& [watch, each] : allWatchers_) everything.push_back(watch);
    for (const std::uint64_t watch : everything) {
        const auto found = allWatchers_.find(watch);
        if (found == allWatchers_.end()) continue;
        Tell([&] {
            // A copy, because a watcher that unwatches itself erases the map's function while it
            // is still running.
            const auto each = found->second;  // kept alive while it runs
            each(*job, job->events[index], index);
        });
        // The watcher may have led to a Sweep that dropped this job, so the old pointer is not
        // used again.
        job = Find(id);
        if (job == nullptr) return;
    }
    std::vector<std::uint64_t> watches;
    for (const auto& [watch, each] : job->watchers) watches.push_back(watch);
    for (const std::uint64_t watch : watches) {
        const auto found = job->watchers.find(watch);
        if (found == job->watchers.end()) continue;
        Tell([&] {
            const auto each = found->second;
            each(job->events[index], index);
        });
        job = Find(id);
        if (job == nullptr) return;
    }
}

void JobTable::File(const std::string& id, JobFile file) {
    if (Job* job = Find(id); job != nullptr) job->file = std::move(file);
}

std::uint64_t JobTable::Watch(const std::string& id, std::size_t from,
                              std::function<void(const Json& event, std::size_t index)> each) {
    Job* job = Find(id);
    if (job == nullptr) return 0;
    // Both kinds of watch draw from this counter, which starts at 1, so 0 can mean that there is
    // no such job.
    const std::uint64_t watch = nextWatch_++;
    job->watchers.emplace(watch, each);
    // With five events kept and `from` 2, this tells 2, 3 and 4 before Watch returns.
    for (std::size_t index = from; index < job->events.size(); ++index) {
        each(job->events[index], index);
        job = Find(id);
        if (job == nullptr || job->watchers.count(watch) == 0) break;
    }
    return watch;
}

void JobTable::Unwatch(const std::string& id, std::uint64_t watch) {
    Job* job = Find(id);
    if (job == nullptr || job->watchers.erase(watch) == 0) return;
    // Stamped only when a watch was really removed, so a repeated Unwatch does not lengthen the
    // job's time.
    job->lastWatchedMs = nowMs_();
}

std::uint64_t JobTable::WatchAll(std::function<void(const Job&, const Json&, std::size_t)> each) {
    const std::uint64_t watch = nextWatch_++;
    allWatchers_.emplace(watch, each);
    // A copy, as a callback that adds or sweeps jobs would change order_ under the loop.
    const std::vector<std::string> ids = order_;
    for (const std::string& id : ids) {
        for (std::size_t index = 0;; ++index) {
            const Job* job = Find(id);
            if (job == nullptr || index >= job->events.size() || allWatchers_.count(watch) == 0) break;
            each(*job, job->events[index], index);
        }
    }
    return watch;
}

void JobTable::UnwatchAll(std::uint64_t watch) {
    if (allWatchers_.erase(watch) == 0) return;
    const std::int64_t now = nowMs_();
    // A stream of all jobs watched each of them, so each one's time starts anew. On a job still
    // running the stamp does no harm: Sweep counts from the later of this and its end.
    for (auto& [id, job] : jobs_) job.lastWatchedMs = now;
}

void JobTable::Sweep() {
    const std::int64_t now = nowMs_();
    std::size_t finished = 0;
    for (const std::string& id : order_) finished += jobs_.at(id).state != JobState::Running ? 1 : 0;
    std::vector<std::string> kept;
    for (const std::string& id : order_) {
        const Job& job = jobs_.at(id);
        bool drop = false;
        if (job.state != JobState::Running) {
            const bool watched = !job.watchers.empty() || !allWatchers_.empty();
            // A job that ended at 1,000 ms and was last watched at 50,000 ms goes at the first
            // sweep from 650,000 ms on.
            const bool timeUp = !watched && now - std::max(job.endedMs, job.lastWatchedMs) >= kKeepMs;
            // Holds even for a watched job. With 66 finished, the oldest two go (66, then 65 are
            // over 64) and the count stops at 64; running jobs are neither counted nor dropped.
            const bool tooMany = finished > kMostFinished;
            drop = timeUp || tooMany;
            if (drop) --finished;
        }
        if (drop) {
            jobs_.erase(id);
        } else {
            kept.push_back(id);
        }
    }
    order_ = std::move(kept);
}

// Every member is present in every state: result, error and file are null until something sets
// them. A file's bytes are left out, only their number is given.
Json JobTable::Describe(const Job& job) {
    Json described = {
        {"id", job.id},
        {"kind", JobKindName(job.kind)},
        {"port", job.port},
        {"state", JobStateName(job.state)},
        {"events", job.events.size()},
        {"result", job.result},
        {"error", job.error},
        {"file", nullptr},
    };
    if (job.file) {
        described["file"] = {
            {"name", job.file->name}, {"size", job.file->bytes.size()}, {"downloads", job.file->downloads}};
    }
    return described;
}

}  // namespace tool::serve
