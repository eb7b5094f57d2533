#include "tool/jobs/Event.h"

#include "platform/Text.h"

namespace tool {

std::string_view JobKindName(JobKind kind) {
    switch (kind) {
        case JobKind::Identify: return "identify";
        case JobKind::Backup: return "backup";
        case JobKind::Verify: return "verify";
        case JobKind::Restore: return "restore";
        case JobKind::Reset: return "reset";
    }
    return "identify";
}

std::string_view EventKindName(EventKind kind) {
    switch (kind) {
        case EventKind::Searching: return "searching";
        case EventKind::Attempt: return "attempt";
        case EventKind::Found: return "found";
        case EventKind::Progress: return "progress";
        case EventKind::Retry: return "retry";
        case EventKind::Line: return "line";
        case EventKind::Exchange: return "exchange";
        case EventKind::Done: return "done";
        case EventKind::Failed: return "failed";
    }
    return "failed";
}

Json ErrorJson(const JobError& error) {
    Json json = {{"kind", std::string(ErrorKindName(error.kind))},
                 {"port", error.port.empty() ? Json() : Json(error.port)}};
    if (!error.file.empty()) json["file"] = error.file;
    json["message"] = error.message;
    return json;
}

std::string ErrorText(const JobError& error) {
    const std::string& subject = error.file.empty() ? error.port : error.file;
    return subject.empty() ? error.message : platform::ShownName(subject) + ": " + error.message;
}

Json EventJson(const Event& event) {
    Json json = {{"event", std::string(EventKindName(event.kind))},
                 {"port", event.port},
                 {"job", std::string(JobKindName(event.job))}};
    switch (event.kind) {
        case EventKind::Searching: json["interface"] = std::string(InterfaceCode(event.interface)); break;
        case EventKind::Attempt:
            json["interface"] = std::string(InterfaceCode(event.interface));
            json["attempt"] = event.attempt;
            json["of"] = event.of;
            break;
        case EventKind::Found: {
            json["interface"] = std::string(InterfaceCode(event.interface));
            Json identity = {{"port", event.port}};
            identity.update(IdentityJson(event.identity));
            json["identity"] = std::move(identity);
            break;
        }
        case EventKind::Progress:
            json["done"] = event.done;
            json["total"] = event.total;
            json["seconds_left"] = event.secondsLeft ? Json(*event.secondsLeft) : Json();
            if (!event.phase.empty()) json["phase"] = event.phase;
            break;
        case EventKind::Retry:
            json["address"] = event.address;
            json["count"] = event.count;
            json["attempt"] = event.attempt;
            json["of"] = event.of;
            json["reason"] = event.text;
            if (!event.phase.empty()) json["phase"] = event.phase;
            break;
        case EventKind::Line: json["text"] = event.text; break;
        case EventKind::Exchange:
            json["direction"] = event.request ? "request" : "reply";
            json["bytes"] = event.text;
            json["ms"] = event.milliseconds;
            break;
        case EventKind::Done: json["result"] = event.result; break;
        case EventKind::Failed: json["error"] = ErrorJson(event.error); break;
    }
    return json;
}

}  // namespace tool
