/*
 * Formats the simulator's start-up lines and wire log and parses the same text back, with shared
 * key strings and one count pattern so that both directions agree. When writing, bytes toward the
 * host gather in a pending run, and a line of another kind, except `sent`, first puts that run
 * out. When reading, the keyed lookups accept only lines that end in a newline, so a caller can
 * try again on text that is still growing. Timed lines are told apart by their second word; lines
 * starting with '#' are left to the start and summary parsers.
 */
#include "sim/WireLog.h"

#include <cstdlib>
#include <sstream>

namespace sim {
namespace {

constexpr const char* kPortKey = "port: ";
constexpr const char* kLinesKey = "lines: ";
constexpr const char* kStart = "# start ";
constexpr const char* kSummary = "# summary ";
// Written with printf and read back with scanf.
constexpr char kSummaryCounts[] = "requests=%d replies=%d resets=%d lost-from-host=%d lost-to-host=%d";

// Divides the tick count by 1000 and pads to ten columns: 25040 gives "    25.040". The parser's
// `>>` skips the padding.
std::string Ms(Time t) {
    char text[32];
    std::snprintf(text, sizeof text, "%10.3f", static_cast<double>(t.count()) / 1000.0);
    return text;
}

// Each byte brings its own leading space, so 0F 00 gives " 0F 00" and no bytes give an empty
// string.
std::string Bytes(const std::uint8_t* bytes, std::size_t count) {
    std::string s;
    for (std::size_t i = 0; i < count; ++i) {
        char two[4];
        std::snprintf(two, sizeof two, " %02X", bytes[i]);
        s += two;
    }
    return s;
}

// The value after `key` at the start of a line of `text`, up to a complete line's end.
std::optional<std::string> LineValue(const std::string& text, const std::string& key) {
    // `at` stands only at line starts, so a key in the middle of a line does not match. A match
    // cannot run past `end`, because the keys hold no newline, and so the length below cannot
    // underflow.
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\n', at);
        if (end == std::string::npos) return std::nullopt;
        if (text.compare(at, key.size(), key) == 0) return text.substr(at + key.size(), end - at - key.size());
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace

std::string FormatStartupLines(const StartupLines& startup) {
    return kPortKey + startup.port + "\n" + kLinesKey + startup.lines + "\n";
}

std::optional<StartupLines> ParseStartupLines(const std::string& text) {
    auto port = LineValue(text, kPortKey);
    auto lines = LineValue(text, kLinesKey);
    if (!port || !lines) return std::nullopt;
    return StartupLines{*port, *lines};
}

std::vector<WireEvent> ParseWireLog(const std::string& log) {
    std::vector<WireEvent> events;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        WireEvent e;
        e.text = line;
        std::string kind;
        if (!(fields >> e.ms >> kind)) continue;
        if (kind == "lines") {
            e.kind = WireEvent::Kind::Lines;
            e.dtr = line.find("DTR=1") != std::string::npos;
            e.rts = line.find("RTS=1") != std::string::npos;
        } else if (kind == "sent") {
            e.kind = WireEvent::Kind::Sent;
        } else if (kind == "host" || kind == "peer") {
            e.kind = kind == "host" ? WireEvent::Kind::Host : WireEvent::Kind::Peer;
            std::string byte;
            while (fields >> byte) e.bytes.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
        }
        // A word not listed above, such as `unplug`, keeps the default kind Other; what happened
        // is then found in `e.text`.
        events.push_back(std::move(e));
    }
    return events;
}

std::vector<WireEvent> HostFrames(const std::vector<WireEvent>& log) {
    std::vector<WireEvent> frames;
    for (const auto& e : log) {
        if (e.kind == WireEvent::Kind::Host) frames.push_back(e);
    }
    return frames;
}

std::optional<std::int64_t> ParseStartNs(const std::string& log) {
    const auto value = LineValue(log, kStart);
    if (!value) return std::nullopt;
    char* end = nullptr;
    const long long ns = std::strtoll(value->c_str(), &end, 10);
    // strtoll stops at the " ns" after the number; an `end` that has not moved means there were no
    // digits.
    if (end == value->c_str()) return std::nullopt;
    return ns;
}

std::optional<Summary> ParseSummary(const std::string& log) {
    const auto value = LineValue(log, kSummary);
    if (!value) return std::nullopt;
    Summary s;
    // sscanf returns how many counts it stored, so anything short of all five is no summary.
    if (std::sscanf(value->c_str(), kSummaryCounts, &s.requests, &s.replies, &s.resets, &s.lostFromHost,
                    &s.lostToHost) != 5) {
        return std::nullopt;
    }
    return s;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    const std::string spaced = Bytes(bytes.data(), bytes.size());
    // The check matters: substr(1) on an empty string throws.
    return spaced.empty() ? spaced : spaced.substr(1);
}

WireLogWriter::~WireLogWriter() {
    // The last run has no later line to push it out, so it must be written before the file closes.
    FlushPeer();
    if (out_ != stderr) std::fclose(out_);
}

void WireLogWriter::Put(const std::string& line) {
    std::fputs(line.c_str(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
}

void WireLogWriter::Comment(const std::string& text) {
    FlushPeer();
    Put("# " + text);
}

void WireLogWriter::Start(std::int64_t steadyNs) {
    FlushPeer();
    Put(kStart + std::to_string(steadyNs) + " ns steady_clock");
}

void WireLogWriter::Lines(Time at, LineState lines, const char* note) {
    FlushPeer();
    Put(Ms(at) + " lines DTR=" + (lines.dtr ? "1" : "0") + " RTS=" + (lines.rts ? "1" : "0") +
        (note ? std::string(" ") + note : std::string()));
}

void WireLogWriter::Host(Time at, const std::uint8_t* bytes, std::size_t count) {
    FlushPeer();
    Put(Ms(at) + " host " + Bytes(bytes, count));
}

// A pending run stays pending here, so this line can precede a peer line with an earlier time: the
// log is not strictly sorted.
void WireLogWriter::Sent(Time at) { Put(Ms(at) + " sent"); }

void WireLogWriter::Peer(Time at, std::uint8_t value) {
    // A gap of more than one and a half byte times since the previous byte ends the run, and this
    // byte starts a new one.
    if (!peer_.empty() && at - peerLast_ > kByteTime9600 * 3 / 2) FlushPeer();
    if (peer_.empty()) peerFirst_ = at;
    peer_.push_back(value);
    peerLast_ = at;
}

void WireLogWriter::Event(Time at, const std::string& text) {
    FlushPeer();
    Put(Ms(at) + " " + text);
}

void WireLogWriter::Finish(const Summary& s) {
    char counts[160];
    // The pattern's fixed text is 56 characters and five ints take at most 11 each, so 111 and the
    // terminator fit.
    std::snprintf(counts, sizeof counts, kSummaryCounts, s.requests, s.replies, s.resets, s.lostFromHost, s.lostToHost);
    FlushPeer();
    Put(kSummary + std::string(counts));
}

void WireLogWriter::FlushPeer() {
    if (peer_.empty()) return;
    // The line carries the time of the run's first byte, not the time of writing.
    const std::string line = Ms(peerFirst_) + " peer " + Bytes(peer_.data(), peer_.size());
    peer_.clear();
    Put(line);
}

}  // namespace sim
