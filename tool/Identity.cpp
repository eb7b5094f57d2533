#include "tool/Identity.h"

#include <cstdio>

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
    return (type == InterfaceKind::D ? sAPI_Device_TypeD_Control::kHighestAddress
                                     : sAPI_Device_TypeC2V2_Control::kHighestAddress) +
           1;
}

bool IsInterfaceKind(std::uint8_t value) { return value == 1 || value == 2; }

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
    char line[80];
    std::string text;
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

void CheckSameComputer(const Identity& saved, const Identity& found, const std::string& file, const std::string& port) {
    if (saved.type != found.type) {
        throw Failure(ErrorKind::IdentityMismatch, file,
                      "the backup is of a " + std::string(InterfaceName(saved.type)) + " interface, " + port +
                          " has a " + std::string(InterfaceName(found.type)) + " one");
    }
    if (saved.modelCode != found.modelCode) {
        throw Failure(ErrorKind::IdentityMismatch, file,
                      "model code differs (backup " + std::to_string(saved.modelCode) + ", " + port + " " +
                          std::to_string(found.modelCode) + ")");
    }
    const IdentityFields a = FieldsOf(saved.record);
    const IdentityFields b = FieldsOf(found.record);
    for (int i = 0; i < kIdentityFieldCount; ++i) {
        if (a.field[i].value != b.field[i].value) {
            throw Failure(ErrorKind::IdentityMismatch, file,
                          std::string(a.field[i].name) + " differs (backup " +
                              HexAndDecimal(a.field[i].value, a.field[i].hexDigits) + ", " + port + " " +
                              HexAndDecimal(b.field[i].value, b.field[i].hexDigits) + ")");
        }
    }
}

Json IdentityJson(const Identity& identity) {
    Json json = {{"interface", std::string(InterfaceName(identity.type))}, {"model_code", identity.modelCode}};
    for (const IdentityField& f : FieldsOf(identity.record).field) json[std::string(f.jsonKey)] = f.value;
    return json;
}

}  // namespace tool
