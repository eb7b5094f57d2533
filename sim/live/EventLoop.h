// vantrel-sim's event loop: host bytes from the pty master paced at 9600
// baud into the model, the model's bytes back to the master when due, line
// reports and drains from the modem-line library, and the signals that end it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "platform/posix/UniqueFd.h"
#include "sim/LineProtocol.h"
#include "sim/Models.h"
#include "sim/WireLog.h"
#include "sim/host/Pty.h"

namespace live {

using Clock = std::chrono::steady_clock;
using platform::posix::UniqueFd;

struct LoopParts {
    host::Pty pty;
    UniqueFd listener;  // the line socket, listening
    // The count file beside it, mapped (null: none): the bytes the host has
    // written to the port so far, and those of them that have left the wire.
    vantrel_lines_count* written;
    UniqueFd signals;  // a signalfd for SIGINT, SIGTERM, SIGHUP and SIGCHLD
    sim::WireLogWriter& log;
    sim::DownloadInterface& model;
    const sim::DiveComputer* computer;  // null: an interface alone
    Clock::time_point start;            // time 0 of the model and the log
    // With a path, the line is held in break: breaks are counted in that file
    // for the modem-line library (LineProtocol.h) every few ms and with every
    // byte toward the host, which goes as 0x00; empty: bytes as sent.
    std::string countsPath;
};

// Runs until `child` exits (its status, logged as "exit N") or, without a
// child (-1), until a stop signal (0); 2 when polling fails. Ends the log with
// the summary.
int RunEventLoop(LoopParts parts, pid_t child);

// The summary's counts as they stand.
sim::Summary SummaryOf(const sim::DownloadInterface& model, const sim::DiveComputer* computer);

}  // namespace live
