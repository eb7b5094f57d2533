/*
 * Turns a dive computer's identity into text and JSON, reads it back from JSON, and compares two
 * identities. FieldsOf is the centre: it lays the record out as one ordered table of labels, keys,
 * values and widths, which the printing, comparing and JSON code all walk. The two checks build on
 * FirstDifference and throw an identity mismatch, so returning normally means the identities
 * agree. Reading JSON is strict and gives no identity at all unless every entry fits.
 */
#include "tool/Identity.h"

#include <cstdio>

#include "platform/Text.h"
#include "tool/Failure.h"
#include "tool/Output.h"

namespace tool {

std::string_view InterfaceName(InterfaceKind type) { return type == InterfaceKind::D ? "D-type" : "C2/V2-type"; }

std::string_view ComputersOf(InterfaceKind type) { return type == InterfaceKind::D ? "D9 or D6" : "Cobra2 or Vyper2"; }

std::string_view InterfaceCode(InterfaceKind type) { return type == InterfaceKind::D ? "d" : "c2v2"; }

std::int32_t ModelCodeOf(InterfaceKind type) {
    return type == InterfaceKind::D ? sAPI_Device_TypeD_Control::kModel : sAPI_Device_TypeC2V2_Control::kModel;
}

std::uint32_t MemorySizeOf(InterfaceKind type) {
    // Addresses start at 0, so the size is one more than the highest: a highest address of 0x1FF
    // would mean 0x200 bytes.
    return (type == InterfaceKind::D ? sAPI_Device_TypeD_Control::kHighestAddress
                                     : sAPI_Device_TypeC2V2_Control::kHighestAddress) +
           1;
}

// Tests a raw byte before it is used as an interface kind; 0 and everything above 2 are refused.
bool IsInterfaceKind(std::uint8_t value) { return value == 1 || value == 2; }

// The order is a contract: IdentityFromJson stores values by their position here, and
// FirstDifference reports the earliest entry that differs. The last number is the count of hex
// digits, from which IdentityFromJson also derives the largest value allowed.
IdentityFields FieldsOf(const sAPI_IdentityRecord& r) {
    return IdentityFields{{
        {"identity byte 1", "identity_byte_1", r.IdentityByte1, 2},
        {"identity byte 2", "identity_byte_2", r.IdentityByte2, 2},
        {"identity byte 3", "identity_byte_3", r.IdentityByte3, 2},
        {"identity byte 4", "identity_byte_4", r.IdentityByte4, 2},
        {"identity word 1", "identity_word_1", r.IdentityWord1, 4},
        {"identity word 2", "identity_word_2", r.IdentityWord2, 4},
        {"identity word 3", "identity_word_3", r.IdentityWord3, 4},
        {"identity word 4", "identity_word_4", r.IdentityWord4, 4},
        {"identity word 5", "identity_word_5", r.IdentityWord5, 4},
    }};
}

std::string HexAndDecimal(std::uint32_t value, int hexDigits) {
    return Hex(value, hexDigits) + " (" + std::to_string(value) + ")";
}

std::string DescribeIdentity(const Identity& identity) {
    // snprintf cuts off a line that does not fit, newline included. The longest label, "identity
    // byte 1:", takes 16 characters and so leaves one space in the 17-wide column; a longer one
    // would push its value out of line.
    char line[80];
    std::string text;
    // The views are copied into strings because %s needs a terminating null, which a string_view
    // does not promise. The temporaries last until the call returns.
    std::snprintf(line, sizeof line, "%-17s%s (%s)\n", "interface:", std::string(InterfaceName(identity.type)).c_str(),
                  std::string(ComputersOf(identity.type)).c_str());
    text += line;
    std::snprintf(line, sizeof line, "%-17s%d\n", "model code:", static_cast<int>(identity.modelCode));
    text += line;
    for (const IdentityField& f : FieldsOf(identity.record).field) {
        std::snprintf(line, sizeof line, "%-17s%s\n", (std::string(f.name) + ":").c_str(),
                      HexAndDecimal(f.value, f.hexDigits).c_str());
        text += line;
    }
    return text;
}

// Fills in the five words only; the four identity bytes of the record keep what they held.
void SetIdentityWords(sAPI_IdentityRecord& record,
                      std::span<const std::uint8_t, device_protocol::kIdentityBlockLength> block) {
    const auto word = [&](int i) {
        const std::uint32_t low = kIdentityWordOffset[i];
        // Low byte first: 0x34 followed by 0x12 gives 0x1234. Each offset must leave room for the
        // byte after it within the block.
        return static_cast<std::uint16_t>(block[low] | (block[low + 1] << 8));
    };
    record.IdentityWord1 = word(0);
    record.IdentityWord2 = word(1);
    record.IdentityWord3 = word(2);
    record.IdentityWord4 = word(3);
    record.IdentityWord5 = word(4);
}

// Compares from the general to the particular and stops at the first mismatch, so a different
// interface is reported as such and not as a differing field. `first` and `second` in the result
// keep the order of the arguments, which the callers' messages rely on.
std::optional<IdentityDifference> FirstDifference(const Identity& first, const Identity& second) {
    if (first.type != second.type) {
        return IdentityDifference{"interface", std::string(InterfaceName(first.type)),
                                  std::string(InterfaceName(second.type))};
    }
    if (first.modelCode != second.modelCode) {
        return IdentityDifference{"model code", std::to_string(first.modelCode), std::to_string(second.modelCode)};
    }
    const IdentityFields a = FieldsOf(first.record);
    const IdentityFields b = FieldsOf(second.record);
    for (int i = 0; i < kIdentityFieldCount; ++i) {
        if (a.field[i].value != b.field[i].value) {
            return IdentityDifference{std::string(a.field[i].name),
                                      HexAndDecimal(a.field[i].value, a.field[i].hexDigits),
                                      HexAndDecimal(b.field[i].value, b.field[i].hexDigits)};
        }
    }
    return std::nullopt;
}

void CheckSameComputer(const Identity& saved, const Identity& found, const std::string& file, const std::string& port) {
    const std::optional<IdentityDifference> differs = FirstDifference(saved, found);
    if (!differs) return;
    const std::string shown = platform::ShownName(port);
    // FirstDifference tests the type before anything else, so here `differs` holds the two
    // interface names, which fit into a sentence of their own.
    if (saved.type != found.type) {
        throw Failure(
            ErrorKind::IdentityMismatch, file,
            "the backup is of a " + differs->first + " interface, " + shown + " has a " + differs->second + " one");
    }
    throw Failure(ErrorKind::IdentityMismatch, file,
                  differs->field + " differs (backup " + differs->first + ", " + shown + " " + differs->second + ")");
}

// Names the port as the subject, where CheckSameComputer names the backup file: here both
// identities come from a computer, and no file is involved.
void CheckApproved(const Identity& approved, const Identity& found, const std::string& port) {
    const std::optional<IdentityDifference> differs = FirstDifference(approved, found);
    if (!differs) return;
    throw Failure(ErrorKind::IdentityMismatch, port,
                  "the computer on the cable is not the one identified (" + differs->field + ": identified " +
                      differs->first + ", on the cable " + differs->second + "); nothing was done");
}

// Writes 11 entries, the interface, the model code and the nine fields, which is exactly the
// number IdentityFromJson demands. The values are plain numbers, not hex text.
Json IdentityJson(const Identity& identity) {
    Json json = {{"interface", std::string(InterfaceName(identity.type))}, {"model_code", identity.modelCode}};
    for (const IdentityField& f : FieldsOf(identity.record).field) json[std::string(f.jsonKey)] = f.value;
    return json;
}

std::optional<Identity> IdentityFromJson(const Json& json) {
    // The exact count, together with the lookup of each expected key below, also rules out unknown
    // extra keys.
    if (!json.is_object() || json.size() != 2 + kIdentityFieldCount) return std::nullopt;
    const auto name = json.find("interface");
    if (name == json.end() || !name->is_string()) return std::nullopt;
    Identity identity;
    if (*name == InterfaceName(InterfaceKind::D)) {
        identity.type = InterfaceKind::D;
    } else if (*name == InterfaceName(InterfaceKind::C2V2)) {
        identity.type = InterfaceKind::C2V2;
    } else {
        return std::nullopt;
    }
    // A JSON integer from 0 to `most` (parsed text holds it unsigned, a value
    // made here signed).
    const auto number = [&](std::string_view key, std::uint32_t most) -> std::optional<std::uint32_t> {
        const auto found = json.find(key);
        if (found == json.end() || !found->is_number_integer()) return std::nullopt;
        if (found->is_number_unsigned()) {
            const auto value = found->get<std::uint64_t>();
            // Compared at full width before narrowing: 4294967297 would turn into 1 if it were
            // cast first.
            if (value > most) return std::nullopt;
            return static_cast<std::uint32_t>(value);
        }
        const auto value = found->get<std::int64_t>();
        // The sign is tested here because a negative number would become a large positive one in
        // the cast.
        if (value < 0 || value > most) return std::nullopt;
        return static_cast<std::uint32_t>(value);
    };
    // The limit is the largest 32-bit signed value, so the cast below cannot turn the code
    // negative. The code must also belong to the interface just read; one that fits the other type
    // is refused.
    const auto model = number("model_code", 0x7FFFFFFF);
    if (!model || static_cast<std::int32_t>(*model) != ModelCodeOf(identity.type)) return std::nullopt;
    identity.modelCode = static_cast<std::int32_t>(*model);
    std::uint32_t values[kIdentityFieldCount] = {};
    // Used for the keys and widths alone; the values in this table are not read.
    const IdentityFields fields = FieldsOf(identity.record);
    for (int i = 0; i < kIdentityFieldCount; ++i) {
        const IdentityField& f = fields.field[i];
        // Two hex digits mean a byte, at most 255; the others are words, at most 65535. A byte
        // field holding 256 makes the whole identity invalid.
        const auto value = number(f.jsonKey, f.hexDigits == 2 ? 0xFFu : 0xFFFFu);
        if (!value) return std::nullopt;
        values[i] = *value;
    }
    // The positions repeat FieldsOf's order, 0 to 3 for the bytes and 4 to 8 for the words, so a
    // change to that table has to be made here too. The casts lose nothing, since each value was
    // checked against its field's limit.
    sAPI_IdentityRecord& r = identity.record;
    r.IdentityByte1 = static_cast<std::uint8_t>(values[0]);
    r.IdentityByte2 = static_cast<std::uint8_t>(values[1]);
    r.IdentityByte3 = static_cast<std::uint8_t>(values[2]);
    r.IdentityByte4 = static_cast<std::uint8_t>(values[3]);
    r.IdentityWord1 = static_cast<std::uint16_t>(values[4]);
    r.IdentityWord2 = static_cast<std::uint16_t>(values[5]);
    r.IdentityWord3 = static_cast<std::uint16_t>(values[6]);
    r.IdentityWord4 = static_cast<std::uint16_t>(values[7]);
    r.IdentityWord5 = static_cast<std::uint16_t>(values[8]);
    return identity;
}

}  // namespace tool
