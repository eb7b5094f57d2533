// A job: one kind of work (identify, backup, verify, restore, reset) on one
// port, run to its end on the thread that calls Run, with a cancel that any
// thread may ask for and a stream of events (Event.h) to a sink. The command
// line runs one job per port, all at once (RunJobs); the web page runs them one
// by one as the user asks. The outcome holds what the command prints and the
// JSON result that --json prints.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tool/Environment.h"
#include "tool/Identity.h"
#include "tool/Json.h"
#include "tool/Session.h"
#include "tool/WritePlan.h"
#include "tool/jobs/Event.h"

namespace tool {

struct JobRequest {
    JobKind kind = JobKind::Identify;
    std::string port;
    InterfaceChoice interfaces = InterfaceChoice::Both;
    bool verbose = false;  // an "exchange" event for every frame written and read
    // The computer the user approved (the web page's reset and restore): a
    // reset or restore acts only on a computer with exactly this identity, and
    // fails with identity-mismatch, naming the port, on any other (the other
    // kinds do not look at it).
    std::optional<Identity> approved;

    // backup: the destination FILE; when empty, a default name (BackupNames.h)
    // in `into` (the current folder when empty too), or, with keepInMemory,
    // nowhere: the outcome holds the file's bytes (the web page's download).
    // verify, restore: the backup FILE to read, unless `backup` holds its bytes
    // already (`file` then only names it); or, with `from`, the newest backup
    // of the computer found among the files of that folder.
    std::string file;
    std::string into;
    std::string from;
    bool keepInMemory = false;
    bool force = false;  // backup: replace an existing FILE
    std::optional<std::vector<std::uint8_t>> backup;

    // restore: the plan alone; or the writes without a question. Otherwise
    // `confirm` is asked on the job's thread once the plan is known (none:
    // nothing is written), the port let go meanwhile. `planned` hears the plan
    // first, when it is given. Both are told the backup's file (the one picked
    // with `from`).
    bool dryRun = false;
    bool yes = false;
    std::function<void(const RestorePlan&, const std::string& file)> planned;
    std::function<bool(const RestorePlan&, const std::string& file)> confirm;
};

// One byte that differs between a backup and the computer.
struct Difference {
    std::uint32_t address = 0;
    std::uint8_t backup = 0;
    std::uint8_t device = 0;
};

// NOLINTNEXTLINE(bugprone-exception-escape): as Event (Event.h), for its JSON result.
struct JobOutcome {
    JobKind kind = JobKind::Identify;
    std::string port;
    // This port's exit status: 0 done (verify: identical); 1 failed (verify:
    // different); 2 verify could not compare; 130 cancelled.
    int status = 0;
    std::optional<JobError> error;  // none when it succeeded
    std::optional<Identity> identity;
    std::string file;                     // backup: where it went, or the default name of kept bytes
    std::vector<std::uint8_t> fileBytes;  // backup with keepInMemory: the whole file
    std::uint32_t memorySize = 0;
    std::uint32_t memoryCrc = 0;
    std::int64_t utcSeconds = 0;          // backup: its time; verify: the backup's
    std::vector<Difference> differences;  // verify, in address order
    std::vector<std::string> lines;       // reset: its own lines
    // restore: the plan once the memory was read; the blocks written; whether it
    // stopped after the writes began; whether the writes were not confirmed.
    std::optional<RestorePlan> plan;
    std::size_t blocksWritten = 0;
    bool interrupted = false;
    bool notConfirmed = false;
    Json result;  // --json: the command's result object, or {"error":{...}}
};

class Job {
public:
    Job(JobRequest request, Environment& env, EventSink& sink);
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Runs the job on this thread. Never throws: every way it ends is in the
    // outcome, and its last event is "done" or "failed".
    JobOutcome Run();
    // From any thread: the job stops after the exchange under way (a reset's
    // three commands are sent whole), its port put back, no file left behind.
    void Cancel() { cancel_ = true; }
    bool CancelAsked() const { return cancel_; }
    const JobRequest& Request() const { return request_; }

private:
    JobRequest request_;
    Environment& env_;
    EventSink& sink_;
    std::atomic<bool> cancel_{false};
};

// Exit status of a whole run from its ports' statuses: 130 when any was
// cancelled; otherwise the worst of them (2 over 1 over 0).
int CombinedStatus(const std::vector<JobOutcome>& outcomes);

// Runs one job per request, each on a thread of its own, all at once (the
// first on this thread); returns when all have ended, their outcomes in the
// order of the requests.
std::vector<JobOutcome> RunJobs(const std::vector<JobRequest>& requests, Environment& env, EventSink& sink);

}  // namespace tool
