// What the command line shows of its jobs on stderr while they run, from their
// events (tool/jobs/Event.h):
//
// - at a terminal, one status line per port, redrawn in place (all of them
//   together when there are several, each after its port's name): the search
//   ("D-type interface: attempt 2 of 4"), then the bar of the memory read
//
//     [##############----------------]  45%  14760/32767 bytes  1:38 left
//
// - elsewhere, plain lines (after "PORT: " when there are several ports): one
//   per identification attempt and one per tenth of the memory read
//
//     D-type interface: attempt 1 of 4
//     backup: 40% (13200 of 32767 bytes)
//
// - with --verbose also every frame and every read made again, with the
//   time since the job began; a reset's own lines, and a restore's block
//   written again, always;
// - with --progress=json the events themselves, one JSON object per line,
//   and nothing else; with --quiet nothing.
//
// Errors and results are the command's to print, once the jobs have ended.
//
// A job's thread only hands its event over: a thread of the display's own
// writes it. An output that blocks (a pipe nobody reads yet, a terminal
// stopped with Ctrl-S) then holds up the text, never a job's serial exchanges,
// whose turns of the line must come on time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tool/Environment.h"
#include "tool/jobs/Event.h"

namespace tool {

enum class Verbosity { Quiet, Normal, Verbose };

struct DisplayOptions {
    bool json = false;  // --progress=json
    Verbosity verbosity = Verbosity::Normal;
};

class ProgressDisplay final : public EventSink {
public:
    ProgressDisplay(Environment& env, const std::vector<std::string>& ports, JobKind job, DisplayOptions options);
    ~ProgressDisplay() override;
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

    // Queues the event and returns: it is written on the display's thread.
    void Deliver(const Event& event) override;
    // Ends a status line drawn at a terminal (a bar stays, a search's status is
    // cleared), so that what follows starts on a line of its own; later events
    // draw again. For a question between two phases of a job. Flushes first.
    void Suspend();
    // Once every job has ended: the status lines that are bars stay, with the
    // cursor after them; a search's status line is cleared. Flushes first.
    void End();

    // The bar's line for these values, as drawn at a terminal of `width` columns
    // (without the carriage return). For tests and the README.
    static std::string BarLine(std::int32_t percent, std::uint32_t done, std::uint32_t total, std::int64_t secondsLeft,
                               int width);

private:
    struct Port {
        std::string status;  // what its status line says now
        bool bar = false;    // the status is a bar, which stays at the end
    };
    // The last tenth of a port's progress that a plain line showed.
    struct Tenths {
        int last = 0;
        std::string phase;  // of the progress under way
    };

    // Whether a plain line shows this progress event: a tenth it has not
    // shown yet. Under queueMutex_.
    bool NewTenth(const Event& event);
    void Write(const Event& event);
    void WriteQueued();
    // Waits until every event delivered so far has been written.
    void Flush();
    void OnEvent(const Event& event, Port& port);
    // A line of its own, above the status lines at a terminal.
    void Line(const std::string& port, const std::string& text);
    void Draw();
    void Clear();
    // Ends the single status line: a bar stays with its line break, anything else goes.
    void EndLine();
    std::string Prefix(const std::string& port) const;
    int Width() const;

    Environment& env_;
    std::mutex mutex_;
    std::vector<std::string> order_;
    std::map<std::string, Port> ports_;
    std::string label_;
    DisplayOptions options_;
    bool terminal_;
    bool block_;  // several status lines redrawn together
    int width_;
    std::size_t nameWidth_ = 0;
    bool drawn_ = false;
    bool ended_ = false;

    // The events on their way to the display's thread.
    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<Event> queue_;
    std::map<std::string, Tenths> tenths_;
    bool writing_ = false;   // the display's thread is writing one it took
    bool stopping_ = false;  // the display's thread ends once the queue is empty
    std::thread writer_;     // started with the first event
};

}  // namespace tool
