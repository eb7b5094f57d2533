#include "tool/Progress.h"

#include <algorithm>
#include <cstdio>

namespace tool {

namespace {
constexpr int kDefaultWidth = 80;
constexpr int kMaxBar = 40;
constexpr int kMinBar = 10;
}  // namespace

ProgressView::ProgressView(Environment& env, std::string label, std::uint32_t total)
    : env_(env),
      label_(std::move(label)),
      total_(total),
      terminal_(env.IsTerminal(platform::Stream::Err)),
      width_(env.TerminalWidth(platform::Stream::Err)),
      start_(env.Milliseconds()) {
    if (width_ <= 0) width_ = kDefaultWidth;
}

ProgressView::~ProgressView() { End(); }

std::string ProgressView::BarLine(std::int32_t percent, std::uint32_t done, std::uint32_t total,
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
    if (bar >= kMinBar) {
        const int filled = percent * bar / 100;
        line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
               std::string(static_cast<std::size_t>(bar - filled), '-') + "]";
    }
    return line + text;
}

void ProgressView::Show(std::int32_t percent, std::uint32_t done) {
    // The tracker rounds: 99.6 % shows as 100 while the last reads are still to
    // come. 100 % is kept for the end.
    percent = std::clamp(percent, 0, 100);
    if (done < total_ && percent == 100) percent = 99;
    if (terminal_) {
        std::int64_t left = -1;
        if (done > 0) {
            const std::int64_t elapsed = env_.Milliseconds() - start_;
            const std::int64_t ms = elapsed * static_cast<std::int64_t>(total_ - std::min(done, total_)) / done;
            left = (ms + 999) / 1000;
        }
        std::string line = BarLine(percent, done, total_, left, width_);
        // Padded over whatever a longer line before it left behind.
        if (static_cast<int>(line.size()) < width_ - 1) line.append(static_cast<std::size_t>(width_ - 1) - line.size(), ' ');
        env_.Err("\r" + line);
        drawn_ = true;
        return;
    }
    const int tenth = percent / 10;
    if (tenth <= lastTenth_) return;
    lastTenth_ = tenth;
    char line[96];
    std::snprintf(line, sizeof line, "%s: %d%% (%u of %u bytes)\n", label_.c_str(), tenth * 10,
                  static_cast<unsigned>(done), static_cast<unsigned>(total_));
    env_.Err(line);
}

void ProgressView::End() {
    if (!drawn_) return;
    drawn_ = false;
    env_.Err("\n");
}

}  // namespace tool
