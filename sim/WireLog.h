// What vantrel-sim writes for others to read, written and read here alone: the
// two start-up lines on stderr, and the wire log.
//
//   port: /dev/pts/3                           the start-up lines, once the
//   lines: /tmp/vantrel-sim.Ab12Cd/lines       simulator is ready
//
//   # vantrel-sim D9 behind a D-type interface on /dev/pts/3
//   # start 123456789 ns steady_clock          the clock reading of time 0
//        0.012 lines DTR=0 RTS=0 (idle)        ms since then, the lines the
//       25.040 lines DTR=1 RTS=0                 interface sees, and a note
//       41.211 host  0F 00 00 0F               bytes from the host, as read
//       45.378 sent                            all of them have left the wire
//       46.402 peer  0F 00 00 0F               bytes to the host, back to back
//      512.300 unplug                          anything else that happened
//   # summary requests=1 replies=1 resets=0 lost-from-host=0 lost-to-host=0
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "sim/PeerModel.h"

namespace sim {

// ---- the start-up lines ----

struct StartupLines {
    std::string port;   // the pty slave the tool opens
    std::string lines;  // the modem-line library's socket
};
std::string FormatStartupLines(const StartupLines& startup);
// The two lines, once both are complete in `text` (what the simulator wrote on
// stderr so far).
std::optional<StartupLines> ParseStartupLines(const std::string& text);

// ---- the wire log ----

// The closing line's counts.
struct Summary {
    int requests = 0;      // request frames that reached the computer
    int replies = 0;       // replies that left it
    int resets = 0;        // resets the computer took
    int lostFromHost = 0;  // host bytes the interface did not pass on
    int lostToHost = 0;    // reply bytes that never reached the host
    bool operator==(const Summary&) const = default;
};

// One timed line of the log.
struct WireEvent {
    // Sent: every byte the host had written has left the wire.
    enum class Kind { Lines, Host, Peer, Sent, Other };
    Kind kind = Kind::Other;
    double ms = 0;  // since the simulator started
    bool dtr = false, rts = false;
    std::vector<std::uint8_t> bytes;
    std::string text;  // the whole line
};

std::vector<WireEvent> ParseWireLog(const std::string& log);
std::vector<WireEvent> HostFrames(const std::vector<WireEvent>& log);
// The steady_clock reading (ns) of the log's time 0, once it is written.
std::optional<std::int64_t> ParseStartNs(const std::string& log);
// The closing counts, once the simulator has ended.
std::optional<Summary> ParseSummary(const std::string& log);
// "0F 00 00 0F", as the log writes bytes.
std::string Hex(const std::vector<std::uint8_t>& bytes);

// Writes the log, a line at a time and flushed, so that a reader sees it as it
// grows. Bytes toward the host come one at a time and are written as one line
// while they follow each other back to back.
class WireLogWriter {
public:
    explicit WireLogWriter(std::FILE* out) : out_(out) {}
    WireLogWriter(const WireLogWriter&) = delete;
    WireLogWriter& operator=(const WireLogWriter&) = delete;
    // Closes the file unless it is stderr.
    ~WireLogWriter();

    void Comment(const std::string& text);
    void Start(std::int64_t steadyNs);
    void Lines(Time at, LineState lines, const char* note = nullptr);
    // Bytes the host wrote, at the time they were taken from the pty.
    void Host(Time at, const std::uint8_t* bytes, std::size_t count);
    // Every byte the host has written so far has left the wire: the last one
    // reached the interface at `at`. Written at once, so that bytes toward the
    // host still arriving (an echo) stay one line.
    void Sent(Time at);
    // One byte toward the host, at its arrival.
    void Peer(Time at, std::uint8_t value);
    void Event(Time at, const std::string& text);
    void Finish(const Summary& summary);
    void FlushPeer();

private:
    void Put(const std::string& line);

    std::FILE* out_;
    std::vector<std::uint8_t> peer_;
    Time peerFirst_{0};
    Time peerLast_{0};
};

}  // namespace sim
