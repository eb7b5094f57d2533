/*
 * Answers the HTTP requests of the local server. Handle runs Check on the headers, then Route
 * picks the answer by path and method, and whatever is thrown on the way becomes an error reply in
 * JSON. Jobs live in the table of the shared JobHost: StartJob adds one after a chain of checks,
 * and JobRoute reads, cancels, downloads or follows it. For event streams the reply carries just
 * the header, and the EventStream set beside it tells the caller which job to follow and from
 * which event.
 */
#include "tool/serve/Api.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "tool/serve/Page.h"
#include "tool/serve/Views.h"

namespace tool::serve {

namespace {

// No copy is made: the view lasts as long as the message it points into, and no longer.
std::string_view View(beast::string_view text) { return {text.data(), text.size()}; }

// Nothing is returned for a header that is absent, which differs from one present with an empty
// value. The search ignores case, and of several it takes the first; Check refuses repeats of the
// headers it relies on.
std::optional<std::string_view> Header(const http::request_header<>& header, std::string_view name) {
    const auto found = header.find(beast::string_view(name.data(), name.size()));
    if (found == header.end()) return std::nullopt;
    return View(found->value());
}

std::string_view PathOf(const http::request_header<>& header) {
    const std::string_view target = View(header.target());
    // Without a '?' find gives npos, and substr then takes the whole target.
    return target.substr(0, target.find('?'));
}

Response JsonResponse(http::status status, const Json& body, const Request& request) {
    Response response{status, request.version()};
    response.set(http::field::content_type, "application/json");
    response.keep_alive(request.keep_alive());
    response.body() = Dump(body) + "\n";
    // Must come after the body is set, since it works out Content-Length from it.
    response.prepare_payload();
    return response;
}

// The members in more go beside kind and message inside "error", such as the port and the job for
// port-busy. The two fixed members are written last, so more can't replace them.
Response Error(http::status status, std::string_view kind, const std::string& message, const Request& request,
               Json more = Json::object()) {
    more["kind"] = kind;
    more["message"] = message;
    return JsonResponse(status, {{"error", more}}, request);
}

Response NotFound(const Request& request) {
    return Error(http::status::not_found, "not-found", "no such thing here: " + std::string(View(request.target())),
                 request);
}

Response WrongMethod(const Request& request, std::string_view allowed) {
    Response response = Error(
        http::status::method_not_allowed, "wrong-method",
        std::string(View(request.method_string())) + " is not for this address (only " + std::string(allowed) + ")",
        request);
    // HTTP asks a 405 reply to name the methods that are allowed, so the list is sent as a header
    // as well as in the message.
    response.set(http::field::allow, beast::string_view(allowed.data(), allowed.size()));
    return response;
}

// Standard base64 ("A-Z a-z 0-9 + /", "=" padding); nothing else is taken.
std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
    // Padded base64 comes in groups of four. This also keeps the text[i + 3] below within the
    // text; empty text passes and gives no bytes.
    if (text.size() % 4 != 0) return std::nullopt;
    const auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Padding counts in the last group alone. An '=' anywhere else reaches value(), which
        // gives -1, and the whole text is refused.
        const int pad = last ? (text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0) : 0;
        int quad[4];
        for (int k = 0; k < 4; ++k) {
            quad[k] = k >= 4 - pad ? 0 : value(text[i + static_cast<std::size_t>(k)]);
            if (quad[k] < 0) return std::nullopt;
        }
        // Four 6-bit values make 24 bits, cut into three bytes less the padding. "QQ==" has pad 2
        // and values 16, 16, 0, 0, so triple is 0x410000 and the one byte kept is 0x41.
        const std::uint32_t triple = static_cast<std::uint32_t>(quad[0]) << 18 |
                                     static_cast<std::uint32_t>(quad[1]) << 12 |
                                     static_cast<std::uint32_t>(quad[2]) << 6 | static_cast<std::uint32_t>(quad[3]);
        bytes.push_back(static_cast<std::uint8_t>(triple >> 16));
        if (pad < 2) bytes.push_back(static_cast<std::uint8_t>(triple >> 8));
        if (pad < 1) bytes.push_back(static_cast<std::uint8_t>(triple));
    }
    return bytes;
}

// The default names are letters, digits, '-' and '.' (interface, identity,
// time); anything else (a folder, a quote) does not belong in the header.
std::string SafeFileName(const std::string& name) {
    // Both kinds of slash end a folder, whatever system this runs on: "C:\x\a b.bin" becomes
    // "a_b.bin".
    const std::size_t slash = name.find_last_of("/\\");
    std::string safe = slash == std::string::npos ? name : name.substr(slash + 1);
    for (char& c : safe) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_';
        if (!plain) c = '_';
    }
    // An empty name becomes "backup", and one that starts with a dot gets it in front, so ".bin"
    // is sent as "backup.bin" and not as a hidden file.
    return safe.empty() || safe[0] == '.' ? "backup" + safe : safe;
}

// prepare_payload is left out on purpose: the events follow later, so there is no length to
// announce yet.
Response StreamHeader(const Request& request) {
    Response response{http::status::ok, request.version()};
    response.set(http::field::content_type, "text/event-stream");
    response.keep_alive(request.keep_alive());
    return response;
}

// The whole text must be digits that fit a size_t. "12a" stops before the end, "-1" has no digit
// first and too large a number sets the error, so each gives nothing.
std::optional<std::size_t> Number(std::string_view digits) {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// The value of `name` in "a=1&b=2".
std::optional<std::string_view> QueryValue(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t eq = pair.find('=');
        // The first match wins. A name without '=' counts as present with an empty value, and
        // nothing is percent-decoded.
        if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// The members a job of each kind takes: any other is refused, so that a
// request that means something this server does not do is never half done.
bool Takes(JobKind kind, std::string_view member) {
    for (const std::string_view every : {"kind", "port", "interface"}) {
        if (member == every) return true;
    }
    switch (kind) {
        case JobKind::Identify:
        case JobKind::Backup: return false;
        case JobKind::Verify: return member == "backup";
        case JobKind::Restore:
            return member == "backup" || member == "dry_run" || member == "confirm" || member == "identity";
        case JobKind::Reset: return member == "confirm" || member == "identity";
    }
    // Reached just for a value outside the enumerators; the switch has no default.
    return false;
}

// Whether arrays and objects in the JSON text nest deeper than `most`, told
// from the brackets outside its strings before anything is built: a value
// nested deeply would cost a recursion as deep to print or to take apart.
bool NestedDeeperThan(std::string_view text, std::size_t most) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            // The character after a backslash is skipped, so the quote in "a\"[" does not end the
            // string and its bracket is not counted.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // With most at 2, "[[" passes and the third bracket makes 3 and stops the scan.
            if (++depth > most) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The test for depth above 0 keeps a stray closing bracket from wrapping the unsigned
            // count. Whether brackets match is left to the parser.
            --depth;
        }
    }
    return false;
}

}  // namespace

// Gives the parsed value, or nothing with the reason in problem. The nesting is measured on the
// raw text first, because the parser would already have built the value by the time it could be
// measured there.
std::optional<Json> ParseBody(std::string_view body, std::string& problem) {
    if (NestedDeeperThan(body, kMostNesting)) {
        problem = "the body nests arrays and objects deeper than " + std::to_string(kMostNesting) + " levels";
        return std::nullopt;
    }
    // Each object's member names so far, to refuse one named twice (which of
    // the two would be meant?).
    std::vector<std::set<std::string>> names;
    std::optional<std::string> twice;
    const auto each = [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) {
            names.emplace_back();
        } else if (event == Json::parse_event_t::object_end && !names.empty()) {
            names.pop_back();
        } else if (event == Json::parse_event_t::key && !names.empty() && parsed.is_string()) {
            // insert tells in second whether the name was new. The first repeat found is kept for
            // the message, and later ones don't replace it.
            if (!names.back().insert(parsed.get<std::string>()).second && !twice) twice = parsed.get<std::string>();
        }
        // True keeps the value; false would drop it from the result without any error.
        return true;
    };
    Json parsed;
    try {
        parsed = Json::parse(body.begin(), body.end(), each);
    } catch (const Json::exception& e) {
        // Text that is not JSON, and JSON this parser cannot hold: a number out
        // of range (1e999), a lone surrogate.
        problem = std::string("the body is not JSON that can be read: ") + e.what();
        return std::nullopt;
    }
    // Looked at after the parse, as the callback has no way to report an error of its own. Text
    // that is both broken and repeats a name is thus reported as broken.
    if (twice) {
        problem = "the body names \"" + *twice + "\" twice";
        return std::nullopt;
    }
    return parsed;
}

// Text that isn't valid UTF-8 gets replacement characters; by default dump would throw on it. The
// -1 puts everything on one line, which EventText relies on.
std::string Dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// For a caller that has no complete Request to pass, hence the version and keep-alive given apart.
// These replies don't go through Handle, so the security headers are added here.
Response ErrorResponse(http::status status, std::string_view kind, const std::string& message, unsigned version,
                       bool keepAlive) {
    Response response{status, version};
    response.set(http::field::content_type, "application/json");
    response.keep_alive(keepAlive);
    response.body() = Dump({{"error", {{"kind", kind}, {"message", message}}}}) + "\n";
    response.prepare_payload();
    AddSecurityHeaders(response);
    return response;
}

// One server-sent event, ended by the blank line. Line breaks inside strings are escaped by Dump,
// so one data line is enough. The index comes back as Last-Event-ID when a browser reconnects, and
// JobRoute goes on from there.
std::string EventText(const Json& event, std::size_t index) {
    return "id: " + std::to_string(index) + "\ndata: " + Dump(event) + "\n\n";
}

Api::Api(ServerIdentity server, std::vector<std::string> givenPorts, Environment& env, JobHost& jobs)
    : server_(std::move(server)), givenPorts_(std::move(givenPorts)), env_(env), jobs_(jobs) {}

// Failures become replies here. A request that Check refuses never reaches the job table, not even
// its sweep.
Reply Api::Handle(const Request& request) {
    Reply reply;
    try {
        if (const auto refused = Check(request)) {
            reply.response =
                Error(static_cast<http::status>(refused->status), refused->kind, refused->message, request);
        } else {
            jobs_.Table().Sweep();
            reply.response = Route(request, reply.stream);
        }
    } catch (const std::bad_alloc&) {
        // Route may have set the stream before something threw; left in place, the caller would
        // get a stream along with an error reply.
        reply.stream.reset();
        reply.response = Error(http::status::internal_server_error, "out-of-memory", "out of memory", request);
    } catch (const std::exception& e) {
        reply.stream.reset();
        reply.response = Error(http::status::internal_server_error, "failed",
                               std::string("the server could not answer this request: ") + e.what(), request);
    } catch (...) {
        reply.stream.reset();
        reply.response =
            Error(http::status::internal_server_error, "failed", "the server could not answer this request", request);
    }
    // Placed after the try block so that refusals and failures get the headers too.
    AddSecurityHeaders(reply.response);
    return reply;
}

// Needs the headers alone, so it can run before a body has been read. Nothing returned means the
// request may go on.
std::optional<Refusal> Api::Check(const http::request_header<>& header) const {
    // Which of two would count? The first, for one reader, the last for
    // another: neither is taken.
    for (const std::string_view name : {std::string_view("Host"), std::string_view("Origin"), kTokenHeader}) {
        if (header.count(beast::string_view(name.data(), name.size())) > 1) {
            return Refusal{400, "bad-request", "the request has more than one " + std::string(name) + " header"};
        }
    }
    // A missing Host is passed as empty text, while a missing Origin or token stays absent, so
    // CheckRequest can tell absent from empty there.
    return CheckRequest(PathOf(header), Header(header, "Host").value_or(""), Header(header, "Origin"),
                        Header(header, kTokenHeader), server_);
}

// True for exactly one token header to which CheckToken has no objection. The count comes first
// because Header would quietly take the first of two.
bool Api::CarriesToken(const http::request_header<>& header) const {
    return header.count(beast::string_view(kTokenHeader.data(), kTokenHeader.size())) == 1 &&
           !CheckToken(Header(header, kTokenHeader), server_);
}

// The longer API paths are tried before the general "/api/" test, and the page comes last. The
// stream is set for the two events addresses and left alone otherwise.
Response Api::Route(const Request& request, std::optional<EventStream>& stream) {
    const std::string_view target = View(request.target());
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const bool get = request.method() == http::verb::get;
    const bool post = request.method() == http::verb::post;

    if (path == "/api/ports") return get ? Ports(request) : WrongMethod(request, "GET");
    if (path == "/api/jobs") {
        if (get) {
            Json all = Json::array();
            for (const Job* job : jobs_.Table().All()) all.push_back(JobTable::Describe(*job));
            return JsonResponse(http::status::ok, {{"jobs", all}}, request);
        }
        return post ? StartJob(request) : WrongMethod(request, "GET, POST");
    }
    constexpr std::string_view kJob = "/api/jobs/";
    // The target goes on with its query, not the bare path, because JobRoute reads "from" out of
    // it.
    if (path.substr(0, kJob.size()) == kJob) return JobRoute(request, target.substr(kJob.size()), stream);
    if (path == "/api/show") return post ? Show(request) : WrongMethod(request, "POST");
    if (path == "/api/events") {
        if (!get) return WrongMethod(request, "GET");
        // Has no job id or start, unlike the stream that JobRoute sets for one job.
        stream = EventStream{};
        return StreamHeader(request);
    }
    // Unknown API addresses end here with 404 whatever the method, and are not looked up as page
    // files. "/apix" is not caught and goes on to the page.
    if (path == "/api" || path.substr(0, 5) == "/api/") return NotFound(request);
    return get ? ServePage(request, path) : WrongMethod(request, "GET");
}

// Turns the name a request gives into the one the job table uses, or gives nothing if the port may
// not be used. Ports given at the start are taken as they stand, without asking the system for its
// list.
std::optional<std::string> Api::Allowed(const std::string& port) {
    if (std::find(givenPorts_.begin(), givenPorts_.end(), port) != givenPorts_.end()) return port;
    for (const platform::SerialPortInfo& listed : env_.ListSerialPorts()) {
        // A by-id link is the same adapter under its lasting name: one job holds both.
        if (listed.path == port || (!listed.byIdPath.empty() && listed.byIdPath == port)) return listed.path;
    }
    return std::nullopt;
}

Response Api::Ports(const Request& request) {
    Json ports = Json::array();
    std::vector<std::string> seen;
    const auto add = [&](Json port, bool given) {
        // Copied out before the move below, since both the holder lookup and seen need it.
        const std::string path = port.value("path", "");
        const Job* holder = jobs_.Table().Holder(path);
        port["given"] = given;
        port["job"] = holder != nullptr ? Json(holder->id) : Json(nullptr);
        ports.push_back(std::move(port));
        seen.push_back(path);
    };
    for (const platform::SerialPortInfo& port : env_.ListSerialPorts()) add(PortJson(port), false);
    for (const std::string& path : givenPorts_) {
        // A given port that the system lists too appears once, from the list, with "given" false.
        if (std::find(seen.begin(), seen.end(), path) != seen.end()) continue;
        platform::SerialPortInfo info;
        info.path = path;
        add(PortJson(info), true);
    }
    return JsonResponse(http::status::ok, {{"ports", ports}}, request);
}

// The checks run from the form of the body to the state of the port, and each returns at once.
// Nothing is started or changed until all have passed.
Response Api::StartJob(const Request& request) {
    const auto refuse = [&](const std::string& message) {
        return Error(http::status::bad_request, "bad-request", message, request);
    };
    std::string problem;
    const std::optional<Json> parsed = ParseBody(request.body(), problem);
    if (!parsed) return refuse(problem);
    const Json& body = *parsed;
    if (!body.is_object()) return refuse("the body must be a JSON object");
    // Points into body, null when the member is absent. With text, which gives nothing both for
    // absent and for not a string, the two cases can be told apart.
    const auto found = [&](const char* key) -> const Json* {
        const auto at = body.find(key);
        return at == body.end() ? nullptr : &*at;
    };
    const auto text = [&](const char* key) -> std::optional<std::string> {
        const Json* value = found(key);
        if (value == nullptr || !value->is_string()) return std::nullopt;
        return value->get<std::string>();
    };
    const std::optional<std::string> kindName = text("kind");
    const std::optional<JobKind> kind = kindName ? ParseJobKind(*kindName) : std::nullopt;
    if (!kind) return refuse("\"kind\" must be one of identify, backup, verify, restore, reset");
    // Has to follow the kind, which decides what is allowed. The steps below can then take it
    // that, say, "dry_run" came with a restore.
    for (const auto& [key, value] : body.items()) {
        if (!Takes(*kind, key)) return refuse("a job of kind " + *kindName + " takes no \"" + key + "\"");
    }
    const std::optional<std::string> port = text("port");
    if (!port || port->empty()) return refuse("\"port\" is missing (a path, as text)");
    JobOptions options;
    if (found("interface") != nullptr) {
        const auto interface = text("interface");
        // An "interface" that isn't a string makes text give nothing, which differs from both
        // names, so it is refused and not ignored.
        if (interface != "d" && interface != "c2v2") return refuse("\"interface\" must be \"d\" or \"c2v2\"");
        options.interface = *interface;
    }
    if (*kind == JobKind::Verify || *kind == JobKind::Restore) {
        const auto encoded = text("backup");
        const auto bytes = encoded ? Base64Decode(*encoded) : std::nullopt;
        if (!bytes) return refuse("\"backup\" must hold the backup file in base64 for " + *kindName);
        options.backup = *bytes;
    }
    if (const Json* dry = found("dry_run")) {
        if (!dry->is_boolean()) return refuse("\"dry_run\" must be true or false");
        options.dryRun = dry->get<bool>();
    }
    // As the command line asks before it writes to the computer or resets it.
    const bool acts = *kind == JobKind::Reset || (*kind == JobKind::Restore && !options.dryRun);
    // A dry run needs no "confirm", but one that is sent must still be right: a restore with
    // "dry_run": true and "confirm": "yes" is refused. An absent or non-text value never equals
    // the kind's name.
    if ((acts || found("confirm") != nullptr) && text("confirm") != *kindName) {
        return refuse("a " + *kindName + " needs \"confirm\": \"" + *kindName + "\"");
    }
    // The computer the user approved: the job acts on that one only.
    if (const Json* identity = found("identity")) {
        // Checked whenever it is sent, also for a dry run; its absence matters just for jobs that
        // act.
        if (!IsIdentity(*identity)) {
            return refuse(
                "\"identity\" must be the computer's identity as identify gives it (interface, model_code, "
                "identity_byte_1 to 4, identity_word_1 to 5), whole and nothing else");
        }
        options.identity = *identity;
    } else if (acts) {
        return refuse("a " + *kindName + " needs \"identity\": the computer's identity as identify gives it");
    }
    const std::optional<std::string> allowed = Allowed(*port);
    if (!allowed) {
        return Error(http::status::forbidden, "no-such-port",
                     *port + " is neither among the ports the system lists nor given with --port", request,
                     {{"port", *port}});
    }
    // Asked with the name from Allowed, so a by-id link and the path it stands for meet the same
    // holder. The message keeps the name the request used.
    if (const Job* holder = jobs_.Table().Holder(*allowed)) {
        return Error(http::status::conflict, "port-busy",
                     *port + " is in use by job " + holder->id + " (" + std::string(JobKindName(holder->kind)) + ")",
                     request, {{"port", *port}, {"job", holder->id}});
    }
    const Job& job = jobs_.Start(*kind, *allowed, options);
    Response response = JsonResponse(http::status::created, {{"job", JobTable::Describe(job)}}, request);
    response.set(http::field::location, "/api/jobs/" + job.id);
    return response;
}

// For "7/events?from=3", path is "7/events", query "from=3", id "7" and action "events". The size
// tests keep substr from starting past the end, which would throw. "7/" has an empty action and
// means the job itself.
Response Api::JobRoute(const Request& request, std::string_view rest, std::optional<EventStream>& stream) {
    const std::string_view path = rest.substr(0, rest.find('?'));
    const std::string_view query = path.size() < rest.size() ? rest.substr(path.size() + 1) : std::string_view();
    const std::string id(path.substr(0, path.find('/')));
    const std::string_view action = id.size() < path.size() ? path.substr(id.size() + 1) : std::string_view();
    // Looked up before the action, so an unknown job gives 404 whatever is asked of it.
    Job* job = jobs_.Table().Find(id);
    if (job == nullptr) return NotFound(request);
    const bool get = request.method() == http::verb::get;
    if (action.empty())
        return get ? JsonResponse(http::status::ok, {{"job", JobTable::Describe(*job)}}, request)
                   : WrongMethod(request, "GET");
    if (action == "cancel") {
        if (request.method() != http::verb::post) return WrongMethod(request, "POST");
        jobs_.Cancel(id);
        // 202 says the wish was taken, not that the job has ended. The job is read after Cancel,
        // so Cancel must leave it in the table.
        return JsonResponse(http::status::accepted, {{"job", JobTable::Describe(*job)}}, request);
    }
    if (action == "file") {
        if (!get) return WrongMethod(request, "GET");
        if (!job->file) {
            return Error(http::status::not_found, "not-found", "job " + id + " has no file (yet)", request);
        }
        Response response{http::status::ok, request.version()};
        response.set(http::field::content_type, "application/octet-stream");
        response.set(http::field::content_disposition,
                     "attachment; filename=\"" + SafeFileName(job->file->name) + "\"");
        response.keep_alive(request.keep_alive());
        response.body().assign(job->file->bytes.begin(), job->file->bytes.end());
        response.prepare_payload();
        // Counted once the reply is complete: if copying the bytes throws, the download is not
        // counted. It says nothing of whether the client received them.
        ++job->file->downloads;
        return response;
    }
    if (action == "events") {
        if (!get) return WrongMethod(request, "GET");
        std::size_t from = 0;
        // An explicit "from" wins over the browser's header and is refused when it is not a
        // number; a header that is not a number is passed over and the stream starts at 0.
        if (const auto given = QueryValue(query, "from")) {
            const auto number = Number(*given);
            if (!number) return Error(http::status::bad_request, "bad-request", "?from= takes a number", request);
            from = *number;
        } else if (const auto last = Header(request, "Last-Event-ID")) {
            // The header names the last event received, so the stream goes on with the next: 4
            // gives 5. "from" itself names the first event wanted.
            if (const auto number = Number(*last)) from = *number + 1;
        }
        stream = EventStream{id, from};
        return StreamHeader(request);
    }
    return NotFound(request);
}

Response Api::Show(const Request& request) {
    const std::string& body = request.body();
    std::string problem;
    // The body is the backup file's raw bytes, not JSON or base64 as in StartJob. They are viewed
    // in place, and a null result means that problem holds the reason.
    const Json shown = ShowBackup({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}, problem);
    if (shown.is_null()) return Error(http::status::unprocessable_entity, "bad-backup", problem, request);
    return JsonResponse(http::status::ok, shown, request);
}

Response Api::ServePage(const Request& request, std::string_view path) {
    // The path is looked up among the page files as it stands, with "/" as the one other name for
    // the index.
    const PageFile* file = FindPageFile(path == "/" ? "/index.html" : path);
    if (file == nullptr) return NotFound(request);
    Response response{http::status::ok, request.version()};
    response.set(http::field::content_type, beast::string_view(file->type.data(), file->type.size()));
    response.keep_alive(request.keep_alive());
    response.body().assign(file->body.begin(), file->body.end());
    response.prepare_payload();
    return response;
}

}  // namespace tool::serve
