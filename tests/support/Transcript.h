// What the reset tool writes on its console, part by part, with the line
// break the console gets: "\n" on POSIX; "\r\n" on Windows, where the C
// runtime's text mode turns every "\n" into it.
#pragma once

#include <string>
#include <utility>

namespace test_support {

class Transcript {
    std::string newline_;  // first: the texts below are made with it

public:
    explicit Transcript(std::string newline) : newline_(std::move(newline)) {}

    const std::string banner = Lines("\nVantrel\n\n   <attribution>\n");
    const std::string usage = Lines("\nUsage: Vantrel.exe <port>\n\n");
    const std::string searchingD = Lines("\nSearching for D9/D6 Interface\n");
    const std::string dNotFound = Lines("\n     D Model Not Found\n");
    const std::string searchingC2V2 = Lines("\nSearching for C2/V2 Interface\n");
    const std::string reset = Lines("\nBeginning Reset Proceedure\nSuccess\n");
    const std::string error = Lines("\nAn Error has Occurred!\n");
    const std::string noDevice = Lines("\n     No Device Found\n\n");

    // The banner's attribution is the tool's own one-line text: any one line,
    // indented by three blanks, stands for it, and is shown as the banner's.
    std::string WithAttributionMarked(const std::string& out) const {
        const std::string head = Lines("\nVantrel\n\n   ");
        if (out.rfind(head, 0) != 0) return out;
        const auto end = out.find(newline_, head.size());
        if (end == std::string::npos || end == head.size() || out[head.size()] == ' ') return out;
        return banner + out.substr(end + newline_.size());
    }

private:
    std::string Lines(const std::string& text) const {
        std::string out;
        for (char c : text) {
            if (c == '\n') {
                out += newline_;
            } else {
                out += c;
            }
        }
        return out;
    }
};

}  // namespace test_support
