// The local server's API without a socket: requests made here, answered by the
// Api on this thread, jobs that the test drives by hand (a runner that records
// what it was asked and lets the test send each job's events), and the server's
// thread played by a queue that the test runs when it likes. The clock is the
// virtual world's.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The device layer's headers before the server's: on Windows, Asio brings in
// <windows.h>, whose macros would take the names of the device's constants.
#include "support/IdentityBlock.h"
#include "tool/BackupFile.h"
#include "unit/tool/ToolTestSupport.h"
// clang-format off
#include "tool/serve/Api.h"
#include "tool/serve/JobHost.h"
// clang-format on

namespace serve_test {

using namespace tool::serve;

// A job as the runner was asked for it; the test sends its events.
struct StartedJob {  // NOLINT(bugprone-exception-escape): as JobOptions
    JobKind kind = JobKind::Identify;
    std::string port;
    JobOptions options;
    JobSink sink;
    bool cancelled = false;
    bool ended = false;  // its RunningJob is gone (its thread would have put the port back)

    void Send(Json event) {
        event["port"] = port;
        event["job"] = JobKindName(kind);
        sink.event(event);
    }
    void Done(Json result = Json::object()) { Send({{"event", "done"}, {"result", result}}); }
    void Fail(const std::string& kind, const std::string& message) {
        Send({{"event", "failed"}, {"error", {{"kind", kind}, {"port", port}, {"message", message}}}});
    }
};

class FakeRunner final : public JobRunner {
public:
    std::unique_ptr<RunningJob> Start(JobKind kind, const std::string& port, const JobOptions& options,
                                      JobSink sink) override {
        auto job = std::make_shared<StartedJob>();
        job->kind = kind;
        job->port = port;
        job->options = options;
        job->sink = std::move(sink);
        started.push_back(job);
        return std::make_unique<Running>(job);
    }
    std::vector<std::shared_ptr<StartedJob>> started;

private:
    struct Running final : RunningJob {
        explicit Running(std::shared_ptr<StartedJob> job) : job(std::move(job)) {}
        ~Running() override { job->ended = true; }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
        void Cancel() override { job->cancelled = true; }
        std::shared_ptr<StartedJob> job;
    };
};

inline constexpr std::uint16_t kServerPort = 47101;
inline const std::string kToken = "0123456789abcdef0123456789abcdef";
inline const std::string kHost = "127.0.0.1:47101";

struct Header {
    std::string name;
    std::string value;
};

// The Api with a port list, ports given on the command line and the fake runner.
class ApiBench {
public:
    ApiBench()
        : jobs_(
              runner, [this](std::function<void()> work) { queue_.push_back(std::move(work)); },
              [this] { return env.Milliseconds(); }),
          api_(ServerIdentity{kServerPort, kToken}, {"/dev/pts/7"}, env, jobs_) {
        platform::SerialPortInfo usb;
        usb.path = "/dev/ttyVTEST0";
        usb.name = "ttyVTEST0";
        usb.byIdPath = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
        env.ports = {usb};
    }

    // A request as the page sends it (Host, token), with `headers` replacing or
    // adding to those; a header with an empty value is left out.
    Reply Send(http::verb method, const std::string& target, const std::string& body = "",
               const std::vector<Header>& headers = {}) {
        Request request{method, target, 11};
        request.set(http::field::host, kHost);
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
        return api_.Handle(request);
    }
    Reply Get(const std::string& target, const std::vector<Header>& headers = {}) {
        return Send(http::verb::get, target, "", headers);
    }
    Reply Post(const std::string& target, const Json& body) { return Send(http::verb::post, target, body.dump()); }

    // What the server's thread would have run by now.
    void RunPosted() {
        while (!queue_.empty()) {
            auto work = std::move(queue_.front());
            queue_.pop_front();
            work();
        }
    }
    void AdvanceMs(platform::DWORD ms) { world.Sleep(ms); }

    static Json Body(const Reply& reply) { return Json::parse(reply.response.body()); }
    Api& TheApi() { return api_; }

    sim::VirtualWorld world;
    tool_test::FakeEnvironment env{world};
    FakeRunner runner;

private:
    std::deque<std::function<void()>> queue_;
    JobHost jobs_;
    Api api_;
};

// A sound backup of a D-type computer whose memory is `fill` everywhere but
// the identity words in its identity block.
inline std::vector<std::uint8_t> SampleBackup(std::uint8_t fill = 0x5A) {
    tool::Identity identity;
    identity.type = tool::InterfaceKind::D;
    identity.modelCode = tool::ModelCodeOf(identity.type);
    identity.record.IdentityByte1 = 0x12;
    identity.record.IdentityWord1 = identity.record.IdentityWord4 = 0x0902;
    std::vector<std::uint8_t> memory(tool::MemorySizeOf(identity.type), fill);
    test_support::PutIdentityWords(identity.record, memory);
    return tool::EncodeBackup(identity, 1'797'000'000, memory);
}

// The identity of SampleBackup's computer, as identify gives it.
inline Json SampleIdentity() {
    return {{"interface", "D-type"}, {"model_code", 2},           {"identity_byte_1", 0x12},   {"identity_byte_2", 0},
            {"identity_byte_3", 0},  {"identity_byte_4", 0},      {"identity_word_1", 0x0902}, {"identity_word_2", 0},
            {"identity_word_3", 0},  {"identity_word_4", 0x0902}, {"identity_word_5", 0}};
}

// A body that POST /api/jobs refuses with 400, and part of what it says.
struct BadBody {
    std::string what;
    std::string body;
    std::string said;
    friend void PrintTo(const BadBody& c, std::ostream* os) { *os << c.what; }
};

// Every kind of body that is not what the route takes: text that is no JSON,
// JSON that the parser cannot hold, nesting, wrong types, members the kind
// does not take, and the confirmation and identity that a reset and a restore
// that writes must carry.
inline std::vector<BadBody> BadBodies() {
    const std::string port = "\"port\":\"/dev/ttyVTEST0\"";
    const std::string identity = SampleIdentity().dump();
    const auto with = [&](const std::string& kind, const std::string& more) {
        return "{\"kind\":\"" + kind + "\"," + port + (more.empty() ? "" : "," + more) + "}";
    };
    const auto identityWith = [&](const char* key, const Json& value) {
        Json changed = SampleIdentity();
        changed[key] = value;
        return with("reset", "\"confirm\":\"reset\",\"identity\":" + changed.dump());
    };
    const std::string deep = std::string(30000, '[') + std::string(30000, ']');  // under the 64 KiB a body may have
    std::vector<BadBody> bodies = {
        {"not JSON", "{\"kind\": identify}", "not JSON"},
        {"empty", "", "not JSON"},
        {"not UTF-8", "{\"kind\":\"identify\",\"port\":\"\xff\"}", "not JSON"},
        {"a number out of range", "{\"kind\":\"identify\",\"port\":\"x\",\"n\":1e999}", "not JSON"},
        {"a negative number out of range", with("identify", "\"interface\":-1e999"), "not JSON"},
        {"a number out of range alone", "1e999", "not JSON"},
        {"a lone high surrogate", "{\"kind\":\"identify\",\"port\":\"\\ud800\"}", "not JSON"},
        {"a lone low surrogate", with("identify", "\"interface\":\"\\udc00\""), "not JSON"},
        {"arrays nested 30000 deep", deep, "deeper than 8"},
        {"a member nested 30000 deep", with("identify", "\"interface\":" + deep), "deeper than 8"},
        {"objects nested 9 deep", with("identify", "\"n\":{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":{\"a\":{}}}}}}}}"),
         "deeper than 8"},
        {"a member named twice", "{\"kind\":\"identify\",\"kind\":\"reset\"," + port + "}", "\"kind\" twice"},
        {"an array", "[1,2]", "object"},
        {"a string", "\"identify\"", "object"},
        {"null", "null", "object"},
        {"no kind", "{" + port + "}", "\"kind\""},
        {"a kind that is no text", "{\"kind\":1," + port + "}", "\"kind\""},
        {"an unknown kind", "{\"kind\":\"erase\"," + port + "}", "\"kind\""},
        {"no port", "{\"kind\":\"identify\"}", "\"port\""},
        {"a port that is no text", "{\"kind\":\"identify\",\"port\":7}", "\"port\""},
        {"an unknown interface", with("identify", "\"interface\":\"x\""), "\"interface\""},
        {"an interface that is no text", with("identify", "\"interface\":7"), "\"interface\""},
        {"an unknown member", with("identify", "\"n\":1"), "takes no \"n\""},
        {"a backup for identify", with("identify", "\"backup\":\"AAAA\""), "takes no \"backup\""},
        {"a confirmation for a backup", with("backup", "\"confirm\":\"backup\""), "takes no \"confirm\""},
        {"a dry run for verify", with("verify", "\"backup\":\"AAAA\",\"dry_run\":true"), "takes no \"dry_run\""},
        {"an identity for identify", with("identify", "\"identity\":" + identity), "takes no \"identity\""},
        {"verify without a backup", with("verify", ""), "\"backup\""},
        {"a backup that is no text", with("verify", "\"backup\":5"), "\"backup\""},
        {"a backup that is no base64", with("verify", "\"backup\":\"VkFO*FJFTA==\""), "\"backup\""},
        {"a dry run that is no boolean", with("restore", "\"backup\":\"AAAA\",\"dry_run\":\"yes\""), "\"dry_run\""},
        {"a reset without its confirmation", with("reset", "\"identity\":" + identity), "\"confirm\""},
        {"a confirmation that is no text", with("reset", "\"confirm\":true,\"identity\":" + identity), "\"confirm\""},
        {"a restore confirmed as something else", with("restore", "\"backup\":\"AAAA\",\"confirm\":\"reset\""),
         "\"confirm\""},
        {"a reset without the identity", with("reset", "\"confirm\":\"reset\""), "\"identity\""},
        {"a restore that writes without the identity", with("restore", "\"backup\":\"AAAA\",\"confirm\":\"restore\""),
         "\"identity\""},
        {"an identity that is no object", with("reset", "\"confirm\":\"reset\",\"identity\":\"D9\""), "\"identity\""},
        {"a dry run with an identity that is no object",
         with("restore", "\"backup\":\"AAAA\",\"dry_run\":true,\"identity\":[]"), "\"identity\""},
        {"an identity byte out of range", identityWith("identity_byte_1", 256), "\"identity\""},
        {"an identity word below 0", identityWith("identity_word_5", -1), "\"identity\""},
        {"an identity field that is no integer", identityWith("identity_word_1", 2306.5), "\"identity\""},
        {"an identity field as text", identityWith("identity_byte_2", "0"), "\"identity\""},
        {"an identity with another model code", identityWith("model_code", 4), "\"identity\""},
        {"an identity with a member more", identityWith("serial", 1), "\"identity\""},
    };
    Json missing = SampleIdentity();
    missing.erase("identity_word_3");
    bodies.push_back({"an identity with a field missing",
                      with("reset", "\"confirm\":\"reset\",\"identity\":" + missing.dump()), "\"identity\""});
    return bodies;
}

inline std::string Base64(const std::vector<std::uint8_t>& bytes) {
    constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t triple = static_cast<std::uint32_t>(bytes[i]) << 16;
        if (n > 1) triple |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
        if (n > 2) triple |= bytes[i + 2];
        for (std::size_t k = 0; k < 4; ++k) text += k <= n ? kDigits[(triple >> (18 - 6 * k)) & 0x3F] : '=';
    }
    return text;
}

}  // namespace serve_test
