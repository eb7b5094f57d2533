/*
 * Turns a serial port or a backup's bytes into flat JSON objects and tells whether JSON parses as
 * an identity; the functions share no state.
 */
#include "tool/serve/Views.h"

#include "platform/Clock.h"
#include "tool/BackupFile.h"
#include "tool/Identity.h"

namespace tool::serve {

Json PortJson(const platform::SerialPortInfo& port) {
    // An absent USB id becomes null, so its key stays; 0x0403 shows as 1027.
    const auto number = [](const std::optional<std::uint16_t>& v) { return v ? Json(*v) : Json(nullptr); };
    return {
        {"path", port.path},
        {"name", port.name},
        {"usb_vendor", number(port.usbVendor)},
        {"usb_product", number(port.usbProduct)},
        {"manufacturer", port.manufacturer},
        {"product", port.product},
        {"serial_number", port.serialNumber},
        {"driver", port.driver},
        {"friendly_name", port.friendlyName},
        {"by_id_path", port.byIdPath},
    };
}

Json ShowBackup(std::span<const std::uint8_t> file, std::string& problem) {
    Backup backup;
    // Only DamagedBackup becomes null with `problem` set; other exceptions reach the caller.
    // Success leaves `problem` untouched, so test the result.
    try {
        backup = DecodeBackup(file);
    } catch (const DamagedBackup& e) {
        problem = e.what();
        return nullptr;
    }
    const BackupHeader& h = backup.header;
    // The version is the constant kVersion, not a value taken from the decoded header.
    Json shown = {
        {"format_version", backup_format::kVersion},
        {"interface", InterfaceName(h.identity.type)},
        {"model_code", h.identity.modelCode},
    };
    // These keys join the fixed ones at the top level, so a jsonKey equal to "model_code" would
    // overwrite it.
    for (const IdentityField& f : FieldsOf(h.identity.record).field) shown[std::string(f.jsonKey)] = f.value;
    shown["memory_size"] = h.memorySize;
    shown["memory_crc32"] = h.memoryCrc;
    shown["time"] = platform::FormatUtc(h.utcSeconds);
    shown["utc_seconds"] = h.utcSeconds;
    return shown;
}

bool IsIdentity(const Json& json) { return IdentityFromJson(json).has_value(); }

}  // namespace tool::serve
