// The local server over real HTTP on the loopback address: the refusals as a
// client meets them, uploads too large to take, the event stream, and clients
// that try to hold the server (many idle connections, a header that never
// ends). The jobs are the fake runner's; the server runs on a thread of its own.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ServeTestSupport.h"
#include "tool/serve/Server.h"

namespace {

using namespace serve_test;

class HttpBench {
public:
    // Runs `what` on the server's thread and waits for it.
    template <class F>
    auto OnServerThread(F what) {
        std::packaged_task<decltype(what())()> task(std::move(what));
        auto result = task.get_future();
        net::post(io_, [&task] { task(); });
        return result.get();
    }

    explicit HttpBench(const ServerSettings& settings = {})
        : server_(io_, settings),
          jobs_(
              runner, [this](std::function<void()> work) { net::post(io_, std::move(work)); },
              [this] { return env.Milliseconds(); }),
          api_(ServerIdentity{server_.Port(), kToken}, {"/dev/pts/7", "/dev/pts/8"}, env, jobs_),
          host_("127.0.0.1:" + std::to_string(server_.Port())) {
        server_.Start(api_);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~HttpBench() {
        OnServerThread([this] {
            jobs_.CancelAll();
            server_.Stop();
        });
        work_.reset();
        io_.stop();
        thread_.join();
    }
    HttpBench(const HttpBench&) = delete;
    HttpBench& operator=(const HttpBench&) = delete;

    std::uint16_t Port() const { return server_.Port(); }
    std::size_t Connections() {
        return OnServerThread([this] { return server_.Connections(); });
    }
    const std::string& Host() const { return host_; }
    std::string Origin() const { return "http://" + host_; }
    // On the server's thread only.
    Server& TheServer() { return server_; }

    net::ip::tcp::socket Connect() {
        net::ip::tcp::socket socket(clientIo_);
        socket.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), Port()));
        return socket;
    }

    // A request as the page makes it; `headers` as in ApiBench::Send.
    Request Make(http::verb method, const std::string& target, const std::string& body = "",
                 const std::vector<Header>& headers = {}) const {
        Request request{method, target, 11};
        request.set(http::field::host, host_);
        request.set(std::string(kTokenHeader), kToken);
        for (const Header& header : headers) {
            if (header.value.empty()) {
                request.erase(header.name);
            } else {
                request.set(header.name, header.value);
            }
        }
        request.body() = body;
        request.prepare_payload();
        return request;
    }

    Response Exchange(const Request& request) {
        net::ip::tcp::socket socket = Connect();
        return Exchange(socket, request);
    }
    static Response Exchange(net::ip::tcp::socket& socket, const Request& request) {
        http::write(socket, request);
        beast::flat_buffer buffer;
        Response response;
        http::read(socket, buffer, response);
        return response;
    }

    FakeRunner runner;
    sim::VirtualWorld world;
    tool_test::FakeEnvironment env{world};

private:
    net::io_context io_;
    net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(io_);
    Server server_;
    JobHost jobs_;
    Api api_;
    std::string host_;
    std::thread thread_;
    net::io_context clientIo_;
};

// Everything the socket will still give, until the server closes it.
std::string ReadToEnd(net::ip::tcp::socket& socket) {
    std::string all;
    char chunk[4096];
    for (;;) {
        beast::error_code ec;
        const std::size_t n = socket.read_some(net::buffer(chunk), ec);
        all.append(chunk, n);
        if (ec) return all;
    }
}

// Reads until `text` has come (or the server closed the connection).
std::string ReadUntil(net::ip::tcp::socket& socket, std::string& seen, const std::string& text) {
    char chunk[4096];
    while (seen.find(text) == std::string::npos) {
        beast::error_code ec;
        const std::size_t n = socket.read_some(net::buffer(chunk), ec);
        seen.append(chunk, n);
        if (ec) break;
    }
    return seen;
}

int Status(const Response& response) { return static_cast<int>(response.result_int()); }

struct RefusedCase {
    const char* what;
    std::vector<Header> headers;
    int status;
    friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.what; }
};

class HttpRefusalTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(HttpRefusalTest, IsRefusedOverHttp) {
    HttpBench bench;
    const Json body = {{"kind", "identify"}, {"port", "/dev/pts/7"}};
    const Response response =
        bench.Exchange(bench.Make(http::verb::post, "/api/jobs", body.dump(), GetParam().headers));
    EXPECT_EQ(Status(response), GetParam().status) << GetParam().what;
    EXPECT_EQ(response[http::field::access_control_allow_origin], "");
    EXPECT_TRUE(bench.OnServerThread([&] { return bench.runner.started.empty(); })) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HttpRefusalTest,
    ::testing::Values(RefusedCase{"no token", {{std::string(kTokenHeader), ""}}, 401},
                      RefusedCase{
                          "a wrong token", {{std::string(kTokenHeader), "00000000000000000000000000000000"}}, 401},
                      RefusedCase{"a foreign Host", {{"Host", "rebound.example:47101"}}, 421},
                      RefusedCase{"another loopback port's page", {{"Origin", "http://127.0.0.1:1"}}, 403}));

// The bodies that the API refuses, over one connection: each answered 400
// with a JSON error, the connection kept, the server still there for the next.
TEST(HttpTest, EveryBadBodyIsAnswered400AndTheServerGoesOn) {
    HttpBench bench;
    net::ip::tcp::socket socket = bench.Connect();
    for (const BadBody& bad : BadBodies()) {
        const Response response = HttpBench::Exchange(socket, bench.Make(http::verb::post, "/api/jobs", bad.body));
        EXPECT_EQ(Status(response), 400) << bad.what;
        EXPECT_EQ(Json::parse(response.body())["error"]["kind"], "bad-request") << bad.what;
    }
    const Json good = {{"kind", "identify"}, {"port", "/dev/pts/7"}};
    EXPECT_EQ(Status(HttpBench::Exchange(socket, bench.Make(http::verb::post, "/api/jobs", good.dump()))), 201);
}

TEST(HttpTest, APortNotInTheListIsRefused) {
    HttpBench bench;
    const Json body = {{"kind", "identify"}, {"port", "/dev/ttyVTEST9"}};
    const Response response = bench.Exchange(bench.Make(http::verb::post, "/api/jobs", body.dump()));
    EXPECT_EQ(Status(response), 403);
    EXPECT_NE(response.body().find("no-such-port"), std::string::npos);
}

// An upload larger than 64 KiB is refused as soon as its header says so, and
// one that does not say (chunked) as soon as it grows past it.
TEST(HttpTest, AnUploadOver64KiBIsRefused) {
    HttpBench bench;
    const std::string big(kMostBody + 1, 'x');
    EXPECT_EQ(Status(bench.Exchange(bench.Make(http::verb::post, "/api/show", big))), 413);
    EXPECT_EQ(Status(bench.Exchange(bench.Make(http::verb::post, "/api/show", std::string(kMostBody, 'x')))), 422)
        << "64 KiB itself is taken (and is no backup)";

    net::ip::tcp::socket socket = bench.Connect();
    const std::string header = "POST /api/show HTTP/1.1\r\nHost: " + bench.Host() + "\r\n" + std::string(kTokenHeader) +
                               ": " + kToken + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    net::write(socket, net::buffer(header));
    const std::string chunk = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
    beast::error_code ec;
    for (int i = 0; i < 5 && !ec; ++i) net::write(socket, net::buffer(chunk), ec);
    const std::string answer = ReadToEnd(socket);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 413") << answer;
}

TEST(HttpTest, AJobsEventsComeAsTheyHappenAndTheStreamEndsWithTheJob) {
    HttpBench bench;
    const Json body = {{"kind", "identify"}, {"port", "/dev/pts/7"}};
    ASSERT_EQ(Status(bench.Exchange(bench.Make(http::verb::post, "/api/jobs", body.dump()))), 201);
    bench.OnServerThread([&] { bench.runner.started[0]->Send({{"event", "searching"}, {"interface", "d"}}); });

    net::ip::tcp::socket socket = bench.Connect();
    http::write(socket, bench.Make(http::verb::get, "/api/jobs/1/events"));
    std::string seen;
    ReadUntil(socket, seen, "\"searching\"");
    EXPECT_NE(seen.find("Content-Type: text/event-stream"), std::string::npos) << seen;
    EXPECT_NE(seen.find("Content-Security-Policy: default-src 'self'"), std::string::npos);
    EXPECT_NE(
        seen.find(
            "id: 0\ndata: {\"event\":\"searching\",\"interface\":\"d\",\"port\":\"/dev/pts/7\",\"job\":\"identify\"}"),
        std::string::npos)
        << seen;

    // Later events arrive while the connection stays open.
    bench.OnServerThread([&] {
        bench.runner.started[0]->Send({{"event", "attempt"}, {"interface", "d"}, {"attempt", 1}, {"of", 4}});
    });
    ReadUntil(socket, seen, "\"attempt\"");
    bench.OnServerThread([&] { bench.runner.started[0]->Done({{"interface", "D-type"}}); });
    seen += ReadToEnd(socket);
    EXPECT_NE(seen.find("id: 2\ndata: {\"event\":\"done\""), std::string::npos) << seen;
    EXPECT_NE(seen.find("\r\n0\r\n\r\n"), std::string::npos) << "the chunked body ends";

    // A page that comes back after the end reads it all again.
    net::ip::tcp::socket again = bench.Connect();
    http::write(again, bench.Make(http::verb::get, "/api/jobs/1/events?from=2"));
    const std::string replay = ReadToEnd(again);
    EXPECT_EQ(replay.find("id: 1\n"), std::string::npos);
    EXPECT_NE(replay.find("id: 2\ndata: {\"event\":\"done\""), std::string::npos) << replay;
}

TEST(HttpTest, ThePagesStreamTagsEachEventWithItsJob) {
    HttpBench bench;
    for (const char* port : {"/dev/pts/7", "/dev/pts/8"}) {
        const Json body = {{"kind", "identify"}, {"port", port}};
        ASSERT_EQ(Status(bench.Exchange(bench.Make(http::verb::post, "/api/jobs", body.dump()))), 201);
    }
    net::ip::tcp::socket socket = bench.Connect();
    http::write(socket, bench.Make(http::verb::get, "/api/events"));
    bench.OnServerThread([&] {
        bench.runner.started[1]->Send({{"event", "searching"}, {"interface", "d"}});
        bench.runner.started[0]->Done();
    });
    // Heard live or read again from the start, whichever came first.
    std::string seen;
    ReadUntil(socket, seen, "\"job_id\":\"1\"");
    ReadUntil(socket, seen, "\"job_id\":\"2\"");
    EXPECT_NE(seen.find("\"event\":\"searching\",\"interface\":\"d\",\"port\":\"/dev/pts/"
                        "8\",\"job\":\"identify\",\"job_id\":\"2\""),
              std::string::npos)
        << seen;
    EXPECT_NE(seen.find("\"event\":\"done\""), std::string::npos) << seen;
}

// 200 connections that send nothing (or half a header and stop) do not keep
// the page out: the one that waited longest makes room for each new one.
TEST(HttpTest, TwoHundredIdleConnectionsDoNotKeepAGoodRequestOut) {
    ServerSettings settings;  // bounds below 200, so that room is made
    settings.mostConnections = 64;
    settings.mostUntrusted = 32;
    HttpBench bench(settings);
    std::vector<net::ip::tcp::socket> idle;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(bench.Connect());
        if (i % 2 == 1) net::write(idle.back(), net::buffer(std::string("GET / HTTP/1.1\r\nHost: 127")));
    }
    const Response response = bench.Exchange(bench.Make(http::verb::get, "/api/ports"));
    EXPECT_EQ(Status(response), 200);
    EXPECT_NE(response.body().find("/dev/pts/7"), std::string::npos);
    EXPECT_LE(bench.Connections(), settings.mostConnections);
}

// A header that never ends, or a body that never comes, is given up after the
// time-out: the connection is closed without an answer.
TEST(HttpTest, AClientTooSlowForTheTimeOutIsClosed) {
    ServerSettings settings;
    settings.requestTimeout = std::chrono::milliseconds(100);
    HttpBench bench(settings);
    net::ip::tcp::socket header = bench.Connect();
    net::write(header, net::buffer(std::string("GET /api/ports HTTP/1.1\r\nHost: ")));
    EXPECT_EQ(ReadToEnd(header), "");

    net::ip::tcp::socket body = bench.Connect();
    net::write(body, net::buffer("POST /api/show HTTP/1.1\r\nHost: " + bench.Host() + "\r\n" +
                                 std::string(kTokenHeader) + ": " + kToken + "\r\nContent-Length: 10\r\n\r\nabc"));
    EXPECT_EQ(ReadToEnd(body), "");
}

// The time-out is for the whole header, not between two of its bytes: a
// header that trickles in a byte at a time is given up all the same.
TEST(HttpTest, AHeaderThatTricklesIsGivenUpAtItsTimeOut) {
    ServerSettings settings;
    settings.requestTimeout = std::chrono::milliseconds(300);
    HttpBench bench(settings);
    net::ip::tcp::socket socket = bench.Connect();
    const std::string header = "GET /api/ports HTTP/1.1\r\nHost: " + bench.Host() + "\r\n" + std::string(kTokenHeader) +
                               ": " + kToken + "\r\n\r\n";
    beast::error_code ec;
    for (std::size_t i = 0; i < header.size() && !ec; ++i) {
        net::write(socket, net::buffer(&header[i], 1), ec);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // 2 s for the whole header
    }
    // Closed without an answer (one read: an answer would leave it open).
    char first[64];
    socket.read_some(net::buffer(first), ec);
    EXPECT_EQ(ec, net::error::eof) << "answered after " << header.size() * 20 << " ms of trickle";
}

struct HeaderRefusalCase {
    const char* what;
    std::string header;  // the lines after the request line (the page's Host and token unless said)
    int status;
};

// Refused when its header is complete: answered and closed at once, while its
// body has not come (and never will).
TEST(HttpTest, ARequestRefusedByItsHeaderIsAnsweredBeforeItsBody) {
    ServerSettings settings;
    settings.requestTimeout = std::chrono::milliseconds(2000);
    HttpBench bench(settings);
    const std::string host = "Host: " + bench.Host() + "\r\n";
    const std::string token = std::string(kTokenHeader) + ": " + kToken + "\r\n";
    const std::vector<HeaderRefusalCase> cases = {
        {"a foreign Host, no token", "Host: rebound.example:" + std::to_string(bench.Port()) + "\r\n", 421},
        {"no token", host, 401},
        {"a wrong token", host + std::string(kTokenHeader) + ": " + std::string(32, '0') + "\r\n", 401},
        {"a foreign Origin", host + token + "Origin: http://127.0.0.1:1\r\n", 403},
        {"two Hosts, the first this server", host + "Host: rebound.example\r\n" + token, 400},
        {"two Hosts alike", host + host + token, 400},
        {"two tokens", host + token + token, 400},
        {"two Origins", host + token + "Origin: " + bench.Origin() + "\r\nOrigin: " + bench.Origin() + "\r\n", 400},
    };
    for (const HeaderRefusalCase& c : cases) {
        net::ip::tcp::socket socket = bench.Connect();
        net::write(socket, net::buffer("POST /api/jobs HTTP/1.1\r\n" + c.header +
                                       "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{"));
        const std::string answer = ReadToEnd(socket);
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.what << ": " << answer;
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.what;
        EXPECT_NE(answer.find("{\"error\":{\"kind\":"), std::string::npos) << c.what;
    }
    EXPECT_TRUE(bench.OnServerThread([&] { return bench.runner.started.empty(); }));
    EXPECT_EQ(bench.Connections(), 0u) << "every refused connection was closed";
}

// Untrusted connections (here: half a header each, no token yet) make room
// for each other, never by closing a connection that has shown the token:
// neither one between two requests nor one whose body is on its way.
TEST(HttpTest, UntrustedConnectionsNeverPushOutTrustedOnes) {
    ServerSettings settings;
    settings.mostConnections = 8;
    settings.mostUntrusted = 4;
    HttpBench bench(settings);
    net::ip::tcp::socket between = bench.Connect();
    ASSERT_EQ(Status(HttpBench::Exchange(between, bench.Make(http::verb::get, "/api/ports"))), 200);
    net::ip::tcp::socket uploading = bench.Connect();
    const std::vector<std::uint8_t> backup = SampleBackup();
    net::write(uploading,
               net::buffer("POST /api/show HTTP/1.1\r\nHost: " + bench.Host() + "\r\n" + std::string(kTokenHeader) +
                           ": " + kToken + "\r\nContent-Length: " + std::to_string(backup.size()) + "\r\n\r\n"));
    while (bench.OnServerThread([&] { return bench.TheServer().Trusted(); }) < 2) std::this_thread::yield();

    std::vector<net::ip::tcp::socket> untrusted;
    for (int i = 0; i < 40; ++i) {
        untrusted.push_back(bench.Connect());
        net::write(untrusted.back(), net::buffer(std::string("POST /api/jobs HTTP/1.1\r\nHost: 127")));
    }
    // A good request on a new connection is answered meanwhile...
    EXPECT_EQ(Status(bench.Exchange(bench.Make(http::verb::get, "/api/jobs"))), 200);
    // ...and so are those on the trusted ones.
    EXPECT_EQ(Status(HttpBench::Exchange(between, bench.Make(http::verb::get, "/api/jobs"))), 200);
    net::write(uploading, net::buffer(backup));
    beast::flat_buffer buffer;
    Response shown;
    http::read(uploading, buffer, shown);
    EXPECT_EQ(Status(shown), 200);
    // The untrusted ones went, oldest first, down to their bound.
    EXPECT_EQ(ReadToEnd(untrusted.front()), "");
    EXPECT_LE(bench.Connections(), settings.mostConnections);
    EXPECT_LE(bench.OnServerThread([&] { return bench.TheServer().Connections() - bench.TheServer().Trusted(); }),
              settings.mostUntrusted);
}

// A connection answers one request after another.
TEST(HttpTest, AConnectionIsKeptForTheNextRequest) {
    HttpBench bench;
    net::ip::tcp::socket socket = bench.Connect();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Status(HttpBench::Exchange(socket, bench.Make(http::verb::get, "/api/jobs"))), 200);
    EXPECT_EQ(Status(HttpBench::Exchange(socket, bench.Make(http::verb::get, "/"))), 200);
}

}  // namespace
