#include "Live.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace e2e {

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

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    std::string s;
    for (std::uint8_t b : bytes) {
        char two[4];
        std::snprintf(two, sizeof two, s.empty() ? "%02X" : " %02X", b);
        s += two;
    }
    return s;
}

void ExpectEveryRequestLeftBeforeTheLineTurned(const std::vector<WireEvent>& log) {
    std::size_t request = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].kind != WireEvent::Kind::Host) continue;
        const WireEvent* sentWith = nullptr;
        for (std::size_t k = i; k-- > 0;) {
            if (log[k].kind == WireEvent::Kind::Lines) {
                sentWith = &log[k];
                break;
            }
        }
        const WireEvent* sent = nullptr;
        for (std::size_t k = i + 1; k < log.size() && !sent; ++k) {
            if (log[k].kind == WireEvent::Kind::Sent) sent = &log[k];
        }
        // Up to the next bytes the host wrote (the rest of this request, if it
        // came in two reads, is checked with those).
        const WireEvent* turned = nullptr;
        for (std::size_t k = i + 1; k < log.size() && !turned && log[k].kind != WireEvent::Kind::Host; ++k) {
            if (log[k].kind == WireEvent::Kind::Lines && sentWith && log[k].rts != sentWith->rts) turned = &log[k];
        }
        EXPECT_NE(sent, nullptr) << "request " << request << " never left: " << log[i].text;
        if (sent && turned) {
            EXPECT_GE(turned->ms, sent->ms) << "request " << request << " (" << log[i].text << ") still on the wire at "
                                            << turned->text << "; it left at " << sent->ms;
        }
        ++request;
    }
}

Simulator::Simulator(const std::vector<std::string>& args) : logPath_(dir_.File("wire.log")) {
    std::vector<std::string> argv{kSimulator, "--log", logPath_};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<Process>(argv);
    const bool started = process_->WaitFor(
        [](const std::string&, const std::string& err) {
            const auto at = err.find("\nlines: ");
            return at != std::string::npos && err.find('\n', at + 1) != std::string::npos;
        },
        Ms{10'000});
    if (!started) {
        throw std::runtime_error("vantrel-sim did not start: " + process_->Stderr());
    }
    const std::string& err = process_->Stderr();
    auto value = [&](const std::string& key) {
        const auto at = err.find(key);
        const auto end = err.find('\n', at);
        return err.substr(at + key.size(), end - at - key.size());
    };
    port_ = value("port: ");
    socket_ = value("lines: ");
}

std::map<std::string, std::string> Simulator::Env() const {
    auto env = PreloadEnv();
    env["VANTREL_SIM_LINES"] = socket_;
    return env;
}

}  // namespace e2e
