#include "tool/serve/JobHost.h"

#include <utility>
#include <vector>

namespace tool::serve {

JobHost::JobHost(JobRunner& runner, std::function<void(std::function<void()>)> post,
                 std::function<std::int64_t()> nowMs)
    : runner_(runner), post_(std::move(post)), table_(std::move(nowMs)) {}

JobHost::~JobHost() {
    std::map<std::string, std::unique_ptr<RunningJob>> left;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        left.swap(running_);
    }
    for (auto& [id, job] : left) job->Cancel();
    left.clear();  // each waits for its thread
}

const Job& JobHost::Start(JobKind kind, const std::string& port, const JobOptions& options) {
    Job& job = table_.Add(kind, port);
    const std::string id = job.id;
    JobSink sink;
    // On the job's thread: a post that fails (no memory) throws to the job's
    // sink, which reports the job's end in fewer words (ToolJobRunner.cpp).
    sink.event = [this, id](const Json& event) {
        const std::string_view name = EventName(event);
        const bool last = name == "done" || name == "failed";
        post_([this, id, event, last] {
            try {
                table_.Event(id, event);
            } catch (...) {
                // The table ends the job all the same (JobTable::Event).
            }
            if (last) Ended(id);
        });
    };
    sink.file = [this, id](const std::string& name, std::vector<std::uint8_t> bytes) {
        post_([this, id, file = JobFile{name, std::move(bytes)}]() mutable { table_.File(id, std::move(file)); });
    };
    std::unique_ptr<RunningJob> running;
    try {
        running = runner_.Start(kind, port, options, std::move(sink));
    } catch (const std::exception& e) {
        // No thread for it (the system's limit): the job ends before it began.
        table_.Event(id, {{"event", "failed"},
                          {"port", port},
                          {"job", JobKindName(kind)},
                          {"error", {{"kind", "failed"}, {"port", port}, {"message", e.what()}}}});
        return job;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    running_.emplace(id, std::move(running));
    return job;
}

bool JobHost::Cancel(const std::string& id) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = running_.find(id);
    if (found == running_.end()) return false;
    found->second->Cancel();
    return true;
}

void JobHost::CancelAll() {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, job] : running_) job->Cancel();
}

void JobHost::Ended(const std::string& id) {
    std::unique_ptr<RunningJob> ended;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = running_.find(id);
        if (found == running_.end()) return;
        ended = std::move(found->second);
        running_.erase(found);
        ++ending_;
    }
    ended.reset();  // its thread ends, the port put back
    const std::lock_guard<std::mutex> lock(mutex_);
    --ending_;
    allEnded_.notify_all();
}

void JobHost::WaitForAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    allEnded_.wait(lock, [this] { return running_.empty() && ending_ == 0; });
}

std::size_t JobHost::Running() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return running_.size() + ending_;
}

}  // namespace tool::serve
