// A fuzz target for the local server's requests: arbitrary bytes through
// Beast's request parser as the server reads them (the header checked as soon
// as it is complete, then the body), each request that parses answered by the
// Api, one after the other as on a connection that is kept. The jobs are a
// runner's that ends each at once, its end handed over as the server's thread
// would.
//
// Every request must be answered without an exception escaping, with a status
// of 200 to 499 (a 500 would be a failure nobody foresaw: here nothing may
// fail), every error as {"error": {"kind", "message"}}, every JSON answer
// valid JSON, and a request whose header passed the checks must not be
// refused by them once its body is in.
//
// The seeds (tests/fuzz/api-corpus) carry this target's Host (127.0.0.1:47101)
// and token (0123456789abcdef0123456789abcdef), so that the fuzzer gets past
// the checks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/VirtualWorld.h"
#include "tool/Environment.h"
// clang-format off
#include "tool/serve/Api.h"
#include "tool/serve/JobHost.h"
// clang-format on

namespace {

using namespace tool::serve;

[[noreturn]] void Fail(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "api fuzz: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

// The tool's environment with one listed port and nothing else: no file, no
// output, the virtual world's clock.
class Environment final : public tool::Environment {
public:
    Environment() {
        platform::SerialPortInfo usb;
        usb.path = "/dev/ttyVTEST0";
        usb.byIdPath = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
        ports_ = {usb};
    }
    platform::Platform& Os() override { return world_; }
    void Write(platform::Stream, std::string_view) override {}
    bool IsTerminal(platform::Stream) override { return false; }
    int TerminalWidth(platform::Stream) override { return 0; }
    bool Colour(platform::Stream) override { return false; }
    std::int64_t UtcSeconds() override { return 1'797'000'000; }
    std::int64_t Milliseconds() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(world_.Now()).count();
    }
    std::uint8_t* CancelFlag() override { return &flag_; }
    bool CancelRequested() override { return false; }
    std::vector<std::uint8_t> ReadFile(const std::string& path, std::size_t) override {
        throw platform::FileError(path, "no files here");
    }
    void CheckDestination(const std::string& path, bool) override { throw platform::FileError(path, "no files here"); }
    std::unique_ptr<platform::OutputFile> CreateOutputFile(const std::string& path, std::uint64_t, bool) override {
        throw platform::FileError(path, "no files here");
    }
    std::vector<platform::SerialPortInfo> ListSerialPorts() override { return ports_; }
    void Advance(platform::DWORD ms) { world_.Sleep(ms); }

private:
    sim::VirtualWorld world_;
    std::vector<platform::SerialPortInfo> ports_;
    std::uint8_t flag_ = 0;
};

// Each job gets a progress event, a backup its file, and its end, all at once.
class Runner final : public JobRunner {
public:
    std::unique_ptr<RunningJob> Start(JobKind kind, const std::string& port, const JobOptions&, JobSink sink) override {
        const std::string job(JobKindName(kind));
        sink.event({{"event", "progress"}, {"port", port}, {"job", job}, {"done", 1}, {"total", 2}});
        if (kind == JobKind::Backup) sink.file("d-type.vantrel", {1, 2, 3});
        sink.event({{"event", "done"}, {"port", port}, {"job", job}, {"result", Json::object()}});
        return std::make_unique<Ended>();
    }

private:
    struct Ended final : RunningJob {
        void Cancel() override {}
    };
};

struct Bench {
    Environment env;
    Runner runner;
    std::deque<std::function<void()>> posted;
    JobHost jobs{runner, [this](std::function<void()> work) { posted.push_back(std::move(work)); },
                 [this] { return env.Milliseconds(); }};
    Api api{ServerIdentity{47101, "0123456789abcdef0123456789abcdef"}, {"/dev/pts/7"}, env, jobs};

    void RunPosted() {
        while (!posted.empty()) {
            auto work = std::move(posted.front());
            posted.pop_front();
            work();
        }
    }
};

void CheckAnswer(const Response& response, const std::string& target) {
    const unsigned status = response.result_int();
    if (status < 200 || status >= 500)
        Fail("an answer that is no success or refusal", std::to_string(status) + " " + target);
    const bool json = response[http::field::content_type] == "application/json";
    if (status >= 400 && !json) Fail("a refusal that is not JSON", target);
    if (!json) return;
    const Json body = Json::parse(response.body(), nullptr, false);
    if (body.is_discarded()) Fail("an answer that is not JSON", target);
    if (status >= 400) {
        const Json* error = body.contains("error") ? &body["error"] : nullptr;
        if (error == nullptr || !error->is_object() || !(*error)["kind"].is_string() ||
            !(*error)["message"].is_string()) {
            Fail("a refusal without its error's kind and message", target);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bench = std::make_unique<Bench>();
    beast::string_view rest(reinterpret_cast<const char*>(data), size);
    // One request after another, as a kept connection brings them.
    for (int requests = 0; !rest.empty() && requests < 16; ++requests) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(kMostBody);
        parser.eager(true);
        beast::error_code ec;
        bool checked = false;
        while (!rest.empty() && !parser.is_done()) {
            const std::size_t used = parser.put(net::buffer(rest.data(), rest.size()), ec);
            rest.remove_prefix(used);
            if (ec == http::error::need_more) return 0;  // the rest would come later
            if (ec) return 0;                            // the server answers 400, 413 or 431 and closes
            if (parser.is_header_done() && !checked) {
                checked = true;
                if (const auto refused = bench->api.Check(parser.get())) {
                    const Response answer = ErrorResponse(static_cast<http::status>(refused->status), refused->kind,
                                                          refused->message, 11, false);
                    CheckAnswer(answer, std::string(parser.get().target()));
                    return 0;  // answered and closed, the body never read
                }
            }
            if (used == 0 && !parser.is_done()) return 0;
        }
        if (!parser.is_done()) return 0;
        const Request& request = parser.get();
        const Reply reply = [&] {
            try {
                return bench->api.Handle(request);
            } catch (...) {
                Fail("an exception out of Api::Handle", std::string(request.target()));
            }
        }();
        CheckAnswer(reply.response, std::string(request.target()));
        if (reply.response.result_int() >= 400) {
            const std::string kind = Json::parse(reply.response.body())["error"]["kind"];
            for (const char* header : {"wrong-host", "wrong-origin", "no-token", "wrong-token"}) {
                if (kind == header) Fail("a header that passed the checks is refused with its body", kind);
            }
        }
        bench->RunPosted();
        bench->env.Advance(1000);
        if (!request.keep_alive()) return 0;
    }
    return 0;
}
