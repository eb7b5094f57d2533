/*
 * Sets up one simulator run, hands it to the event loop and turns the outcome into an exit status.
 * The pty comes first because the line socket needs its device number, then the optional symlink,
 * the signals and the models, and only then is the port announced and the command started. The
 * computer stays in RunSimulator while the loop works on it through a pointer, so its memory and
 * reset count can still be examined afterwards.
 */
#include "sim/live/Simulator.h"

#include <signal.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "sim/LineProtocol.h"
#include "sim/WireLog.h"
#include "sim/live/Command.h"
#include "sim/live/EventLoop.h"
#include "sim/live/LineSocket.h"
#include "sim/live/MemoryImage.h"
#include "sim/live/Port.h"
#include "sim/live/PortLink.h"

namespace live {
namespace {

// Returns the status for a failed start, so that a caller can report and leave in one statement.
int CannotStart(const std::string& why) {
    std::fprintf(stderr, "vantrel-sim: %s\n", why.c_str());
    return 2;
}

// Where the modem-line library looks for line-error counts: beside the socket.
std::string CountsBeside(const std::string& socketPath) {
    // Keeps the folder with its slash: /tmp/a/s gives /tmp/a/ plus the file's name. The preload
    // library builds the same path from the socket's, so both must change together.
    return socketPath.substr(0, socketPath.rfind('/') + 1) + VANTREL_LINE_ERRORS_FILE;
}

}  // namespace

int RunSimulator(const Options& options) {
    // Taken before anything else, as the times in the log are counted from here.
    const Clock::time_point start = Clock::now();

    std::FILE* logFile = stderr;
    if (!options.logPath.empty()) {
        logFile = std::fopen(options.logPath.c_str(), "we");
        if (!logFile) return CannotStart("cannot write " + options.logPath + ": " + std::strerror(errno));
    }
    sim::WireLogWriter log(logFile);

    std::string error;
    auto pty = OpenPort(error);
    if (!pty) return CannotStart(error);
    auto socket = LineSocket::Make(pty->device, error);
    if (!socket) return CannotStart(error);
    // Its destructor takes the symlink away again on any return after this point, failed starts
    // included.
    PortLink link;
    if (!options.linkPath.empty() && !link.Make(options.linkPath, pty->path)) {
        return CannotStart("cannot link " + options.linkPath + ": " + std::strerror(errno));
    }

    sigset_t stopSignals, oldMask;
    sigemptyset(&stopSignals);
    // Blocked before the command starts, so a child that exits at once leaves its SIGCHLD pending
    // for the signalfd instead of losing it. The old mask is kept for StartCommand.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&stopSignals, s);
    ::sigprocmask(SIG_BLOCK, &stopSignals, &oldMask);
    ::signal(SIGPIPE, SIG_IGN);
    UniqueFd signals(::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals.Valid()) return CannotStart(std::string("signalfd: ") + std::strerror(errno));

    std::optional<sim::DiveComputer> computer;
    if (options.computer != sim::Computer::None) computer.emplace(options.computer);
    if (computer && !options.memory.empty()) ApplyMemoryImage(*computer, options.memory);
    // The same rule as in main, which used it to check the image's size; the two must agree.
    const sim::InterfaceType type = options.interface.value_or(sim::InterfaceFor(options.computer));
    sim::DownloadInterface model(type, computer ? &*computer : nullptr, options.faults);

    log.Comment("vantrel-sim " + std::string(sim::ComputerName(options.computer)) + " behind a " +
                std::string(sim::InterfaceName(type)) + " interface on " + pty->path);
    log.Start(std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count());
    log.Lines(std::chrono::duration_cast<sim::Time>(Clock::now() - start), {}, "(idle)");

    std::fputs(sim::FormatStartupLines({pty->path, socket->Path()}).c_str(), stderr);
    std::fflush(stderr);

    pid_t child = -1;
    if (!options.command.empty()) {
        int status = 0;
        child = StartCommand(options.command, pty->path, socket->Path(), oldMask, error, status);
        if (child < 0) {
            std::fprintf(stderr, "vantrel-sim: %s\n", error.c_str());
            // Status 2 means the run never began, so the log gets no exit event or summary.
            if (status == 2) return status;
            // As if the command had run and failed at once.
            log.Event(std::chrono::duration_cast<sim::Time>(Clock::now() - start), "exit " + std::to_string(status));
            log.Finish(SummaryOf(model, computer ? &*computer : nullptr));
            return status;
        }
    }

    // The pty, the listener and the signalfd are moved away here, but the count file's mapping
    // still belongs to socket, which must outlive the loop.
    const int status = RunEventLoop({.pty = std::move(*pty),
                                     .listener = socket->TakeListener(),
                                     .written = socket->Count(),
                                     .signals = std::move(signals),
                                     .log = log,
                                     .model = model,
                                     .computer = computer ? &*computer : nullptr,
                                     .start = start,
                                     .countsPath = options.breakFlood ? CountsBeside(socket->Path()) : ""},
                                    child);
    if (computer && !options.saveMemoryPath.empty()) {
        // The computer keeps its memory when the cable is pulled: what a run
        // left in it can be given to the next one with --memory.
        try {
            SaveMemoryImage(options.saveMemoryPath, *computer, type);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "vantrel-sim: %s\n", e.what());
            // A failed save only replaces success: a command that ended with 3 still yields 3.
            return status == 0 ? 2 : status;
        }
    }
    // Checked after the save, so the memory is written even when the number of resets is wrong.
    if (status == 0 && options.expectResets && computer && computer->Resets() != *options.expectResets) {
        std::fprintf(stderr, "vantrel-sim: the dive computer was reset %d times, not %d\n", computer->Resets(),
                     *options.expectResets);
        return 1;
    }
    return status;
}

}  // namespace live
