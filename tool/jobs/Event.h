// What a job says while it runs, for the terminal, for --progress=json and for
// the web page alike: one event per step, each with its JSON form. Every event
// carries the job's port and kind; a job's last event is "done" or "failed".
//
//   {"event":"searching","interface":"d"}                 an interface type's search begins
//   {"event":"attempt","interface":"d","attempt":2,"of":4} an identification of it begins
//   {"event":"found","interface":"d","identity":{...}}     as identify --json gives it
//   {"event":"progress","done":N,"total":M,"seconds_left":S}   bytes; S null until known
//   {"event":"retry","address":A,"count":C,"attempt":K,"of":4,"reason":"..."}
//                                                          a read made again; a restore's
//                                                          block written again: "phase":"write", of 3
//   {"event":"line","text":"Searching for D9/D6 Interface"}    the reset's own lines; for
//                                                          verify and restore --from, a
//                                                          backup of the computer passed over
//   {"event":"exchange","direction":"request"|"reply","bytes":"0F 00 00 0F","ms":T}
//                                                          with verbose only: each frame
//   {"event":"done","result":{...}}                        the command's --json result
//   {"event":"failed","error":{"kind":"...","port":"...","message":"..."}}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tool/Failure.h"
#include "tool/Identity.h"
#include "tool/Json.h"

namespace tool {

enum class JobKind { Identify, Backup, Verify, Restore, Reset };
// "identify", "backup", "verify", "restore", "reset".
std::string_view JobKindName(JobKind kind);

// Why a job did not succeed: the kind's stable name, the port, the file when a
// file is what failed, and the message without the port in front.
struct JobError {
    ErrorKind kind = ErrorKind::Failed;
    std::string port;
    std::string file;
    std::string message;
};
// {"kind":"port-busy","port":"COM7","message":"..."} (and "file" when there is one).
Json ErrorJson(const JobError& error);
// "COM7: message", as the error line on stderr has it (the name as
// platform::ShownName shows it).
std::string ErrorText(const JobError& error);

struct JobOutcome;

enum class EventKind { Searching, Attempt, Found, Progress, Retry, Line, Exchange, Done, Failed };
std::string_view EventKindName(EventKind kind);

// A JSON value's destructor may need memory for a deep value; nlohmann-json
// ends the program then, as the standard containers would.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct Event {
    EventKind kind = EventKind::Searching;
    JobKind job = JobKind::Identify;
    std::string port;
    InterfaceKind interface = InterfaceKind::D;  // searching, attempt, found
    int attempt = 0;                             // attempt, retry
    int of = 0;
    Identity identity;       // found
    std::uint32_t done = 0;  // progress, in bytes
    std::uint32_t total = 0;
    std::optional<std::int64_t> secondsLeft;
    std::string phase;          // progress of a restore: "read", "write"; retry: "write"
    std::uint32_t address = 0;  // retry
    std::uint32_t count = 0;
    std::string text;               // line: the text; retry: the reason; exchange: the bytes
    bool request = false;           // exchange: sent (true) or received
    std::int64_t milliseconds = 0;  // exchange: when, on the job's clock
    Json result;                    // done
    JobError error;                 // failed
    // done, failed: the job's outcome as Run will return it (a backup's bytes,
    // say), for a sink that wants more than the JSON. Valid during Deliver only.
    const JobOutcome* outcome = nullptr;
};

Json EventJson(const Event& event);

// Where a job's events go. Deliver is called on the job's own thread, so a sink
// that several jobs share takes care of their running at the same time.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void Deliver(const Event& event) = 0;
};

}  // namespace tool
