/*
 * Carries out one request against one serial port and turns every ending, good or bad, into an
 * outcome and a closing event. Job::Run builds a Runner, which joins a Reporter (events to the
 * sink) to a JobEnvironment (the port's platform, clock and cancel byte) and opens a Session for
 * each kind of work except the reset, which drives the platform directly. Failures travel as
 * exceptions up to Run, which maps them to a status and an error; what a method had already put in
 * the outcome stays there, apart from the JSON result, which the error replaces. RunJobs starts
 * several such jobs in parallel and joins them before it returns.
 */
#include "tool/jobs/Job.h"

#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <thread>

#include "driver/Driver.h"
#include "platform/Clock.h"
#include "platform/SerialPorts.h"
#include "platform/Text.h"
#include "tool/BackupFile.h"
#include "tool/Output.h"
#include "tool/PortFailure.h"
#include "tool/Restore.h"
#include "tool/jobs/BackupNames.h"
#include "tool/jobs/JobPlatform.h"

namespace tool {

namespace {

// What one job sees of the world: the program's environment, with the job's
// own platform (cancel byte, exchanges, the reset's console) and clock.
class JobEnvironment final : public Environment {
public:
    // The outer environment supplies the real platform for the port, and os_ wraps it with the
    // hooks. env_ is held by reference and must outlive the job.
    JobEnvironment(Environment& env, const std::string& port, JobPlatform::Hooks hooks)
        : env_(env), port_(port), os_(env.PortPlatform(port), std::move(hooks)) {}

    JobPlatform& Job() { return os_; }

    platform::Platform& Os() override { return os_; }
    // The port name is ignored: whatever port is asked for, code running inside the job gets the
    // job's own platform, so its cancel and exchange hooks cannot be bypassed by this route.
    platform::Platform& PortPlatform(const std::string&) override { return os_; }
    std::int64_t PortMilliseconds(const std::string&) override { return Milliseconds(); }
    void Write(platform::Stream stream, std::string_view text) override { env_.Write(stream, text); }
    bool IsTerminal(platform::Stream stream) override { return env_.IsTerminal(stream); }
    int TerminalWidth(platform::Stream stream) override { return env_.TerminalWidth(stream); }
    bool Colour(platform::Stream stream) override { return env_.Colour(stream); }
    std::int64_t UtcSeconds() override { return env_.UtcSeconds(); }
    // Both millisecond calls end at the outer clock for this job's port, so times taken by the
    // reporter and by the session can be subtracted from one another.
    std::int64_t Milliseconds() override { return env_.PortMilliseconds(port_); }
    std::uint8_t* CancelFlag() override { return os_.Flag(); }
    // Reads the same byte that CancelFlag hands out, not the outer environment's answer. The outer
    // request is joined in by the cancelled hook that Runner::Hooks sets.
    bool CancelRequested() override { return *os_.Flag() != 0; }
    std::vector<std::uint8_t> ReadFile(const std::string& path, std::size_t limit) override {
        return env_.ReadFile(path, limit);
    }
    void CheckDestination(const std::string& path, bool replace) override { env_.CheckDestination(path, replace); }
    std::unique_ptr<platform::OutputFile> CreateOutputFile(const std::string& destination, std::uint64_t size,
                                                           bool replace) override {
        return env_.CreateOutputFile(destination, size, replace);
    }
    std::vector<std::string> FilesIn(const std::string& folder) override { return env_.FilesIn(folder); }
    bool InputIsTerminal() override { return env_.InputIsTerminal(); }
    void DiscardTypeAhead() override { env_.DiscardTypeAhead(); }
    std::optional<std::string> ReadInputLine() override { return env_.ReadInputLine(); }
    std::vector<platform::SerialPortInfo> ListSerialPorts() override { return env_.ListSerialPorts(); }
    bool CursorMoves(platform::Stream stream) override { return env_.CursorMoves(stream); }
    void WriteBinary(platform::Stream stream, std::string_view bytes) override { env_.WriteBinary(stream, bytes); }

private:
    Environment& env_;
    std::string port_;
    JobPlatform os_;
};

// Turns what the session says into events.
class Reporter final : public SessionObserver {
public:
    // The references are only stored here. Runner passes an environment that is not yet
    // constructed, so this constructor must not call it; that is why the clock is first read in
    // Start.
    Reporter(const JobRequest& request, EventSink& sink, Environment& env)
        : request_(request), sink_(sink), env_(env) {}

    // Times of exchanges count from here, the job's start.
    void Start() { start_ = env_.Milliseconds(); }

    // Stamps the job's kind and port on each event, so the methods below fill in only what is
    // particular to theirs. It takes the event by value because it changes it.
    void Send(Event event) {
        event.job = request_.kind;
        event.port = request_.port;
        try {
            sink_.Deliver(event);
        } catch (...) {
            // What a display cannot show does not stop the job.
        }
    }

    void Searching(InterfaceKind type) override {
        Event e;
        e.kind = EventKind::Searching;
        e.interface = type;
        Send(std::move(e));
    }
    void Attempt(InterfaceKind type, int attempt, int of) override {
        Event e;
        e.kind = EventKind::Attempt;
        e.interface = type;
        e.attempt = attempt;
        e.of = of;
        Send(std::move(e));
    }
    void Found(const Identity& identity) override {
        Event e;
        e.kind = EventKind::Found;
        e.interface = identity.type;
        e.identity = identity;
        Send(std::move(e));
        // The read's clock starts after the event is delivered, so time spent in the sink does not
        // count in the estimate of the seconds left.
        readStart_ = env_.Milliseconds();
    }
    void Progress(std::uint32_t done, std::uint32_t total) override {
        Event e;
        e.kind = EventKind::Progress;
        e.done = done;
        e.total = total;
        // The guard keeps out a division by zero and a wrap of the unsigned total - done. Outside
        // it the event goes out without an estimate.
        if (done > 0 && done <= total) {
            const std::int64_t elapsed = env_.Milliseconds() - readStart_;
            // Assumes the rest goes at the average pace so far. With 300 of 1000 done after 1000
            // ms, 1000 * 700 / 300 gives 2333 ms, which the next line rounds up to 3 seconds. The
            // product is formed in 64 bits, as it can outgrow 32.
            const std::int64_t ms = elapsed * static_cast<std::int64_t>(total - done) / done;
            e.secondsLeft = (ms + 999) / 1000;
        }
        // A restore has two stretches of progress, first the read and then the writes, and each
        // counts from zero; the phase tells a display which one it is seeing.
        if (request_.kind == JobKind::Restore) e.phase = writing_ ? "write" : "read";
        Send(std::move(e));
    }
    // A restore's writes begin: their progress counts from here.
    void Writing() {
        writing_ = true;
        // Without a new start time the estimate for the writes would also count the memory read
        // and the wait for the user's answer.
        readStart_ = env_.Milliseconds();
    }
    // `address` is where the block starts and `differs` the address reported for the mismatch; the
    // text names both, while the event's fields describe the block as a whole.
    void WriteRetry(std::uint32_t address, std::uint32_t count, std::uint32_t differs, int attempt, int of) {
        Event e;
        e.kind = EventKind::Retry;
        e.phase = "write";
        e.address = address;
        e.count = count;
        e.attempt = attempt;
        e.of = of;
        e.text = "the block at " + Hex(address, 4) + " read back different from " + Hex(differs, 4);
        Send(std::move(e));
    }
    void Retry(std::uint32_t address, std::uint32_t count, int attempt, int of, const std::string& reason) override {
        Event e;
        e.kind = EventKind::Retry;
        e.address = address;
        e.count = count;
        e.attempt = attempt;
        e.of = of;
        e.text = reason;
        Send(std::move(e));
    }
    void Exchange(bool request, const std::uint8_t* bytes, std::size_t count) {
        Event e;
        e.kind = EventKind::Exchange;
        e.request = request;
        e.text = HexBytes(bytes, count);
        // Counted from Start, not from the previous exchange, so the times in a trace grow through
        // the job.
        e.milliseconds = env_.Milliseconds() - start_;
        Send(std::move(e));
    }
    void Line(std::string_view text) {
        Event e;
        e.kind = EventKind::Line;
        e.text = std::string(text);
        Send(std::move(e));
    }

private:
    const JobRequest& request_;
    EventSink& sink_;
    Environment& env_;
    std::int64_t start_ = 0;
    std::int64_t readStart_ = 0;
    bool writing_ = false;
};

// restore's questions and progress, as a job has them, for the backup `file`.
class RestoreEvents final : public RestoreReporter {
public:
    // All four are references. `file` in particular may be assigned after this object is made,
    // when the backup is picked from a folder, and the callbacks then see the picked name.
    RestoreEvents(const JobRequest& request, const std::string& file, Reporter& reporter, JobOutcome& outcome)
        : request_(request), file_(file), reporter_(reporter), outcome_(outcome) {}

    void Planned(const RestorePlan& plan) override {
        // Kept before the callback runs, so the outcome has the plan even when the callback or a
        // later step throws.
        outcome_.plan = plan;
        if (request_.planned) request_.planned(plan, file_);
    }
    // The first test matters: calling an empty std::function throws, whereas here a request
    // without the callback simply answers no.
    bool Confirm(const RestorePlan& plan) override { return request_.confirm && request_.confirm(plan, file_); }
    void Writing(const RestorePlan&) override { reporter_.Writing(); }
    void Written(std::size_t blocks, std::uint32_t bytes, const RestorePlan& plan) override {
        outcome_.blocksWritten = blocks;
        // Written bytes go through the same Progress as the read, after Writing has restarted its
        // clock and switched its phase.
        reporter_.Progress(bytes, plan.bytesToWrite);
    }
    void Retrying(const WriteStep& block, std::uint32_t address, int attempt) override {
        reporter_.WriteRetry(block.address, block.count, address, attempt, write_checks::kAttempts);
    }
    void Interrupted(std::size_t blocks, const RestorePlan&) override {
        // The count is stored here because an interrupted restore may leave by an exception, and
        // then the assignments after tool::Restore are not reached.
        outcome_.blocksWritten = blocks;
        outcome_.interrupted = true;
    }

private:
    const JobRequest& request_;
    const std::string& file_;
    Reporter& reporter_;
    JobOutcome& outcome_;
};

Json RangesJson(const std::vector<ByteRange>& ranges) {
    // Starting from an explicit array makes an empty list print as [] and not as null.
    Json list = Json::array();
    for (const ByteRange& r : ranges) list.push_back({{"address", r.address}, {"length", r.count}});
    return list;
}

Json WritesJson(const std::vector<WriteStep>& writes) {
    Json list = Json::array();
    for (const WriteStep& w : writes) list.push_back({{"address", w.address}, {"count", w.count}});
    return list;
}

// The backup a verify compares with: the bytes given, or the file read.
Backup LoadBackup(const JobRequest& request, const std::string& file, Environment& env) {
    // ReadBackupFile reports its own failures. Only the bytes held in the request need the
    // translation below, which gives them the kind BadBackup and the file's name as subject.
    if (!request.backup) return ReadBackupFile(env, file);
    try {
        return DecodeBackup(*request.backup);
    } catch (const DamagedBackup& e) {
        throw Failure(ErrorKind::BadBackup, file, e.what());
    }
}

Failure FileFailure(const platform::FileError& e) {
    // The cast looks at the exception's dynamic type, so callers must catch by reference; a copy
    // caught by value would lose the derived type and be reported as a plain file error.
    const bool exists = dynamic_cast<const platform::DestinationExists*>(&e) != nullptr;
    return Failure(exists ? ErrorKind::DestinationExists : ErrorKind::FileError, e.Path(), e.Message());
}

bool SameComputer(const Identity& a, const Identity& b) {
    // The record is compared byte for byte, so two computers of the same type and model still
    // count as different when a single byte of it differs.
    return a.type == b.type && a.modelCode == b.modelCode && std::memcmp(&a.record, &b.record, sizeof a.record) == 0;
}

// The newest backup in `folder` of the computer with this identity: the one
// with the latest time in its header, among the files that are sound backups.
// A file whose header names this computer but that does not hold up (its
// memory damaged, or disagreeing with the header) is passed over, and
// `reporter` told which and why.
std::string NewestBackupOf(const Identity& identity, const std::string& folder, Environment& env, Reporter& reporter) {
    std::vector<std::string> files;
    try {
        files = env.FilesIn(folder);
    } catch (const platform::FileError& e) {
        throw FileFailure(e);
    }
    std::string newest;
    // Has meaning only once `newest` is set. The test for an empty name below lets the first match
    // in whatever its time, even one at or before zero.
    std::int64_t newestTime = 0;
    for (const std::string& file : files) {
        try {
            // The whole file is decoded, not just its header, so a damaged newer backup cannot win
            // over a sound older one.
            const Backup backup = DecodeBackup(env.ReadFile(file, backup_format::kLargestFileSize));
            if (!SameComputer(backup.header.identity, identity)) continue;
            // The comparison is strict: of two backups with the same time, the one listed first is
            // kept.
            if (newest.empty() || backup.header.utcSeconds > newestTime) {
                newest = file;
                newestTime = backup.header.utcSeconds;
            }
        } catch (const platform::FileError&) {
        } catch (const DamagedBackup& e) {
            // Not a backup, or not a sound one (or no regular file): not this
            // computer's, unless its header says so.
            const std::optional<Identity>& meant = e.HeaderIdentity();
            if (meant && SameComputer(*meant, identity)) reporter.Line("passed over " + file + ": " + e.what());
        }
    }
    if (newest.empty()) {
        throw Failure(ErrorKind::IdentityMismatch, folder,
                      "no backup of the " + std::string(InterfaceName(identity.type)) +
                          " computer with these identity values is in this folder");
    }
    return newest;
}

Json IdentityResult(const std::string& port, const Identity& identity) {
    Json json = {{"port", port}};
    json.update(IdentityJson(identity));
    return json;
}

// Differing bytes as runs of neighbouring addresses, each with both sides' bytes.
Json DifferenceRanges(const std::vector<Difference>& differences) {
    Json ranges = Json::array();
    std::size_t i = 0;
    while (i < differences.size()) {
        // A run grows while each address is one above the last, which relies on the list being in
        // address order. Differences at 16, 17, 18 and 32 give two ranges: address 16 with length
        // 3, and address 32 with length 1.
        std::size_t end = i + 1;
        while (end < differences.size() && differences[end].address == differences[end - 1].address + 1) ++end;
        std::vector<std::uint8_t> backup;
        std::vector<std::uint8_t> device;
        for (std::size_t k = i; k < end; ++k) {
            backup.push_back(differences[k].backup);
            device.push_back(differences[k].device);
        }
        ranges.push_back({{"address", differences[i].address},
                          {"length", end - i},
                          {"backup", HexBytes(backup.data(), backup.size(), "")},
                          {"device", HexBytes(device.data(), device.size(), "")}});
        // `end` is the first entry outside the run, so the next run starts there and no entry is
        // skipped or used twice.
        i = end;
    }
    return ranges;
}

JobError ErrorOf(const Failure& failure, const std::string& port) {
    JobError error{failure.Kind(), port, "", failure.Message()};
    const std::string& subject = failure.Subject();
    // A subject that is the port itself is already in the error's port field; anything else is
    // taken to be a file.
    if (!subject.empty() && subject != port) error.file = subject;
    // A failure that carries its port at the front of its text.
    if (subject.empty() && !port.empty() && error.message.rfind(port + ": ", 0) == 0) {
        // Drops the port, the colon and the space, so the port is not shown twice. For port
        // "COM3", the text "COM3: no answer" loses 6 characters and becomes "no answer".
        error.message.erase(0, port.size() + 2);
    }
    return error;
}

// The hooks capture `this`, so a Runner must stay at the address where it was built. Job::Run
// therefore constructs it in place inside its optional.
class Runner {
public:
    Runner(const JobRequest& request, Environment& env, EventSink& sink, const std::atomic<bool>& cancel)
        : request_(request), env_(env), reporter_(request, sink, jobEnv_), jobEnv_(env, request.port, Hooks(cancel)) {
        reporter_.Start();
    }

    void Identify(JobOutcome& outcome) {
        Session session(request_.port, jobEnv_, Options());
        outcome.identity = session.Id();
        outcome.result = IdentityResult(request_.port, session.Id());
    }

    void Backup(JobOutcome& outcome) {
        const bool named = !request_.file.empty();
        std::unique_ptr<platform::OutputFile> output;
        // Where the file goes is settled, and its room on the disk taken,
        // before the device is touched. A name the tool makes is known only
        // once the computer is: then its folder is checked now, and the file
        // made before the memory is read.
        if (named) {
            output = CreateOutput(request_.file, request_.force);
        } else if (!request_.keepInMemory) {
            try {
                // Only the folder is of interest here, so a stand-by name is checked, with
                // replacing allowed so that a file already bearing that name is no obstacle.
                env_.CheckDestination(PathInFolder(request_.into, ".vantrel-backup"), true);
            } catch (const platform::FileError& e) {
                throw FileFailure(e);
            }
        }

        Identity identity;
        std::vector<std::uint8_t> memory;
        // The time of the backup: when its read begins, in its name and header alike.
        std::int64_t utc = 0;
        // Optional because the name needs the identity, and declared outside the session's block
        // because Path() is read again after the commit.
        std::optional<ReservedPath> path;
        {
            Session session(request_.port, jobEnv_, Options());
            identity = session.Id();
            utc = env_.UtcSeconds();
            if (!named && !request_.keepInMemory) {
                path.emplace(env_, request_.into, DefaultBackupName(identity, utc));
                // Never replaces: `force` applies only to a destination the user named.
                output = CreateOutput(path->Path(), false);
            }
            memory = session.ReadMemory();
        }  // the port is put back before the file is written

        const std::vector<std::uint8_t> bytes = EncodeBackup(identity, utc, memory);
        outcome.identity = identity;
        outcome.memorySize = static_cast<std::uint32_t>(memory.size());
        outcome.memoryCrc = Crc32(memory);
        outcome.utcSeconds = utc;
        // A named file wins over keepInMemory. This condition is the exact opposite of the ones
        // under which `output` was created above, so the pointer is set whenever the else branch
        // uses it.
        if (request_.keepInMemory && !named) {
            outcome.file = DefaultBackupName(identity, utc);
            outcome.fileBytes = bytes;
        } else {
            Commit(*output, bytes);
            outcome.file = named ? request_.file : path->Path();
        }
        Json json = {{"port", request_.port}, {"file", outcome.file}};
        json.update(IdentityJson(identity));
        json["memory_size"] = outcome.memorySize;
        json["memory_crc32"] = outcome.memoryCrc;
        // A time outside the range that can be written as a date becomes null; the raw seconds on
        // the next line are given either way.
        json["time"] = platform::UtcInDateRange(utc) ? Json(platform::FormatUtc(utc)) : Json();
        json["utc_seconds"] = utc;
        outcome.result = std::move(json);
    }

    void Verify(JobOutcome& outcome) {
        // A file that cannot be compared is found out before the device is touched.
        tool::Backup backup;
        std::string file = request_.file;
        if (request_.from.empty()) backup = LoadBackup(request_, file, env_);
        std::vector<std::uint8_t> memory;
        {
            Session session(request_.port, jobEnv_, Options());
            // Recorded before the checks that may throw, so a failed outcome still tells which
            // computer was found.
            outcome.identity = session.Id();
            if (!request_.from.empty()) {
                // With a folder the search has to wait for the identity, so it happens while the
                // session is open.
                file = NewestBackupOf(session.Id(), request_.from, env_, reporter_);
                backup = LoadBackup(request_, file, env_);
            }
            CheckSameComputer(backup.header.identity, session.Id(), file, request_.port);
            memory = session.ReadMemory();
        }
        // Stops at the shorter of the two memories, so neither is read past its end. Walking
        // upwards also gives the address order that DifferenceRanges needs.
        for (std::size_t a = 0; a < memory.size() && a < backup.memory.size(); ++a) {
            if (memory[a] != backup.memory[a]) {
                outcome.differences.push_back({static_cast<std::uint32_t>(a), backup.memory[a], memory[a]});
            }
        }
        outcome.file = file;
        outcome.memorySize = static_cast<std::uint32_t>(memory.size());
        outcome.utcSeconds = backup.header.utcSeconds;
        outcome.status = outcome.differences.empty() ? exit_status::kDone : exit_status::kDifferent;
        outcome.result = {{"port", request_.port},
                          {"file", file},
                          {"identical", outcome.differences.empty()},
                          {"differing", outcome.differences.size()},
                          {"differences", DifferenceRanges(outcome.differences)}};
    }

    void Restore(JobOutcome& outcome) {
        tool::Backup backup;
        std::string file = request_.file;
        if (request_.from.empty()) backup = LoadBackup(request_, file, env_);
        RestoreEvents events(request_, file, reporter_, outcome);
        RestoreOutcome restored;
        {
            Session session(request_.port, jobEnv_, Options());
            outcome.identity = session.Id();
            // Comes before the folder search and the restore itself, so an unapproved computer
            // ends the job before anything is written to it.
            CheckApproval(session.Id());
            if (!request_.from.empty()) {
                file = NewestBackupOf(session.Id(), request_.from, env_, reporter_);
                backup = LoadBackup(request_, file, env_);
            }
            // A dry run wins when both flags are set, so `yes` cannot turn it into a write.
            const RestoreMode mode = request_.dryRun ? RestoreMode::DryRun
                                     : request_.yes  ? RestoreMode::Write
                                                     : RestoreMode::Ask;
            restored = tool::Restore(session, backup, file, mode, events);
        }  // the port is put back before the result is told
        outcome.file = file;
        outcome.plan = restored.plan;
        outcome.blocksWritten = restored.written;
        const RestorePlan& plan = restored.plan;
        const char* result = "restored";
        switch (restored.result) {
            case RestoreResult::AlreadyIdentical: result = "already-identical"; break;
            case RestoreResult::DryRun:
                result = "dry-run";
                outcome.status = exit_status::kDifferent;  // as verify: the memory differs
                break;
            // Leaves by the same path as a cancel, so Run gives it the cancelled status; the flag,
            // already in the outcome, is what tells a declined question from a stop.
            case RestoreResult::NotConfirmed: outcome.notConfirmed = true; throw Cancelled();
            case RestoreResult::Restored: break;
        }
        outcome.result = {{"port", request_.port},
                          {"file", file},
                          {"result", result},
                          {"differing_bytes", plan.differingBytes},
                          {"differences", RangesJson(plan.differing)},
                          {"bytes_to_write", plan.bytesToWrite},
                          {"writes", WritesJson(plan.writes)},
                          {"left", RangesJson(plan.left)},
                          {"blocks_written", restored.written}};
    }

    void Reset(JobOutcome& outcome) {
        // As typed: the reset's sequence opens it as the reset tool does.
        const std::u16string name = platform::PortNameFromUtf8(request_.port);
        std::optional<Identity> found;
        // The last word before the reset commands: a stop asked for by now
        // still stops it, and only the approved computer is reset.
        const auto check = [&](InterfaceKind type, const sAPI_Device& device) {
            // Stored before the answer is given, because the code after the sequence needs the
            // identity to explain a refusal.
            found = Identity{type, device.ModelCode, device.IdentityRecord};
            return !jobEnv_.CancelRequested() && !(request_.approved && FirstDifference(*request_.approved, *found));
        };
        const ResetOutcome done = RunResetSequence(name.c_str(), jobEnv_.Job(), check);
        // Flushed before lines_ is copied, so that text still waiting for its line end can reach
        // the line hook and be part of the outcome.
        jobEnv_.Job().FlushLine();
        outcome.lines = lines_;
        // A cancel that arrives once the reset has succeeded is ignored: the computer has been
        // reset, and the outcome says so.
        if (done != ResetOutcome::Reset && jobEnv_.CancelRequested()) throw Cancelled();
        // Reading `found` relies on a refusal coming only from `check`, which fills it first. With
        // a cancel already ruled out, the refusal is due to the identity, and CheckApproval throws
        // the matching failure.
        if (done == ResetOutcome::Refused) CheckApproval(*found);
        if (done == ResetOutcome::NoDiveComputer) {
            constexpr std::string_view kTried = " (D-type and C2/V2-type interfaces tried)";
            // As the other jobs' search says it: a line that kept reporting
            // errors may have hidden a computer.
            if (const platform::DWORD errors = jobEnv_.Job().LineErrorsSeen(); errors != 0) {
                throw Failure(
                    ErrorKind::LineErrors, request_.port,
                    "no dive computer answered: the line reported " + LineErrorsText(errors) + std::string(kTried));
            }
            throw Failure(ErrorKind::NoDiveComputer, request_.port, "no dive computer answered" + std::string(kTried));
        }
        if (done != ResetOutcome::Reset) {
            throw Failure(ErrorKind::Failed, request_.port, "the reset failed (An Error has Occurred!)");
        }
        outcome.result = {{"port", request_.port}, {"lines", lines_}};
    }

private:
    // Runs while jobEnv_ is being initialised, before lines_ exists, so it may only build the
    // lambdas; they must not be called until the Runner is complete.
    JobPlatform::Hooks Hooks(const std::atomic<bool>& cancel) {
        JobPlatform::Hooks hooks;
        // A job stops either for its own Cancel or for a stop of the whole program. `cancel`
        // belongs to the Job, which outlives the Runner.
        hooks.cancelled = [this, &cancel] { return cancel.load() || env_.CancelRequested(); };
        if (request_.verbose) {
            hooks.exchange = [this](bool request, const std::uint8_t* bytes, std::size_t count) {
                reporter_.Exchange(request, bytes, count);
            };
        }
        if (request_.kind == JobKind::Reset) {
            hooks.line = [this](std::string_view line) {
                // Kept for the outcome as well as sent at once, since the sink may drop or fail to
                // show an event.
                lines_.emplace_back(line);
                reporter_.Line(line);
            };
        }
        return hooks;
    }

    SessionOptions Options() { return SessionOptions{request_.interfaces, &reporter_}; }

    // A request that names the computer it is meant for acts on no other.
    void CheckApproval(const Identity& found) const {
        if (request_.approved) CheckApproved(*request_.approved, found, request_.port);
    }

    std::unique_ptr<platform::OutputFile> CreateOutput(const std::string& path, bool replace) {
        try {
            // The final size is unknown at this point, so the largest a backup can have is asked
            // for.
            return env_.CreateOutputFile(path, backup_format::kLargestFileSize, replace);
        } catch (const platform::FileError& e) {
            throw FileFailure(e);
        }
    }

    static void Commit(platform::OutputFile& output, const std::vector<std::uint8_t>& bytes) {
        try {
            output.Write(bytes.data(), bytes.size());
            output.Commit();
        } catch (const platform::DestinationExists& e) {
            throw Failure(ErrorKind::DestinationExists, e.Path(),
                          "another program made this file during the backup; it is left as it is, and the backup "
                          "was not saved");
        } catch (const platform::FileError& e) {
            throw FileFailure(e);
        }
    }

public:
    // Lets Run send the closing event through the same reporter as the ones before it.
    Reporter& Report() { return reporter_; }

private:
    const JobRequest& request_;
    Environment& env_;
    Reporter reporter_;
    JobEnvironment jobEnv_;
    std::vector<std::string> lines_;
};

}  // namespace

Job::Job(JobRequest request, Environment& env, EventSink& sink)
    : request_(std::move(request)), env_(env), sink_(sink) {}

JobOutcome Job::Run() {
    JobOutcome outcome;
    outcome.kind = request_.kind;
    outcome.port = request_.port;
    // A compare that could not be made is "trouble", as cmp has it.
    const bool compare = request_.kind == JobKind::Verify || (request_.kind == JobKind::Restore && request_.dryRun);
    // A verify that fails ends with 2, because 1 already means that the memories differ; an
    // identify, backup, reset or real restore that fails ends with 1.
    const int failed = compare ? exit_status::kTrouble : exit_status::kFailed;
    // Declared outside the try block so that the reporter is still there for the closing event. It
    // stays empty if the constructor throws.
    std::optional<Runner> runner;
    try {
        runner.emplace(request_, env_, sink_, cancel_);
        switch (request_.kind) {
            case JobKind::Identify: runner->Identify(outcome); break;
            case JobKind::Backup: runner->Backup(outcome); break;
            case JobKind::Verify: runner->Verify(outcome); break;
            case JobKind::Reset: runner->Reset(outcome); break;
            case JobKind::Restore: runner->Restore(outcome); break;
        }
    } catch (const Cancelled&) {
        outcome.status = exit_status::kCancelled;
        outcome.error = JobError{ErrorKind::Cancelled, request_.port, "", "cancelled"};
    } catch (const UsageError& e) {
        outcome.status = exit_status::kUsage;
        outcome.error = JobError{ErrorKind::Usage, request_.port, "", e.what()};
    } catch (const Failure& e) {
        // A cancel can also arrive as a Failure of that kind, and gets the same status as a thrown
        // Cancelled.
        outcome.status = e.Kind() == ErrorKind::Cancelled ? exit_status::kCancelled : failed;
        outcome.error = ErrorOf(e, request_.port);
    } catch (const std::bad_alloc&) {
        // std::bad_alloc is itself a std::exception, so this handler has to stand before the
        // general one or the OutOfMemory kind would be lost.
        outcome.status = failed;
        outcome.error = JobError{ErrorKind::OutOfMemory, request_.port, "", "out of memory"};
    } catch (const std::exception& e) {
        outcome.status = failed;
        outcome.error = JobError{ErrorKind::Failed, request_.port, "", e.what()};
    } catch (...) {
        outcome.status = failed;
        outcome.error = JobError{ErrorKind::Failed, request_.port, "", "unexpected failure"};
    }
    Event last;
    // Points at this function's local, so a sink may use it only during Deliver and must copy what
    // it wants to keep.
    last.outcome = &outcome;
    if (outcome.error) {
        outcome.result = {{"error", ErrorJson(*outcome.error)}};
        last.kind = EventKind::Failed;
        last.error = *outcome.error;
    } else {
        last.kind = EventKind::Done;
        last.result = outcome.result;
    }
    if (runner) {
        runner->Report().Send(std::move(last));
    } else {
        try {
            // No Reporter was made, so the job and port it would have stamped are set by hand, and
            // a throwing sink is again ignored.
            last.job = request_.kind;
            last.port = request_.port;
            sink_.Deliver(last);
        } catch (...) {}
    }
    return outcome;
}

int CombinedStatus(const std::vector<JobOutcome>& outcomes) {
    int status = exit_status::kDone;
    for (const JobOutcome& outcome : outcomes) {
        // Returns at once, since no later status can outrank a cancel: 2, 130, 1 gives 130, while
        // 1, 2, 0 gives 2. An empty list counts as done.
        if (outcome.status == exit_status::kCancelled) return exit_status::kCancelled;
        status = std::max(status, outcome.status);
    }
    return status;
}

std::vector<JobOutcome> RunJobs(const std::vector<JobRequest>& requests, Environment& env, EventSink& sink) {
    // Sized up front and not resized afterwards, so each thread can write its own element without
    // a lock.
    std::vector<JobOutcome> outcomes(requests.size());
    // Held by pointer because a Job can be neither copied nor moved. All are built before the
    // first thread starts, so the vector no longer changes while threads read it.
    std::vector<std::unique_ptr<Job>> jobs;
    jobs.reserve(requests.size());
    for (const JobRequest& request : requests) jobs.push_back(std::make_unique<Job>(request, env, sink));
    std::vector<std::thread> threads;
    // Used on this thread alone: std::vector<bool> packs its flags into shared words, so threads
    // setting neighbouring flags would race.
    std::vector<bool> started(requests.size(), false);
    for (std::size_t i = 1; i < jobs.size(); ++i) {
        try {
            // `i` is captured by value because the loop goes on changing it; the two vectors are
            // captured by reference and stay alive until the joins below.
            threads.emplace_back([&outcomes, &jobs, i] { outcomes[i] = jobs[i]->Run(); });
            // Reached only if the thread was created, so a job is run either there or in the last
            // loop, not in both.
            started[i] = true;
        } catch (const std::exception&) {
            // No thread to be had: that job runs here, after the others.
        }
    }
    // Relies on Run not throwing: an exception here would destroy threads not yet joined, which
    // ends the program.
    if (!jobs.empty()) outcomes[0] = jobs[0]->Run();
    for (std::thread& thread : threads) thread.join();
    for (std::size_t i = 1; i < jobs.size(); ++i) {
        if (!started[i]) outcomes[i] = jobs[i]->Run();
    }
    return outcomes;
}

}  // namespace tool
