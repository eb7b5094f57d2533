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
