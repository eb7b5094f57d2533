// The order in which port lists are shown: by path, with runs of digits
// compared as numbers, so that ttyUSB2 comes before ttyUSB10 and COM9 before
// COM10. Shared by the enumerations of every OS.
#pragma once

#include <string_view>

namespace platform {

bool PortPathLess(std::string_view a, std::string_view b) noexcept;

}  // namespace platform
