// What a backup and the tool's output say about a dive computer: its interface
// type, the class's model code, memory size and the identity fields.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "device/Device.h"
#include "driver/Search.h"
#include "tool/Json.h"

namespace tool {

// The interface types as the search names them. Their values are those of the
// backup file's interface-type byte.
using search::InterfaceKind;
static_assert(static_cast<int>(InterfaceKind::D) == 1 && static_cast<int>(InterfaceKind::C2V2) == 2);

struct Identity {
    InterfaceKind type = InterfaceKind::D;
    std::int32_t modelCode = 0;
    sAPI_IdentityRecord record{};
};

// "D-type", "C2/V2-type".
std::string_view InterfaceName(InterfaceKind type);
// "D9 or D6", "Cobra2 or Vyper2": the computers behind an interface type.
std::string_view ComputersOf(InterfaceKind type);
// "d", "c2v2": the type in --interface and in the tool's JSON events.
std::string_view InterfaceCode(InterfaceKind type);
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

// Where the device takes identity words 1 to 5 from: the offset in the identity
// block (device_protocol::kIdentityBlockAddress, 40 bytes) of each word's low
// byte, its high byte after it. Words 1 and 4 are the same two bytes.
// The words are the last fields of IdentityFields.
constexpr int kIdentityWordCount = 5;
constexpr std::uint32_t kIdentityWordOffset[kIdentityWordCount] = {6, 0, 4, 6, 2};
// The words of `record` as the device forms them from an identity block.
void SetIdentityWords(sAPI_IdentityRecord& record,
                      std::span<const std::uint8_t, device_protocol::kIdentityBlockLength> block);

// "0x0012 (18)" with the field's number of hex digits.
std::string HexAndDecimal(std::uint32_t value, int hexDigits);

// The text lines shared by identify and show: "interface:       D-type (D9 or D6)\n" ...
std::string DescribeIdentity(const Identity& identity);

// The first of interface type, model code and identity fields in which two
// identities differ, named as DescribeIdentity names it, with both values
// written as it writes them ("identity byte 1", "0x12 (18)", "0x13 (19)"); none
// when they are the same computer.
struct IdentityDifference {
    std::string field;
    std::string first;
    std::string second;
};
std::optional<IdentityDifference> FirstDifference(const Identity& first, const Identity& second);

// Whether a backup's computer (`saved`, from `file`) is the one found on
// `port`: the interface type, the model code and every identity field must be
// equal. Throws Failure (identity-mismatch) that names the first that is not.
void CheckSameComputer(const Identity& saved, const Identity& found, const std::string& file, const std::string& port);

// Whether the computer found on `port` is the one the user approved (the web
// page's reset and restore send the identity its identify gave). Throws Failure
// (identity-mismatch, naming the port, with the first field that differs and
// both values) when it is not.
void CheckApproved(const Identity& approved, const Identity& found, const std::string& port);

// The fields shared by identify --json and show --json: {"interface":"D-type",
// "model_code":2,"identity_byte_1":18,...}, the values as numbers.
Json IdentityJson(const Identity& identity);

// The identity that IdentityJson gives, read back: an object with exactly its
// members ("interface" by its name, "model_code" that type's, each field an
// integer within its size). None for anything else, so that a request naming
// the computer it is meant for names it whole.
std::optional<Identity> IdentityFromJson(const Json& json);

}  // namespace tool
