// The jobs the local server runs: each started through the runner on a thread of
// its own, its events handed over to the server's thread (by `post`) and kept
// in the table there. A job holds its port until its thread has put the port
// back, so that the next job on that port finds it free.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tool/serve/JobRunner.h"
#include "tool/serve/JobTable.h"

namespace tool::serve {

class JobHost {
public:
    // `post` runs a function on the server's thread later (never at once).
    JobHost(JobRunner& runner, std::function<void(std::function<void()>)> post, std::function<std::int64_t()> nowMs);
    ~JobHost();
    JobHost(const JobHost&) = delete;
    JobHost& operator=(const JobHost&) = delete;

    JobTable& Table() { return table_; }

    // On the server's thread. `port` must be free (Table().Holder is null).
    const Job& Start(JobKind kind, const std::string& port, const JobOptions& options);
    // On the server's thread: asks the job to stop; false when it is not running.
    bool Cancel(const std::string& id);
    // On the server's thread: asks every running job to stop.
    void CancelAll();

    // From any thread but the server's: waits until every job has ended and put
    // its port back.
    void WaitForAll();
    std::size_t Running();

private:
    void Ended(const std::string& id);

    JobRunner& runner_;
    std::function<void(std::function<void()>)> post_;
    JobTable table_;
    std::mutex mutex_;
    std::condition_variable allEnded_;
    std::map<std::string, std::unique_ptr<RunningJob>> running_;  // under mutex_
    std::size_t ending_ = 0;  // taken out of running_, its thread not yet ended; under mutex_
};

}  // namespace tool::serve
