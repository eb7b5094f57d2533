// What a simulator's wire log says about the program on its port: how soon it
// turned the line toward the host after each echo, which requests it had to
// make again, and when its first request and its last reply arrived. The same
// reading serves the tool and the plain client, so that the two compare like
// with like.
#pragma once

#include <vector>

#include "sim/WireLog.h"

namespace bench {

struct PortFigures {
    // For each exchange that turned the line: the turn toward the host (the
    // moment of the program's call), ms after the echo's last byte arrived.
    std::vector<double> turnsMs;
    // Requests that repeat the request before them: each is a reply that did
    // not come right (lost, cut short, damaged) and was asked for again.
    int madeAgain = 0;
    double firstRequestMs = -1;  // the first request's first byte reached the interface, in the log's ms
    double lastReplyMs = -1;     // the last byte toward the host arrived, in the log's ms
    double SpanMs() const { return lastReplyMs - firstRequestMs; }
};

// Reads the log of a D-type interface (RTS high turns the line toward the host).
PortFigures ReadPortFigures(const std::vector<sim::WireEvent>& log);

// The value at `share` (0 to 1) of the sorted values, by nearest rank (the
// median at 0.5, p99 at 0.99); 0 for none.
double Percentile(std::vector<double> values, double share);

}  // namespace bench
