// Progress of a whole-memory read on stderr. At a terminal, one line redrawn in
// place:
//
//   [##############----------------]  45%  14760/32767 bytes  1:38 left
//
// ending with a newline; elsewhere one plain line at each tenth:
//
//   backup: 40% (13200 of 32767 bytes)
#pragma once

#include <cstdint>
#include <string>

#include "tool/Environment.h"

namespace tool {

class ProgressView {
public:
    ProgressView(Environment& env, std::string label, std::uint32_t total);
    ProgressView(const ProgressView&) = delete;
    ProgressView& operator=(const ProgressView&) = delete;
    ~ProgressView();

    // Called through the device's OnProgress with its tracker's values.
    void Show(std::int32_t percent, std::uint32_t done);
    // Ends a bar's line (once); nothing for plain lines.
    void End();

    // The bar's line for these values, as drawn at a terminal of `width` columns
    // (without the carriage return). For tests and the README.
    static std::string BarLine(std::int32_t percent, std::uint32_t done, std::uint32_t total,
                               std::int64_t secondsLeft, int width);

private:
    Environment& env_;
    std::string label_;
    std::uint32_t total_;
    bool terminal_;
    int width_;
    std::int64_t start_;
    int lastTenth_ = 0;
    bool drawn_ = false;
};

}  // namespace tool
