// The JSON the API shows of a port and of a backup file. Apart from the server's
// code, because the Windows headers that Asio brings in would take the names of
// the device layer's constants (NOPARITY and the like) for their own macros.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/SerialPorts.h"
#include "tool/serve/JobRunner.h"

namespace tool::serve {

// As `ports --json` gives each port.
Json PortJson(const platform::SerialPortInfo& port);

// As `show --json` gives a sound backup; for a file that is not one, null and
// `problem` says what is wrong ("memory CRC mismatch ...").
Json ShowBackup(std::span<const std::uint8_t> file, std::string& problem);

// Whether `json` names a computer as identify gives it (IdentityFromJson takes it).
bool IsIdentity(const Json& json);

}  // namespace tool::serve
