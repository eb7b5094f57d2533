// The local server's API, request by request, without a socket: the refusals,
// the headers every answer carries, one job per port, what a reloaded page
// finds again, the downloads and how long they are kept.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "ServeTestSupport.h"
// clang-format off
#include "tool/serve/ToolJobRunner.h"
// clang-format on

namespace {

using namespace serve_test;

int Status(const Reply& reply) { return static_cast<int>(reply.response.result_int()); }

std::string ErrorKind(const Reply& reply) { return ApiBench::Body(reply)["error"]["kind"].get<std::string>(); }

// Every answer, a refusal included, carries the headers that keep the page to
// itself, and none that would open it to another origin.
TEST(ApiTest, EveryAnswerCarriesTheSecurityHeadersAndNoCorsOnes) {
    ApiBench bench;
    const std::vector<Reply> replies = {
        bench.Get("/"),
        bench.Get("/app.js"),
        bench.Get("/nothing.html"),
        bench.Get("/api/ports"),
        bench.Get("/api/ports", {{std::string(kTokenHeader), ""}}),
        bench.Get("/api/ports", {{"Host", "evil.example:47101"}}),
        bench.Get("/api/ports", {{"Origin", "http://127.0.0.1:8080"}}),
        bench.Send(http::verb::options, "/api/jobs", "",
                   {{"Origin", "http://127.0.0.1:8080"}, {"Access-Control-Request-Method", "POST"}}),
        bench.Send(http::verb::post, "/api/jobs", "{"),
        bench.Send(http::verb::delete_, "/api/jobs"),
    };
    for (const Reply& reply : replies) {
        const auto& r = reply.response;
        EXPECT_EQ(r["Content-Security-Policy"].substr(0, 18), "default-src 'self'");
        EXPECT_EQ(r["Content-Security-Policy"].find("unsafe"), beast::string_view::npos);
        EXPECT_EQ(r["X-Content-Type-Options"], "nosniff");
        EXPECT_EQ(r["Referrer-Policy"], "no-referrer");
        for (const auto& field : r) {
            const std::string name(field.name_string());
            EXPECT_NE(name.rfind("Access-Control-", 0), 0u) << name;
            EXPECT_NE(name, "Set-Cookie");
        }
    }
}

struct RefusalCase {
    const char* what;
    std::vector<Header> headers;
    int status;
    const char* kind;
    friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.what; }
};

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Each route refuses alike: a refused request starts nothing and shows nothing.
TEST_P(RefusalTest, RefusedOnEveryRoute) {
    const RefusalCase& c = GetParam();
    ApiBench bench;
    const std::vector<std::pair<http::verb, std::string>> routes = {
        {http::verb::get, "/api/ports"},         {http::verb::get, "/api/jobs"},
        {http::verb::post, "/api/jobs"},         {http::verb::get, "/api/jobs/1"},
        {http::verb::get, "/api/jobs/1/events"}, {http::verb::post, "/api/jobs/1/cancel"},
        {http::verb::get, "/api/jobs/1/file"},   {http::verb::post, "/api/show"},
        {http::verb::get, "/api/events"},
    };
    const std::string body = Json{{"kind", "identify"}, {"port", "/dev/ttyVTEST0"}}.dump();
    for (const auto& [method, target] : routes) {
        const Reply reply = bench.Send(method, target, body, c.headers);
        EXPECT_EQ(Status(reply), c.status) << c.what << ": " << target;
        EXPECT_EQ(ErrorKind(reply), c.kind) << c.what << ": " << target;
        EXPECT_FALSE(reply.stream.has_value()) << target;
    }
    EXPECT_TRUE(bench.runner.started.empty()) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RefusalTest,
    ::testing::Values(
        RefusalCase{"no token", {{std::string(kTokenHeader), ""}}, 401, "no-token"},
        RefusalCase{
            "a wrong token", {{std::string(kTokenHeader), "ffffffffffffffffffffffffffffffff"}}, 401, "wrong-token"},
        // The token as a cookie is no token: a page elsewhere would send it too.
        RefusalCase{"the token in a cookie",
                    {{std::string(kTokenHeader), ""}, {"Cookie", "token=0123456789abcdef0123456789abcdef"}},
                    401,
                    "no-token"},
        RefusalCase{"a rebound name", {{"Host", "evil.example:47101"}}, 421, "wrong-host"},
        RefusalCase{"no Host", {{"Host", ""}}, 421, "wrong-host"},
        RefusalCase{"another loopback port's page", {{"Origin", "http://127.0.0.1:8080"}}, 403, "wrong-origin"},
        RefusalCase{"a page elsewhere", {{"Origin", "http://evil.example"}}, 403, "wrong-origin"}));

TEST(ApiTest, ThePageIsServedFromTheProgram) {
    ApiBench bench;
    const Reply page = bench.Get("/");
    EXPECT_EQ(Status(page), 200);
    EXPECT_EQ(page.response[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_NE(page.response.body().find("<script type=\"module\" src=\"app.js\""), std::string::npos);
    EXPECT_EQ(bench.Get("/index.html").response.body(), page.response.body());
    EXPECT_EQ(bench.Get("/app.js").response[http::field::content_type], "text/javascript; charset=utf-8");
    EXPECT_EQ(Status(bench.Get("/../../etc/passwd")), 404);
    EXPECT_EQ(Status(bench.Get("/api/nothing")), 404);
    EXPECT_EQ(Status(bench.Send(http::verb::post, "/")), 405);
}

// The page's script is ES modules that import one another: each module that
// one imports is served too, as JavaScript (the only type a browser runs a
// module of), or the page stops at the first one left out of the build's list.
TEST(ApiTest, EveryModuleThePageImportsIsServedAsJavaScript) {
    ApiBench bench;
    const std::regex imported(R"((?:^|\s)(?:from|import)\s*\(?\s*['"]\./([^'"]+)['"])");
    std::vector<std::string> toRead = {"/app.js"};
    std::set<std::string> read;
    while (!toRead.empty()) {
        const std::string path = toRead.back();
        toRead.pop_back();
        if (!read.insert(path).second) continue;
        const Reply module = bench.Get(path);
        EXPECT_EQ(Status(module), 200) << path;
        EXPECT_EQ(std::string(module.response[http::field::content_type]), "text/javascript; charset=utf-8") << path;
        const std::string& body = module.response.body();
        for (std::sregex_iterator i(body.begin(), body.end(), imported), end; i != end; ++i) {
            toRead.push_back(std::string("/").append((*i)[1].str()));
        }
    }
    EXPECT_TRUE(read.contains("/api.js")) << "app.js imports the API module";
}

TEST(ApiTest, PortsAreTheListedOnesAndThoseGivenOnTheCommandLine) {
    ApiBench bench;
    const Json ports = ApiBench::Body(bench.Get("/api/ports"))["ports"];
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0]["path"], "/dev/ttyVTEST0");
    EXPECT_EQ(ports[0]["by_id_path"], "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    EXPECT_EQ(ports[0]["given"], false);
    EXPECT_EQ(ports[1]["path"], "/dev/pts/7");
    EXPECT_EQ(ports[1]["given"], true);
    EXPECT_TRUE(ports[1]["job"].is_null());

    bench.Post("/api/jobs", {{"kind", "identify"}, {"port", "/dev/pts/7"}});
    EXPECT_EQ(ApiBench::Body(bench.Get("/api/ports"))["ports"][1]["job"], "1");
}

struct PortCase {
    const char* port;
    int status;
    friend void PrintTo(const PortCase& c, std::ostream* os) { *os << c.port; }
};

class PortTest : public ::testing::TestWithParam<PortCase> {};

// The page cannot make the server open a file of its choosing.
TEST_P(PortTest, OnlyPortsOfTheListOrTheCommandLine) {
    ApiBench bench;
    const Reply reply = bench.Post("/api/jobs", {{"kind", "identify"}, {"port", GetParam().port}});
    EXPECT_EQ(Status(reply), GetParam().status) << GetParam().port;
    EXPECT_EQ(bench.runner.started.size(), GetParam().status == 201 ? 1u : 0u);
    if (GetParam().status == 403) {
        EXPECT_EQ(ErrorKind(reply), "no-such-port");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ports, PortTest,
    ::testing::Values(PortCase{"/dev/ttyVTEST0", 201},
                      PortCase{"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", 201},
                      PortCase{"/dev/pts/7", 201}, PortCase{"/dev/ttyVTEST1", 403}, PortCase{"/dev/pts/8", 403},
                      PortCase{"/etc/passwd", 403}, PortCase{"/dev/ttyVTEST0/../ttyVTEST9", 403},
                      PortCase{"/dev/ttyVTEST0 ", 403}, PortCase{"ttyVTEST0", 403}));

class BadBodyTest : public ::testing::TestWithParam<BadBody> {};

// Each is answered 400 with a JSON error that says what is wrong, starts
// nothing, and leaves the API answering the next request.
TEST_P(BadBodyTest, IsRefusedWithAMessage) {
    ApiBench bench;
    const Reply reply = bench.Send(http::verb::post, "/api/jobs", GetParam().body);
    EXPECT_EQ(Status(reply), 400) << GetParam().what;
    EXPECT_EQ(ErrorKind(reply), "bad-request");
    const std::string message = ApiBench::Body(reply)["error"]["message"];
    EXPECT_NE(message.find(GetParam().said), std::string::npos) << message;
    EXPECT_TRUE(bench.runner.started.empty());
    EXPECT_EQ(Status(bench.Post("/api/jobs", {{"kind", "identify"}, {"port", "/dev/pts/7"}})), 201);
}

INSTANTIATE_TEST_SUITE_P(Bodies, BadBodyTest, ::testing::ValuesIn(BadBodies()));

// The identity that a reset or a restore that writes must name, and that a
// dry run may name, reaches the job as it was sent.
TEST(ApiTest, TheApprovedComputerReachesTheJob) {
    ApiBench bench;
    const std::string backup = Base64(SampleBackup());
    const Json identity = SampleIdentity();
    ASSERT_EQ(Status(bench.Post(
                  "/api/jobs",
                  {{"kind", "reset"}, {"port", "/dev/ttyVTEST0"}, {"confirm", "reset"}, {"identity", identity}})),
              201);
    ASSERT_EQ(Status(bench.Post("/api/jobs", {{"kind", "restore"},
                                              {"port", "/dev/pts/7"},
                                              {"confirm", "restore"},
                                              {"backup", backup},
                                              {"identity", identity}})),
              201);
    ASSERT_EQ(bench.runner.started.size(), 2u);
    EXPECT_EQ(bench.runner.started[0]->options.identity, identity);
    EXPECT_EQ(bench.runner.started[1]->options.identity, identity);
    EXPECT_FALSE(bench.runner.started[1]->options.dryRun);
    bench.runner.started[1]->Done();
    bench.RunPosted();
    // A dry run may go without it.
    ASSERT_EQ(Status(bench.Post("/api/jobs",
                                {{"kind", "restore"}, {"port", "/dev/pts/7"}, {"dry_run", true}, {"backup", backup}})),
              201);
    EXPECT_TRUE(bench.runner.started[2]->options.identity.is_null());
}

// Each header that says who is asking counts once: with two, one reader
// might take the first and another the last.
TEST(ApiTest, AHeaderThatSaysWhoAsksIsTakenOnce) {
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"Host", kHost},
                                      {"Host", "evil.example:47101"},
                                      {std::string(kTokenHeader), kToken},
                                      {"Origin", "http://127.0.0.1:47101"}}) {
        ApiBench bench;
        Request request{http::verb::get, "/api/ports", 11};
        request.set(http::field::host, kHost);
        request.set(std::string(kTokenHeader), kToken);
        request.insert(name, value);
        if (name == "Origin") request.insert(name, value);
        const Reply reply = bench.TheApi().Handle(request);
        EXPECT_EQ(Status(reply), 400) << name << ": " << value;
        EXPECT_NE(ApiBench::Body(reply)["error"]["message"].get<std::string>().find(name), std::string::npos);
        EXPECT_TRUE(bench.TheApi().Check(request).has_value());
    }
}

// Whatever a route meets that nobody foresaw (here the system's list of
// ports fails) is answered 500 with a JSON error, and the next request is
// answered as usual.
TEST(ApiTest, AnUnforeseenFailureIsAnswered500) {
    ApiBench bench;
    bench.env.listingFails = true;
    const Reply reply = bench.Get("/api/ports");
    EXPECT_EQ(Status(reply), 500);
    EXPECT_EQ(ErrorKind(reply), "failed");
    EXPECT_EQ(reply.response["Content-Security-Policy"].substr(0, 18), "default-src 'self'");
    bench.env.listingFails = false;
    EXPECT_EQ(Status(bench.Get("/api/ports")), 200);
}

TEST(ApiTest, AJobGetsWhatTheRequestSaid) {
    ApiBench bench;
    const std::vector<std::uint8_t> backup = SampleBackup();
    EXPECT_EQ(Status(bench.Post(
                  "/api/jobs",
                  {{"kind", "verify"}, {"port", "/dev/ttyVTEST0"}, {"interface", "c2v2"}, {"backup", Base64(backup)}})),
              201);
    // The computer the user approved, as identify gave it: passed on as it came.
    const Json identity = {{"interface", "D-type"},   {"model_code", 2},         {"identity_byte_1", 29},
                           {"identity_byte_2", 9},    {"identity_byte_3", 2},    {"identity_byte_4", 17},
                           {"identity_word_1", 3337}, {"identity_word_2", 3337}, {"identity_word_3", 17},
                           {"identity_word_4", 3337}, {"identity_word_5", 2}};
    EXPECT_EQ(Status(bench.Post("/api/jobs", {{"kind", "restore"},
                                              {"port", "/dev/pts/7"},
                                              {"dry_run", true},
                                              {"backup", Base64({1, 2, 3, 4})},
                                              {"identity", identity}})),
              201);
    ASSERT_EQ(bench.runner.started.size(), 2u);
    const StartedJob& verify = *bench.runner.started[0];
    EXPECT_EQ(verify.kind, JobKind::Verify);
    EXPECT_EQ(verify.options.interface, "c2v2");
    EXPECT_EQ(verify.options.backup, backup);
    const StartedJob& restore = *bench.runner.started[1];
    EXPECT_TRUE(restore.options.dryRun);
    EXPECT_EQ(restore.options.backup, (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(restore.options.identity, identity);
    EXPECT_TRUE(verify.options.identity.is_null());
}

// One job per port: a second is refused and told which job holds the port,
// until the first has ended and let it go; other ports are not held up.
TEST(ApiTest, OneJobPerPort) {
    ApiBench bench;
    const Reply first = bench.Post("/api/jobs", {{"kind", "backup"}, {"port", "/dev/ttyVTEST0"}});
    ASSERT_EQ(Status(first), 201);
    EXPECT_EQ(first.response[http::field::location], "/api/jobs/1");

    const Reply second = bench.Post("/api/jobs", {{"kind", "identify"}, {"port", "/dev/ttyVTEST0"}});
    EXPECT_EQ(Status(second), 409);
    const Json error = ApiBench::Body(second)["error"];
    EXPECT_EQ(error["kind"], "port-busy");
    EXPECT_EQ(error["job"], "1");
    EXPECT_NE(error["message"].get<std::string>().find("job 1 (backup)"), std::string::npos);

    EXPECT_EQ(Status(bench.Post("/api/jobs", {{"kind", "identify"}, {"port", "/dev/pts/7"}})), 201);
    // The same adapter under its by-id link is the same port.
    const Reply again =
        bench.Post("/api/jobs",
                   {{"kind", "identify"}, {"port", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"}});
    EXPECT_EQ(Status(again), 409);
    EXPECT_EQ(ApiBench::Body(again)["error"]["job"], "1");

    // Its end is heard on the server's thread; until then the port is held.
    bench.runner.started[0]->Fail("no-dive-computer", "no dive computer answered");
    EXPECT_EQ(Status(bench.Post("/api/jobs", {{"kind", "identify"}, {"port", "/dev/ttyVTEST0"}})), 409);
    bench.RunPosted();
    EXPECT_TRUE(bench.runner.started[0]->ended) << "its thread has put the port back";
    EXPECT_EQ(Status(bench.Post("/api/jobs", {{"kind", "identify"}, {"port", "/dev/ttyVTEST0"}})), 201);
}

// A page that reloads lists the jobs and reads each one's events again.
TEST(ApiTest, AJobSurvivesAPageReload) {
    ApiBench bench;
    bench.Post("/api/jobs", {{"kind", "identify"}, {"port", "/dev/ttyVTEST0"}});
    StartedJob& job = *bench.runner.started[0];
    job.Send({{"event", "searching"}, {"interface", "d"}});
    job.Send({{"event", "attempt"}, {"interface", "d"}, {"attempt", 1}, {"of", 4}});
    bench.RunPosted();

    const Json jobs = ApiBench::Body(bench.Get("/api/jobs"))["jobs"];
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["id"], "1");
    EXPECT_EQ(jobs[0]["kind"], "identify");
    EXPECT_EQ(jobs[0]["port"], "/dev/ttyVTEST0");
    EXPECT_EQ(jobs[0]["state"], "running");
    EXPECT_EQ(jobs[0]["events"], 2);

    const Reply stream = bench.Get("/api/jobs/1/events?from=1");
    ASSERT_TRUE(stream.stream.has_value());
    EXPECT_EQ(stream.stream->job, "1");
    EXPECT_EQ(stream.stream->from, 1u);
    EXPECT_EQ(stream.response[http::field::content_type], "text/event-stream");
    // As a browser's EventSource asks when it comes back.
    EXPECT_EQ(bench.Get("/api/jobs/1/events", {{"Last-Event-ID", "0"}}).stream->from, 1u);
    EXPECT_EQ(bench.Get("/api/jobs/1/events").stream->from, 0u);
    EXPECT_EQ(Status(bench.Get("/api/jobs/1/events?from=x")), 400);
    EXPECT_EQ(Status(bench.Get("/api/jobs/9/events")), 404);

    EXPECT_EQ(bench.Get("/api/events").stream->job, "");
}

TEST(ApiTest, CancelReachesTheJob) {
    ApiBench bench;
    bench.Post("/api/jobs", {{"kind", "backup"}, {"port", "/dev/ttyVTEST0"}});
    const Reply reply = bench.Send(http::verb::post, "/api/jobs/1/cancel");
    EXPECT_EQ(Status(reply), 202);
    EXPECT_TRUE(bench.runner.started[0]->cancelled);
    EXPECT_EQ(Status(bench.Get("/api/jobs/1/cancel")), 405);
    EXPECT_EQ(Status(bench.Send(http::verb::post, "/api/jobs/2/cancel")), 404);

    bench.runner.started[0]->Fail("cancelled", "cancelled");
    bench.RunPosted();
    EXPECT_EQ(ApiBench::Body(bench.Get("/api/jobs/1"))["job"]["state"], "cancelled");
    EXPECT_EQ(Status(bench.Get("/api/jobs/1/file")), 404) << "a cancelled backup leaves no file";
}

// A finished backup's file is kept ten minutes after the job ended and no
// page watched it any more; then the job is forgotten.
TEST(ApiTest, AFinishedBackupStaysDownloadableTenMinutes) {
    ApiBench bench;
    bench.Post("/api/jobs", {{"kind", "backup"}, {"port", "/dev/ttyVTEST0"}});
    StartedJob& job = *bench.runner.started[0];
    const std::vector<std::uint8_t> file = SampleBackup();
    job.sink.file("d-type-12000000-0902-0000-0000-0000-0000-20261211T144000Z.vantrel", file);
    job.Done({{"port", "/dev/ttyVTEST0"}, {"bytes", 32767}});
    bench.RunPosted();

    const Reply download = bench.Get("/api/jobs/1/file");
    ASSERT_EQ(Status(download), 200);
    EXPECT_EQ(download.response[http::field::content_type], "application/octet-stream");
    EXPECT_EQ(download.response[http::field::content_disposition],
              "attachment; filename=\"d-type-12000000-0902-0000-0000-0000-0000-20261211T144000Z.vantrel\"");
    EXPECT_EQ(std::vector<std::uint8_t>(download.response.body().begin(), download.response.body().end()), file);
    const Json described = ApiBench::Body(bench.Get("/api/jobs/1"))["job"];
    EXPECT_EQ(described["state"], "done");
    EXPECT_EQ(described["result"]["bytes"], 32767);
    EXPECT_EQ(described["file"]["size"], file.size());
    EXPECT_EQ(described["file"]["downloads"], 1) << "a page that comes back does not save it again";

    bench.AdvanceMs(10 * 60 * 1000 - 1);
    EXPECT_EQ(Status(bench.Get("/api/jobs/1/file")), 200);
    bench.AdvanceMs(1);
    EXPECT_EQ(Status(bench.Get("/api/jobs/1/file")), 404);
    EXPECT_TRUE(ApiBench::Body(bench.Get("/api/jobs"))["jobs"].empty());
}

// A name with a folder or a quote in it does not make its way into the header.
TEST(ApiTest, TheDownloadsNameIsAPlainFileName) {
    struct NameCase {
        const char* given;
        const char* sent;
    };
    for (const NameCase& c :
         {NameCase{"d-type-1.vantrel", "d-type-1.vantrel"}, NameCase{"/tmp/x/d.vantrel", "d.vantrel"},
          NameCase{"C:\\x\\d.vantrel", "d.vantrel"}, NameCase{"a\"b;c.vantrel", "a_b_c.vantrel"},
          NameCase{"..", "backup.."}, NameCase{"", "backup"}}) {
        ApiBench bench;
        bench.Post("/api/jobs", {{"kind", "backup"}, {"port", "/dev/ttyVTEST0"}});
        bench.runner.started[0]->sink.file(c.given, {1, 2, 3});
        bench.runner.started[0]->Done();
        bench.RunPosted();
        EXPECT_EQ(bench.Get("/api/jobs/1/file").response[http::field::content_disposition],
                  std::string("attachment; filename=\"") + c.sent + "\"")
            << c.given;
    }
}

TEST(ApiTest, ShowChecksAnUploadedBackup) {
    ApiBench bench;
    const std::vector<std::uint8_t> good = SampleBackup();
    const Reply shown = bench.Send(http::verb::post, "/api/show", std::string(good.begin(), good.end()));
    ASSERT_EQ(Status(shown), 200);
    const Json fields = ApiBench::Body(shown);
    EXPECT_EQ(fields["interface"], "D-type");
    EXPECT_EQ(fields["model_code"], 2);
    EXPECT_EQ(fields["identity_byte_1"], 0x12);
    EXPECT_EQ(fields["identity_word_1"], 0x0902);
    EXPECT_EQ(fields["memory_size"], 32767);
    EXPECT_EQ(fields["time"], "2026-12-11T14:40:00Z");

    std::vector<std::uint8_t> damaged = good;
    damaged[100] ^= 1;
    const Reply refused = bench.Send(http::verb::post, "/api/show", std::string(damaged.begin(), damaged.end()));
    EXPECT_EQ(Status(refused), 422);
    EXPECT_EQ(ErrorKind(refused), "bad-backup");
    EXPECT_NE(ApiBench::Body(refused)["error"]["message"].get<std::string>().find("memory CRC"), std::string::npos);
    // Sound CRCs, but its identity block holds another computer's word 1.
    tool::Backup other = tool::DecodeBackup(good);
    other.memory[0x196] ^= 1;
    const std::vector<std::uint8_t> disagreeing = tool::EncodeBackup(other.header.identity, 0, other.memory);
    const Reply disagrees =
        bench.Send(http::verb::post, "/api/show", std::string(disagreeing.begin(), disagreeing.end()));
    EXPECT_EQ(Status(disagrees), 422);
    EXPECT_EQ(ErrorKind(disagrees), "bad-backup");
    EXPECT_NE(ApiBench::Body(disagrees)["error"]["message"].get<std::string>().find("the header's identity word 1"),
              std::string::npos);
    EXPECT_EQ(Status(bench.Get("/api/show")), 405);
}

// The runner behind the API runs no job on a computer named only in part: it
// fails before the port is opened, rather than running as a job that names
// no computer at all.
TEST(ToolJobRunner, AnIdentityNamedInPartRunsNoJob) {
    tool_test::ToolBench bench(sim::Computer::D9);
    const std::unique_ptr<JobRunner> runner = MakeToolJobRunner(bench.env);
    JobOptions options;
    options.identity = {{"interface", "D-type"}, {"model_code", 2}};
    JobSink sink;
    sink.event = [](const Json&) { ADD_FAILURE() << "the job ran"; };
    EXPECT_THROW(runner->Start(JobKind::Reset, tool_test::kPort, options, sink), std::invalid_argument);
    EXPECT_TRUE(bench.requests.empty());
    EXPECT_EQ(bench.computer.Resets(), 0);
}

}  // namespace
