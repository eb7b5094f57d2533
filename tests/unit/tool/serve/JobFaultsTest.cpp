// Faults inside a job's way to the server end that job (its port let go),
// never the server: a watcher of its events that throws, an event that is no
// object, a last event that cannot be handed over.
#include <gtest/gtest.h>

#include <new>

#include "ServeTestSupport.h"
// clang-format off
#include "tool/serve/ToolJobRunner.h"
// clang-format on

namespace {

using namespace serve_test;

int Status(const Reply& reply) { return static_cast<int>(reply.response.result_int()); }

TEST(JobFaultsTest, AWatcherThatThrowsKeepsTheJobFromNobodyAndFromItsEnd) {
    ApiBench bench;
    ASSERT_EQ(Status(bench.Post("/api/jobs", {{"kind", "backup"}, {"port", "/dev/pts/7"}})), 201);
    JobTable& table = bench.TheApi().Table();
    table.Watch("1", 0, [](const Json&, std::size_t) { throw std::runtime_error("a stream that cannot take it"); });
    std::vector<std::string> heard;
    table.WatchAll([](const Job&, const Json&, std::size_t) { throw std::bad_alloc(); });
    table.Watch("1", 0, [&](const Json& event, std::size_t) { heard.push_back(std::string(EventName(event))); });

    StartedJob& job = *bench.runner.started[0];
    job.sink.event(Json::array({1, 2}));  // no object, so no name
    job.Send({{"event", "progress"}, {"done", 10}, {"total", 32767}});
    job.Done();
    EXPECT_NO_THROW(bench.RunPosted());
    EXPECT_EQ(heard, (std::vector<std::string>{"", "progress", "done"}));
    EXPECT_TRUE(job.ended) << "its port was put back";
    EXPECT_EQ(ApiBench::Body(bench.Get("/api/jobs/1"))["job"]["state"], "done");
    EXPECT_EQ(Status(bench.Post("/api/jobs", {{"kind", "identify"}, {"port", "/dev/pts/7"}})), 201);
}

// The tool's runner: should the job's last event not get through (here the
// server cannot take it), a plain "failed" goes in its place, so the server
// hears the end and lets the port go.
TEST(JobFaultsTest, ALastEventThatCannotBeHandedOverIsReplacedByAFailedOne) {
    sim::VirtualWorld world;
    tool_test::FakeEnvironment env{world};
    const std::unique_ptr<JobRunner> runner = MakeToolJobRunner(env);
    std::vector<Json> heard;
    bool refused = false;
    JobSink sink;
    sink.event = [&](const Json& event) {
        const std::string_view name = EventName(event);
        if ((name == "failed" || name == "done") && !refused) {
            refused = true;
            throw std::bad_alloc();
        }
        heard.push_back(event);
    };
    runner->Start(JobKind::Identify, "COM99", {}, sink).reset();  // waits for its end
    ASSERT_TRUE(refused) << "the job ended";
    ASSERT_FALSE(heard.empty());
    const Json& last = heard.back();
    EXPECT_EQ(last["event"], "failed");
    EXPECT_EQ(last["port"], "COM99");
    EXPECT_EQ(last["job"], "identify");
    EXPECT_EQ(last["error"]["kind"], "failed");
}

}  // namespace
