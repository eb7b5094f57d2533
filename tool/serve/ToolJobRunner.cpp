#include "tool/serve/ToolJobRunner.h"

#include <thread>

namespace tool::serve {

namespace {

// Until the jobs library is in: every job ends at once, saying so.
class PendingJob final : public RunningJob {
public:
    PendingJob(JobKind kind, const std::string& port, JobSink sink)
        : thread_([kind, port, sink = std::move(sink)] {
              sink.event({{"event", "failed"},
                          {"port", port},
                          {"job", JobKindName(kind)},
                          {"error", {{"kind", "failed"}, {"port", port}, {"message", "not in this build yet"}}}});
          }) {}
    ~PendingJob() override { thread_.join(); }
    PendingJob(const PendingJob&) = delete;
    PendingJob& operator=(const PendingJob&) = delete;
    void Cancel() override {}

private:
    std::thread thread_;
};

class PendingRunner final : public JobRunner {
public:
    std::unique_ptr<RunningJob> Start(JobKind kind, const std::string& port, const JobOptions&, JobSink sink) override {
        return std::make_unique<PendingJob>(kind, port, std::move(sink));
    }
};

}  // namespace

std::unique_ptr<JobRunner> MakeToolJobRunner(Environment&) { return std::make_unique<PendingRunner>(); }

}  // namespace tool::serve
