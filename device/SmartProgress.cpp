#include "device/SmartProgress.h"

#include <cmath>
#include <limits>

namespace {

// The rounded quotient as a 32-bit integer. Only odd pairs (a negative Position
// against a Maximum of 0 gives -infinity; a Position near the end of the range
// against a Maximum near 0 gives billions) leave the range, and converting those
// would be undefined: they are held at the percentage they run towards, 0 below
// and 100 above. Nothing else is clamped, so the quotient stays exact wherever
// it is defined.
std::int32_t ToPercent(double rounded) {
    if (std::isnan(rounded)) return 0;
    if (rounded < static_cast<double>(std::numeric_limits<std::int32_t>::min())) return 0;
    if (rounded > static_cast<double>(std::numeric_limits<std::int32_t>::max())) return 100;
    return static_cast<std::int32_t>(rounded);
}

}  // namespace

TSmartProgress::~TSmartProgress() = default;

std::int32_t TSmartProgress::Update() {
    if (Position == 0) {
        Percent = 0;
    } else if (Position >= Maximum) {
        Percent = 100;
    } else {
        // In this order and in double precision: the result differs from
        // 100 * Position / Maximum where the exact value ends in .5.
        const double quotient = static_cast<double>(Maximum) / static_cast<double>(Position);
        const double share = 100.0 / quotient;
        Percent = ToPercent(std::floor(share + 0.5));
    }
    if (OnProgress != nullptr) OnProgress(Percent);
    return Percent;
}
