#include "tool/serve/ToolJobRunner.h"

#include <stdexcept>
#include <thread>

#include "tool/jobs/Job.h"

namespace tool::serve {

namespace {

tool::JobKind ToolKind(JobKind kind) {
    switch (kind) {
        case JobKind::Identify: return tool::JobKind::Identify;
        case JobKind::Backup: return tool::JobKind::Backup;
        case JobKind::Verify: return tool::JobKind::Verify;
        case JobKind::Restore: return tool::JobKind::Restore;
        case JobKind::Reset: return tool::JobKind::Reset;
    }
    return tool::JobKind::Identify;
}

// The job's events as JSON to the server, and a backup's file before its "done".
// The server frees the job's port when it hears the job's end, so the end
// always gets there: when the last event cannot be made or handed over (no
// memory for it, its file or its post), a "failed" one in few words goes
// instead.
class Forward final : public EventSink {
public:
    explicit Forward(JobSink sink) : sink_(std::move(sink)) {}
    void Deliver(const Event& event) override {
        const bool last = event.kind == EventKind::Done || event.kind == EventKind::Failed;
        try {
            if (event.kind == EventKind::Done && event.outcome != nullptr && !event.outcome->fileBytes.empty() &&
                sink_.file) {
                sink_.file(event.outcome->file, event.outcome->fileBytes);
            }
            if (sink_.event) sink_.event(EventJson(event));
        } catch (...) {
            if (!last || !sink_.event) throw;
            const std::string port = event.port;
            const std::string job(tool::JobKindName(event.job));
            sink_.event(
                {{"event", "failed"},
                 {"port", port},
                 {"job", job},
                 {"error",
                  {{"kind", "failed"}, {"port", port}, {"message", "the job's end could not be handed over"}}}});
        }
    }

private:
    JobSink sink_;
};

class ToolRunningJob final : public RunningJob {
public:
    ToolRunningJob(Environment& env, tool::JobRequest request, JobSink sink)
        : forward_(std::move(sink)), job_(std::move(request), env, forward_), thread_([this] { job_.Run(); }) {}
    ~ToolRunningJob() override { thread_.join(); }
    ToolRunningJob(const ToolRunningJob&) = delete;
    ToolRunningJob& operator=(const ToolRunningJob&) = delete;
    void Cancel() override { job_.Cancel(); }

private:
    Forward forward_;
    tool::Job job_;
    std::thread thread_;
};

class ToolRunner final : public JobRunner {
public:
    explicit ToolRunner(Environment& env) : env_(env) {}
    std::unique_ptr<RunningJob> Start(JobKind kind, const std::string& port, const JobOptions& options,
                                      JobSink sink) override {
        tool::JobRequest request;
        request.kind = ToolKind(kind);
        request.port = port;
        if (options.interface == "d") request.interfaces = InterfaceChoice::D;
        if (options.interface == "c2v2") request.interfaces = InterfaceChoice::C2V2;
        if (!options.identity.is_null()) {
            // A request that names a computer but not whole is not run as one
            // that names none: the job fails before it touches the port.
            request.approved = IdentityFromJson(options.identity);
            if (!request.approved) throw std::invalid_argument("the identity the request names is not whole");
        }
        // The page downloads a backup; it holds the file it compares or puts back.
        request.keepInMemory = true;
        if (kind == JobKind::Verify || kind == JobKind::Restore) {
            request.backup = options.backup;
            request.file = "the backup";
        }
        // The page asks before it starts a restore that writes.
        request.dryRun = options.dryRun;
        request.yes = !options.dryRun;
        return std::make_unique<ToolRunningJob>(env_, std::move(request), std::move(sink));
    }

private:
    Environment& env_;
};

}  // namespace

std::unique_ptr<JobRunner> MakeToolJobRunner(Environment& env) { return std::make_unique<ToolRunner>(env); }

}  // namespace tool::serve
