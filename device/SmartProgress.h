// Progress as a whole percentage of a position against a maximum, handed to an
// optional callback on every update. Its owner writes Maximum and Position
// directly and then calls Update; the tracker decides nothing on its own.
#pragma once

#include <cstdint>

class TSmartProgress {
public:
    using ProgressCallback = void (*)(std::int32_t percent);

    TSmartProgress() = default;
    TSmartProgress(const TSmartProgress&) = default;
    TSmartProgress& operator=(const TSmartProgress&) = default;
    virtual ~TSmartProgress();

    // Recomputes Percent, hands it to OnProgress (also when it has not changed)
    // and returns it.
    std::int32_t Update();

    std::int32_t Maximum = 100;
    std::int32_t Position = 0;
    // Nothing reads it before the first Update; it starts at 0 so that nothing
    // can read an indeterminate value either.
    std::int32_t Percent = 0;
    ProgressCallback OnProgress = nullptr;  // not owned
};
