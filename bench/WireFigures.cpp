#include "bench/WireFigures.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

namespace bench {

PortFigures ReadPortFigures(const std::vector<sim::WireEvent>& log) {
    const double byteMs = static_cast<double>(sim::kByteTime9600.count()) / 1000.0;
    PortFigures f;
    // The host's bytes up to the next line of another kind are one request:
    // the log takes a frame written at once in one piece.
    std::vector<std::uint8_t> request, previous;
    bool previousTurned = false;  // the line turned for a reply to the previous request
    bool echoDue = false;
    std::optional<double> echoEndMs;  // an echo whose turn is awaited
    const auto endRequest = [&] {
        if (request.empty()) return;
        // A request that wanted a reply, sent again: the reply did not come
        // right. The resets, which want none, follow each other by plan.
        if (previousTurned && request == previous) ++f.madeAgain;
        previous = std::move(request);
        previousTurned = false;
        request.clear();
    };
    for (const sim::WireEvent& e : log) {
        switch (e.kind) {
            case sim::WireEvent::Kind::Host:
                // The simulator took the bytes at e.ms; the first has arrived a byte time later.
                if (f.firstRequestMs < 0) f.firstRequestMs = e.ms + byteMs;
                request.insert(request.end(), e.bytes.begin(), e.bytes.end());
                echoDue = true;
                break;
            case sim::WireEvent::Kind::Sent: break;
            case sim::WireEvent::Kind::Peer: {
                endRequest();
                if (e.bytes.empty()) break;
                // A line's time is its first byte's arrival; the rest follow back to back.
                const double endMs = e.ms + static_cast<double>(e.bytes.size() - 1) * byteMs;
                f.lastReplyMs = endMs;
                if (echoDue) echoEndMs = endMs;
                echoDue = false;
                break;
            }
            case sim::WireEvent::Kind::Lines:
                endRequest();
                if (e.rts && echoEndMs) {
                    f.turnsMs.push_back(e.ms - *echoEndMs);
                    previousTurned = true;
                    echoEndMs.reset();
                }
                break;
            case sim::WireEvent::Kind::Other: endRequest(); break;
        }
    }
    endRequest();
    return f;
}

double Percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

}  // namespace bench
