// One dive computer found on one port: the same search as the reset tool
// (D-type first, then C2/V2-type, four identifications each), and the whole
// memory read with every reply checked against its request. The port is put
// back and closed when the session ends, however it ends.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "device/Device.h"
#include "driver/Search.h"
#include "tool/Environment.h"
#include "tool/Identity.h"
#include "tool/ReadPlan.h"

namespace tool {

// How often a read is made when it does not come right (the link's error, or a
// reply that names another request), and how the line is let go quiet in between.
namespace read_checks {
constexpr int kAttempts = 4;
constexpr platform::DWORD kQuietMs = 200;
constexpr int kQuietRounds = 20;
}  // namespace read_checks

// Which interface types a search tries: both, D-type first as the reset tool
// does, or only one (a C2/V2-type computer then answers in about a second
// instead of after the D-type search's 40).
enum class InterfaceChoice { Both, D, C2V2 };

// What a session says while it works, for the job that runs it. Every call
// comes on the session's own thread, before the step it names.
class SessionObserver {
public:
    virtual ~SessionObserver() = default;
    // The search of one interface type begins (the port is opened as that type).
    virtual void Searching(InterfaceKind) {}
    // An identification of that search begins: attempt 1 to `of`.
    virtual void Attempt(InterfaceKind, int /*attempt*/, int /*of*/) {}
    virtual void Found(const Identity&) {}
    // Bytes of the memory read so far, after each read.
    virtual void Progress(std::uint32_t /*done*/, std::uint32_t /*total*/) {}
    // A read is made again: attempt `attempt` of `of`, and why.
    virtual void Retry(std::uint32_t /*address*/, std::uint32_t /*count*/, int /*attempt*/, int /*of*/,
                       const std::string& /*reason*/) {}
};

struct SessionOptions {
    InterfaceChoice interfaces = InterfaceChoice::Both;
    SessionObserver* observer = nullptr;  // not owned; none: nothing is said
};

class Session : private search::SearchSteps {
public:
    // Detects the computer on `port`. Throws Failure (naming the port) or Cancelled.
    Session(const std::string& port, Environment& env, SessionOptions options = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The identity of the last identification: the search's, or IdentifyAgain's.
    const Identity& Id() const { return identity_; }
    std::uint32_t MemorySize() const { return MemorySizeOf(identity_.type); }

    // The port put back and closed, as while a question waits for a person: no
    // port is held, no line raised. IdentifyAgain opens it again.
    void LetGo();
    // Identifies the computer on the port again, for an act that must reach
    // the computer identified before: on the open port, with the detection's
    // identifications, or, once the port was let go, by opening it again as the
    // interface type found (that type alone), told to the observer as a search.
    // Returns the identity read (Id() from then on). Throws Failure naming the
    // port (no-dive-computer when none answers), or Cancelled.
    const Identity& IdentifyAgain();

    // Reads addresses 0 to MaxAddress by PlanReads, telling the observer the
    // progress after each read. Checks for a cancel before every read.
    // Throws Failure naming the address that failed, or Cancelled.
    std::vector<std::uint8_t> ReadMemory();

    // One block of 40 to 120 bytes read with the same checks as ReadMemory, or
    // written with the device's Write (whose reply carries no data to check).
    // Throw Failure naming the address.
    void ReadBlock(std::uint32_t address, std::uint32_t count, std::uint8_t* into);
    void WriteBlock(std::uint32_t address, std::uint32_t count, const std::uint8_t* data);

    const std::string& Port() const { return port_; }
    // Throws Cancelled once the user asked to stop.
    void ThrowIfCancelled() const;

    // The device's tracker, during the search and the memory read.
    void OnTracker();

private:
    // The search of `types` that the constructor and IdentifyAgain make.
    void Find(std::span<const InterfaceKind> types);
    // The search's steps: a cancel is checked and the observer told before
    // each type; a computer found is one whose identity read holds.
    void Searching(InterfaceKind type) override;
    bool Detect(InterfaceKind type, sAPI_Device& device, sAPI_Comm& link) override;
    void NoneFound(InterfaceKind type) override;
    // Whether the identity read of the detection that succeeded holds up to the
    // tool's checks of its reply; reads the block again when need be.
    bool IdentityReadHolds();
    void ReadChecked(const ReadStep& step, std::uint8_t* into);

    std::string port_;
    Environment& env_;
    std::unique_ptr<sAPI_Device> device_;
    sAPI_Comm* link_ = nullptr;
    Identity identity_;
    SessionObserver none_;
    SessionObserver& observer_;
    int lastAttempt_ = 0;
    bool reading_ = false;
    platform::DWORD searchLineErrors_ = 0;  // the CE_* bits the port reported during the search
};

// "D-type", "C2/V2-type" and the error text of a device exception, in UTF-8.
std::string Describe(const w_std::exception& error);

}  // namespace tool
