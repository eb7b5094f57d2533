// The server's record of its jobs: events heard again from any point and then
// as they come, the end of a job, and how long a finished one is kept.
#include <gtest/gtest.h>

#include "tool/serve/JobTable.h"

namespace {

using tool::serve::Job;
using tool::serve::JobKind;
using tool::serve::JobState;
using tool::serve::JobTable;
using tool::serve::Json;

// Drives the job table with hand-made events, without a server or threads. A test adds a job,
// feeds events under its id, and reads what the watchers heard or what the job now holds. An event
// named "done" or "failed" ends the job and frees its port, which later steps rely on when they
// add a job on the same port. Time stands still unless a test moves it, and old jobs are dropped
// when a test calls for a sweep.
Json Progress(int done) { return {{"event", "progress"}, {"done", done}, {"total", 32767}}; }
Json Done() { return {{"event", "done"}, {"result", {{"bytes", 32767}}}}; }

// The table reads the time through a lambda that holds this object's address, so a Clock must stay
// where it was made.
struct Clock {
    std::int64_t ms = 0;
    JobTable table{[this] { return ms; }};
};

TEST(JobTableTest, AWatcherHearsTheEventsFromWhereItAskedThenAsTheyCome) {
    Clock clock;
    const std::string id = clock.table.Add(JobKind::Backup, "COM7").id;
    // The events carry 0, 120 and 240 at indexes 0, 1 and 2, so a watcher can check that each
    // index comes with its own event.
    for (int i = 0; i < 3; ++i) clock.table.Event(id, Progress(i * 120));

    std::vector<std::size_t> heard;
    const auto watch = clock.table.Watch(id, 1, [&](const Json& event, std::size_t index) {
        EXPECT_EQ(event["done"], static_cast<int>(index) * 120);
        heard.push_back(index);
    });
    // Both old events were delivered inside Watch itself, before any new one came; index 0 lies
    // before the asked start and is left out.
    EXPECT_EQ(heard, (std::vector<std::size_t>{1, 2}));
    clock.table.Event(id, Progress(360));
    EXPECT_EQ(heard, (std::vector<std::size_t>{1, 2, 3}));
    clock.table.Unwatch(id, watch);
    clock.table.Event(id, Progress(480));
    EXPECT_EQ(heard.size(), 3u);
}

TEST(JobTableTest, AWatcherOfEveryJobHearsEachJobsEventsInTurn) {
    Clock clock;
    const std::string a = clock.table.Add(JobKind::Identify, "COM7").id;
    const std::string b = clock.table.Add(JobKind::Backup, "COM8").id;
    // The events are mixed on purpose (b, a, b), so that the replay's order by job differs from
    // the order of arrival. Indexes count per job: b's second event is 1 although a's came
    // between.
    clock.table.Event(b, Progress(0));
    clock.table.Event(a, {{"event", "searching"}});
    clock.table.Event(b, Progress(120));
    std::vector<std::string> heard;
    clock.table.WatchAll([&](const Job& job, const Json& event, std::size_t index) {
        heard.push_back(job.id + ":" + event["event"].get<std::string>() + ":" + std::to_string(index));
    });
    // Job by job, oldest first, then live in the order they come.
    EXPECT_EQ(heard, (std::vector<std::string>{a + ":searching:0", b + ":progress:0", b + ":progress:1"}));
    clock.table.Event(a, Done());
    EXPECT_EQ(heard.back(), a + ":done:1");
}

// A watcher that stops watching (its connection closed) while it hears an
// event, or is handed the last one, breaks nobody else's watch.
TEST(JobTableTest, AWatcherMayStopWhileItHears) {
    Clock clock;
    const std::string id = clock.table.Add(JobKind::Backup, "COM7").id;
    int first = 0;
    int second = 0;
    std::uint64_t watch = 0;
    // The callback needs the id that Watch returns. The job has no events yet, so nothing is
    // replayed before `watch` is set.
    watch = clock.table.Watch(id, 0, [&](const Json&, std::size_t) {
        ++first;
        clock.table.Unwatch(id, watch);
    });
    clock.table.Watch(id, 0, [&](const Json&, std::size_t) { ++second; });
    clock.table.Event(id, Progress(0));
    clock.table.Event(id, Progress(120));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);
}

TEST(JobTableTest, TheLastEventEndsTheJobAndNothingComesAfterIt) {
    Clock clock;
    // The reference is read after the job's end, so ending a job must leave its record in the
    // table.
    Job& done = clock.table.Add(JobKind::Backup, "COM7");
    clock.table.Event(done.id, Done());
    clock.table.Event(done.id, Progress(0));
    EXPECT_EQ(done.state, JobState::Done);
    EXPECT_EQ(done.events.size(), 1u);
    EXPECT_EQ(done.result["bytes"], 32767);
    EXPECT_EQ(clock.table.Holder("COM7"), nullptr);

    struct EndCase {
        const char* kind;
        JobState state;
    };
    // Both ends arrive as a "failed" event; the error's kind decides the state, and only
    // "cancelled" is told apart here.
    for (const EndCase& c : {EndCase{"cancelled", JobState::Cancelled}, EndCase{"no-answer", JobState::Failed}}) {
        Job& job = clock.table.Add(JobKind::Identify, "COM8");
        EXPECT_EQ(clock.table.Holder("COM8"), &job);
        clock.table.Event(job.id, {{"event", "failed"}, {"error", {{"kind", c.kind}, {"message", "m"}}}});
        EXPECT_EQ(job.state, c.state) << c.kind;
        EXPECT_EQ(job.error["kind"], c.kind);
        EXPECT_EQ(clock.table.Holder("COM8"), nullptr);
    }
}

// Kept while a page watches it, and ten minutes after the last one stopped
// (or after its end, whichever was later); a running job is never dropped.
TEST(JobTableTest, AFinishedJobIsKeptTenMinutesAfterItsLastWatcher) {
    Clock clock;
    const std::string running = clock.table.Add(JobKind::Backup, "COM8").id;
    const std::string id = clock.table.Add(JobKind::Backup, "COM7").id;
    const auto watch = clock.table.WatchAll([](const Job&, const Json&, std::size_t) {});
    clock.table.Event(id, Done());
    // An hour is far beyond the keeping time, so only the open watch can hold the job.
    clock.ms += std::int64_t{60} * 60 * 1000;
    clock.table.Sweep();
    ASSERT_NE(clock.table.Find(id), nullptr) << "the page that watches it is still open";

    clock.table.UnwatchAll(watch);
    // The time runs from the unwatching, not from the end an hour earlier: one millisecond short
    // keeps the job, exactly kKeepMs drops it.
    clock.ms += JobTable::kKeepMs - 1;
    clock.table.Sweep();
    ASSERT_NE(clock.table.Find(id), nullptr);
    clock.ms += 1;
    clock.table.Sweep();
    EXPECT_EQ(clock.table.Find(id), nullptr);
    EXPECT_NE(clock.table.Find(running), nullptr);
}

TEST(JobTableTest, AtMostSoManyFinishedJobsAreKeptTheOldestGoFirst) {
    Clock clock;
    std::vector<std::string> ids;
    // The clock never moves, so age drops nothing and all ends fall at the same millisecond. Three
    // too many means ids 0 to 2 go and ids[3] is the oldest left.
    for (std::size_t i = 0; i < JobTable::kMostFinished + 3; ++i) {
        ids.push_back(clock.table.Add(JobKind::Identify, "COM7").id);
        clock.table.Event(ids.back(), Done());
    }
    clock.table.Sweep();
    EXPECT_EQ(clock.table.All().size(), JobTable::kMostFinished);
    EXPECT_EQ(clock.table.Find(ids[2]), nullptr);
    EXPECT_NE(clock.table.Find(ids[3]), nullptr);
}

}  // namespace
