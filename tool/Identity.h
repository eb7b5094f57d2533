// What a backup and the tool's output say about a dive computer: its interface
// type, the class's model code, memory size and the identity fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "device/Device.h"

namespace tool {

// The values are those of the backup file's interface-type byte.
enum class InterfaceKind : std::uint8_t { D = 1, C2V2 = 2 };

struct Identity {
    InterfaceKind type = InterfaceKind::D;
    std::int32_t modelCode = 0;
    sAPI_IdentityRecord record{};
};

// "D-type", "C2/V2-type".
std::string_view InterfaceName(InterfaceKind type);
// The class's model code: 2 (D-type), 4 (C2/V2-type).
std::int32_t ModelCodeOf(InterfaceKind type);
// Address 0 up to the class's highest address: 32,767 or 32,760 bytes.
std::uint32_t MemorySizeOf(InterfaceKind type);
// True for 1 and 2.
bool IsInterfaceKind(std::uint8_t value);

// The identity fields in order, as (name, value, hex digits), e.g.
// ("identity byte 1", 0x12, 2).
struct IdentityField {
    std::string_view name;     // "identity byte 1"
    std::string_view jsonKey;  // "identity_byte_1"
    std::uint32_t value;
    int hexDigits;
};
constexpr int kIdentityFieldCount = 9;
struct IdentityFields {
    IdentityField field[kIdentityFieldCount];
};
IdentityFields FieldsOf(const sAPI_IdentityRecord& record);

// "0x0012 (18)" with the field's number of hex digits.
std::string HexAndDecimal(std::uint32_t value, int hexDigits);

// The text lines shared by identify and show: "interface:       D-type\n" ...
std::string DescribeIdentity(const Identity& identity);

// Whether a backup's computer (`saved`, from `file`) is the one found on
// `port`: the interface type, the model code and every identity field must be
// equal. Throws Failure (identity-mismatch) that names the first that is not.
void CheckSameComputer(const Identity& saved, const Identity& found, const std::string& file,
                       const std::string& port);

}  // namespace tool
