// What the local server answers: the page's files and the JSON API. One request
// in, one reply out, without a socket, so the routes and every refusal are
// tested on their own; the server (Server.h) only moves bytes.
//
//   GET  /api/ports                  the ports, as `ports --json`, and those given with --port
//   GET  /api/jobs                   every job kept: running, and finished in the last ten minutes
//   POST /api/jobs                   a new job: {"kind", "port", ...}; 201, or 409 when its port is busy
//   GET  /api/jobs/ID                one job
//   GET  /api/jobs/ID/events         its events as server-sent events, from the first (or ?from=N)
//   GET  /api/events                 every job's events as server-sent events, each with its "job_id"
//                                    (the page's one stream: a browser opens only six connections)
//   POST /api/jobs/ID/cancel         asks it to stop
//   GET  /api/jobs/ID/file           a finished backup's file
//   POST /api/show                   a backup file's header and checks (the body is the file)
//
// Every API request carries the run's token (RequestChecks.h). A body that is
// not what its route takes (not JSON, a number out of range, nested deeper than
// kMostNesting, a member named twice, one the kind of job does not take, a
// value of the wrong type) is answered 400; anything unforeseen 500, always
// with {"error": {"kind", "message"}}.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tool/Environment.h"
#include "tool/serve/Http.h"
#include "tool/serve/JobHost.h"
#include "tool/serve/RequestChecks.h"

namespace tool::serve {

// The largest request body taken; a larger one is refused with 413.
inline constexpr std::size_t kMostBody = std::size_t{64} * 1024;

// The deepest nesting of arrays and objects that a JSON body may have (the
// API's own bodies nest two deep).
inline constexpr std::size_t kMostNesting = 8;

// A JSON body as the API takes it: none, and `problem` says why, for text that
// is not JSON, for a value this parser cannot hold (1e999, a lone surrogate),
// for nesting deeper than kMostNesting (refused before anything is built) and
// for an object that names a member twice.
std::optional<Json> ParseBody(std::string_view body, std::string& problem);

// A reply that goes on after its header: the job's events as they come.
struct EventStream {
    std::string job;  // empty: every job's
    std::size_t from = 0;
};

struct Reply {
    Response response;
    std::optional<EventStream> stream;  // set: `response` is the header, the events follow
};

// The security headers on any message (a response or a stream's header).
template <class Message>
void AddSecurityHeaders(Message& message) {
    for (const SecurityHeader& header : kSecurityHeaders) {
        message.set(beast::string_view(header.name.data(), header.name.size()),
                    beast::string_view(header.value.data(), header.value.size()));
    }
}

// {"error": {"kind": ..., "message": ...}} with the status, for the server's own refusals too.
Response ErrorResponse(http::status status, std::string_view kind, const std::string& message, unsigned version,
                       bool keepAlive);

// One server-sent event: "id: N\ndata: {...}\n\n".
std::string EventText(const Json& event, std::size_t index);

// JSON text that is always valid, also for names that are not UTF-8.
std::string Dump(const Json& value);

class Api {
public:
    // `givenPorts`: the paths given with --port, allowed besides the listed ports.
    Api(ServerIdentity server, std::vector<std::string> givenPorts, Environment& env, JobHost& jobs);

    // Never throws: a failure it did not foresee is answered 500.
    Reply Handle(const Request& request);

    // The checks of a request's header, made as soon as it is complete and
    // before its body is read: Host, Origin and, under /api/, the token
    // (RequestChecks.h), each of the three sent at most once (400). None when
    // the request may go on. Handle makes them again.
    std::optional<Refusal> Check(const http::request_header<>& header) const;
    // Whether the header carries this run's token.
    bool CarriesToken(const http::request_header<>& header) const;

    const ServerIdentity& Server() const { return server_; }
    JobTable& Table() { return jobs_.Table(); }

private:
    Response Route(const Request& request, std::optional<EventStream>& stream);
    Response Ports(const Request& request);
    Response StartJob(const Request& request);
    Response JobRoute(const Request& request, std::string_view rest, std::optional<EventStream>& stream);
    Response Show(const Request& request);
    Response ServePage(const Request& request, std::string_view path);
    // The port's path as the system lists it (a by-id link taken to its port),
    // or none when the API may not open it.
    std::optional<std::string> Allowed(const std::string& port);

    ServerIdentity server_;
    std::vector<std::string> givenPorts_;
    Environment& env_;
    JobHost& jobs_;
};

}  // namespace tool::serve
