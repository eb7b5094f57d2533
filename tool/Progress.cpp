/*
 * Turns job events into text on stderr by way of a queue and one writer thread. Deliver queues an
 * event; WriteQueued takes it off and hands it to Write, which prints JSON or calls OnEvent, and
 * from there Line prints a lasting line or Draw repaints the status. queueMutex_ guards the queue,
 * the thread's flags and the tenths, while mutex_ guards the port statuses and what is on screen.
 * The two are never held together, so a slow output leaves Deliver free to queue. Suspend and End
 * wait for the queue to drain before they touch the status line.
 */
#include "tool/Progress.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "device/SmartProgress.h"
#include "platform/Text.h"
#include "tool/Output.h"

namespace tool {

namespace {

constexpr int kDefaultWidth = 80;
constexpr int kMaxBar = 40;
constexpr int kMinBar = 10;

// The tracker's own rounding, so the bar and the plain lines say what the
// device's tracker says.
std::int32_t PercentOf(std::uint32_t done, std::uint32_t total) {
    TSmartProgress tracker;
    tracker.Maximum = static_cast<std::int32_t>(total);
    tracker.Position = static_cast<std::int32_t>(done);
    return tracker.Update();
}

// The percentage shown for a progress event. The tracker rounds: 99.6 % shows
// as 100 while the last reads are still to come, so 100 % is kept for the end.
std::int32_t ShownPercent(const Event& event) {
    const std::int32_t percent = PercentOf(event.done, event.total);
    return event.done < event.total && percent == 100 ? 99 : percent;
}

std::string SearchStatus(const Event& event) {
    return std::string(InterfaceName(event.interface)) + " interface: attempt " + std::to_string(event.attempt) +
           " of " + std::to_string(event.of);
}

std::string FoundStatus(InterfaceKind type) {
    return "found a " + std::string(InterfaceName(type)) + " interface (" + std::string(ComputersOf(type)) + ")";
}

// The milliseconds are padded to three digits, so 1005 gives "1.005 s" and not "1.5 s".
std::string Seconds(std::int64_t milliseconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%03lld s", static_cast<long long>(milliseconds / 1000),
                  static_cast<long long>(milliseconds % 1000));
    return text;
}

}  // namespace

// terminal_ is declared before block_, so it is already set when block_ is worked out from it;
// reordering the members would break this. Afterwards one of three layouts holds: plain lines
// (terminal_ false), a single redrawn line (terminal_ alone), or a block with one row for each
// port (both).
ProgressDisplay::ProgressDisplay(Environment& env, const std::vector<std::string>& ports, JobKind job,
                                 DisplayOptions options)
    : env_(env),
      order_(ports),
      label_(JobKindName(job)),
      options_(options),
      terminal_(env.IsTerminal(platform::Stream::Err)),
      block_(ports.size() > 1 && terminal_ && env.CursorMoves(platform::Stream::Err)),
      width_(env.TerminalWidth(platform::Stream::Err)) {
    if (width_ <= 0) width_ = kDefaultWidth;
    // Several ports without cursor movement: plain lines, each after its port.
    if (ports.size() > 1 && !block_) terminal_ = false;
    for (const std::string& port : ports) {
        ports_[port];
        nameWidth_ = std::max(nameWidth_, platform::ShownName(port).size());
    }
}

// End drains the queue first, then stopping_ lets the writer leave its loop. The join must come
// before the members go, as the thread uses them and a std::thread destroyed while joinable ends
// the program.
ProgressDisplay::~ProgressDisplay() {
    End();
    {
        const std::lock_guard<std::mutex> lock(queueMutex_);
        stopping_ = true;
    }
    queueChanged_.notify_all();
    if (writer_.joinable()) writer_.join();
}

// Example for 45 %, 14760 of 32767 bytes, 98 seconds left and 80 columns: the tail takes 35
// characters, room is 80 - 1 - 35 - 2 = 42, the bar is capped at 40, and 45 * 40 / 100 = 18 of its
// cells are filled. A negative secondsLeft means the time is not known and shows as --:--.
std::string ProgressDisplay::BarLine(std::int32_t percent, std::uint32_t done, std::uint32_t total,
                                     std::int64_t secondsLeft, int width) {
    percent = std::clamp(percent, 0, 100);
    char tail[96];
    if (secondsLeft < 0) {
        std::snprintf(tail, sizeof tail, " %3d%%  %u/%u bytes  --:-- left", static_cast<int>(percent),
                      static_cast<unsigned>(done), static_cast<unsigned>(total));
    } else {
        std::snprintf(tail, sizeof tail, " %3d%%  %u/%u bytes  %lld:%02lld left", static_cast<int>(percent),
                      static_cast<unsigned>(done), static_cast<unsigned>(total),
                      static_cast<long long>(secondsLeft / 60), static_cast<long long>(secondsLeft % 60));
    }
    const std::string text = tail;
    // The last column stays free, so a terminal that wraps there does not.
    const int room = width - 1 - static_cast<int>(text.size()) - 2;
    const int bar = std::min(kMaxBar, room);
    std::string line;
    // On a narrow terminal room can be small or even negative; signed arithmetic keeps this
    // comparison right, and the figures then go out without a bar.
    if (bar >= kMinBar) {
        const int filled = percent * bar / 100;
        line += '[';
        line.append(static_cast<std::size_t>(filled), '#');
        line.append(static_cast<std::size_t>(bar - filled), '-');
        line += ']';
    }
    return line + text;
}

std::string ProgressDisplay::Prefix(const std::string& port) const {
    return order_.size() > 1 ? platform::ShownName(port) + ": " : std::string();
}

int ProgressDisplay::Width() const {
    // In a block the port's name and two blanks come first.
    return block_ ? width_ - static_cast<int>(nameWidth_) - 2 : width_;
}

// Going from 9 % to 34 % gives one line, for 30 %, since only the tenth reached is compared. last
// starts at 0, so nothing is shown below 10 %, and the line for 100 % comes only once done has
// reached total.
bool ProgressDisplay::NewTenth(const Event& event) {
    Tenths& shown = tenths_[event.port];
    if (event.phase != shown.phase) {
        // A restore's writes after its reads: tenths of their own.
        shown.phase = event.phase;
        shown.last = 0;
    }
    const int tenth = ShownPercent(event) / 10;
    if (tenth <= shown.last) return false;
    shown.last = tenth;
    return true;
}

void ProgressDisplay::Deliver(const Event& event) {
    if (options_.verbosity == Verbosity::Quiet && !options_.json) return;
    {
        std::unique_lock<std::mutex> lock(queueMutex_);
        // Plain lines show a tenth at a time: the reads between two tenths
        // wake no thread.
        if (event.kind == EventKind::Progress && !terminal_ && !options_.json && !NewTenth(event)) return;
        if (!writer_.joinable() && !stopping_) {
            try {
                writer_ = std::thread([this] { WriteQueued(); });
            } catch (const std::system_error&) {
                stopping_ = true;  // no thread to be had: each event is written as it comes
            }
        }
        if (writer_.joinable()) {
            queue_.push_back(event);
            queue_.back().outcome = nullptr;  // valid during Deliver only
            lock.unlock();
            // Flush waits on the same condition variable as the writer, so waking just one thread
            // could wake the wrong one.
            queueChanged_.notify_all();
            return;
        }
    }
    Write(event);
}

void ProgressDisplay::WriteQueued() {
    std::unique_lock<std::mutex> lock(queueMutex_);
    for (;;) {
        queueChanged_.wait(lock, [this] { return !queue_.empty() || stopping_; });
        // Tested on the queue and not on stopping_: events still waiting when the display shuts
        // down are written before the thread ends.
        if (queue_.empty()) return;
        const Event event = std::move(queue_.front());
        queue_.pop_front();
        // Set under the same lock as the pop. Otherwise Flush could find the queue empty while
        // this event is still unwritten.
        writing_ = true;
        lock.unlock();
        try {
            Write(event);
        } catch (const std::exception&) {
            // No memory for its text: the event goes unshown, as a line lost
            // on a terminal would; the jobs go on.
        }
        lock.lock();
        writing_ = false;
        queueChanged_.notify_all();
    }
}

void ProgressDisplay::Flush() {
    std::unique_lock<std::mutex> lock(queueMutex_);
    queueChanged_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

void ProgressDisplay::Write(const Event& event) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // JSON goes out before the port and ended_ checks, so neither filters it.
    if (options_.json) {
        env_.Err(JsonText(EventJson(event)) + "\n");
        return;
    }
    const auto found = ports_.find(event.port);
    if (found == ports_.end() || ended_) return;
    OnEvent(event, found->second);
}

// Cases that change the port's status break to the Draw at the end; those that print a line of
// their own, or show nothing, return. Called with mutex_ held.
void ProgressDisplay::OnEvent(const Event& event, Port& port) {
    const bool verbose = options_.verbosity == Verbosity::Verbose;
    switch (event.kind) {
        case EventKind::Searching: return;
        case EventKind::Attempt:
            if (!terminal_) {
                Line(event.port, SearchStatus(event));
                return;
            }
            port.status = SearchStatus(event);
            port.bar = false;
            break;
        case EventKind::Found:
            if (!terminal_) {
                if (verbose) Line(event.port, FoundStatus(event.interface));
                return;
            }
            port.status = FoundStatus(event.interface);
            break;
        case EventKind::Progress: {
            const std::int32_t percent = ShownPercent(event);
            if (!terminal_) {
                // A new tenth: the others were left out as they came (NewTenth).
                const std::string label = event.phase.empty()      ? label_
                                          : event.phase == "write" ? label_ + " (writing)"
                                                                   : label_ + " (reading)";
                Line(event.port, label + ": " + std::to_string(percent / 10 * 10) + "% (" + std::to_string(event.done) +
                                     " of " + std::to_string(event.total) + " bytes)");
                return;
            }
            port.status = BarLine(percent, event.done, event.total, event.secondsLeft.value_or(-1), Width());
            port.bar = true;
            break;
        }
        case EventKind::Retry:
            if (event.phase == "write") {
                Line(event.port, label_ + ": " + event.text + "; writing it again (attempt " +
                                     std::to_string(event.attempt) + " of " + std::to_string(event.of) + ")");
            } else if (verbose) {
                Line(event.port, "reading " + std::to_string(event.count) + " bytes at " + Hex(event.address, 4) +
                                     " again (attempt " + std::to_string(event.attempt) + " of " +
                                     std::to_string(event.of) + "): " + event.text);
            }
            return;
        case EventKind::Exchange:
            if (verbose) {
                Line(event.port, Seconds(event.milliseconds) + (event.request ? "  request  " : "  reply    ") +
                                     (event.text.empty() ? "(nothing)" : event.text));
            }
            return;
        case EventKind::Line:
            // The reset's own lines as it says them; another job's with its name, as its other lines.
            Line(event.port, event.job == JobKind::Reset ? event.text : label_ + ": " + event.text);
            return;
        case EventKind::Done: return;  // the last status stays: the bar, or what was found
        case EventKind::Failed:
            if (!terminal_) return;
            if (block_) {
                port.status = "failed: " + event.error.message;
                port.bar = false;
            } else if (!port.bar) {
                // On a single line a bar is kept to show how far the job got; a search status is
                // emptied, and Draw then wipes it.
                port.status.clear();
            }
            break;
    }
    Draw();
}

void ProgressDisplay::Line(const std::string& port, const std::string& text) {
    if (!terminal_ || !drawn_) {
        env_.Err(Prefix(port) + text + "\n");
        return;
    }
    if (block_) {
        // The cursor rests below the block. With 3 ports it goes up 3 rows, the text replaces the
        // first row, and Draw then paints all 3 rows from the next one down, which moves the block
        // one row lower.
        env_.Err("\x1b[" + std::to_string(order_.size()) + "A\r" + Prefix(port) + text + "\x1b[K\n");
        drawn_ = false;  // the block is drawn again below the line
    } else {
        Clear();
        env_.Err(text + "\n");
    }
    Draw();
}

// A carriage return, width_ - 1 blanks and another return wipe the line without escape sequences,
// so this works where the cursor cannot be moved. The last column is left alone, since writing
// there can wrap.
void ProgressDisplay::Clear() {
    std::string blank(static_cast<std::size_t>(std::max(width_ - 1, 0)) + 2, ' ');
    blank.front() = '\r';
    blank.back() = '\r';
    env_.Err(blank);
    drawn_ = false;
}

void ProgressDisplay::Draw() {
    const auto room = static_cast<std::size_t>(std::max(Width() - 1, 0));
    if (!block_) {
        const Port& port = ports_.begin()->second;
        if (port.status.empty()) {
            if (drawn_) Clear();
            return;
        }
        std::string line = port.status.substr(0, room);
        // Padded over whatever a longer line before it left behind.
        line.append(room - line.size(), ' ');
        env_.Err("\r" + line);
        drawn_ = true;
        return;
    }
    std::string text = drawn_ ? "\x1b[" + std::to_string(order_.size()) + "A" : std::string();
    for (const std::string& name : order_) {
        std::string line = platform::ShownName(name);
        // nameWidth_ is the longest shown name, so this subtraction cannot wrap below zero.
        line.append(nameWidth_ - line.size() + 2, ' ');
        text += "\r" + line + ports_[name].status.substr(0, room) + "\x1b[K\n";
    }
    env_.Err(text);
    drawn_ = true;
}

void ProgressDisplay::EndLine() {
    // A block needs nothing here: each of its rows ended with a line break, so the cursor is
    // already below it.
    if (!terminal_ || block_ || !drawn_) return;
    Port& port = ports_.begin()->second;
    if (port.bar) {
        // The line break leaves the bar on screen, and with drawn_ false the next Draw starts on
        // the fresh line.
        env_.Err("\n");
        drawn_ = false;
    } else {
        Clear();
    }
    port.status.clear();
    port.bar = false;
}

// ended_ stays false, unlike in End, so events that follow are drawn again.
void ProgressDisplay::Suspend() {
    Flush();
    const std::lock_guard<std::mutex> lock(mutex_);
    EndLine();
}

void ProgressDisplay::End() {
    Flush();
    const std::lock_guard<std::mutex> lock(mutex_);
    if (ended_) return;
    ended_ = true;
    EndLine();
}

}  // namespace tool
