// The dive computers: memory, identity and the answers to request frames.
#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

#include "sim/Models.h"

namespace sim {

namespace {

// IdentityBlock copies longName and built without a length check, so a name over 16 characters or
// a date over 8 would run into the fields that follow.
struct ModelData {
    Computer model;
    std::string_view name;
    InterfaceType interface;
    std::array<std::uint8_t, 4> identify;  // bytes 3 to 6 of the identify reply
    std::uint16_t modelNumber;
    std::uint8_t firmwareMajor, firmwareMinor;
    std::uint32_t serial;
    std::string_view longName;  // up to 16 characters
    std::string_view built;     // 8 digits, year month day
};

// Invented, but shaped like a real identity: model number and firmware first,
// then serial number, a readable model name and the production date.
constexpr ModelData kModels[] = {
    {Computer::D9, "D9", InterfaceType::D, {0x1D, 0x09, 0x02, 0x11}, 0x0D09, 2, 17, 31040917, "D9 WRIST", "20190614"},
    {Computer::D6, "D6", InterfaceType::D, {0x1D, 0x06, 0x01, 0x24}, 0x0D06, 1, 36, 28060455, "D6 WRIST", "20180302"},
    {Computer::Cobra2,
     "Cobra2",
     InterfaceType::C2V2,
     {0x2C, 0x02, 0x01, 0x07},
     0x0C02,
     1,
     7,
     17220381,
     "COBRA2 CONSOLE",
     "20160921"},
    {Computer::Vyper2,
     "Vyper2",
     InterfaceType::C2V2,
     {0x2F, 0x02, 0x01, 0x15},
     0x0F02,
     1,
     21,
     19530112,
     "VYPER2 WRIST",
     "20171105"},
};

// Computer::None has no row and ends in the throw, so callers that accept None must handle it
// first.
const ModelData& DataOf(Computer model) {
    for (const auto& data : kModels) {
        if (data.model == model) return data;
    }
    throw std::invalid_argument("no dive computer of that model");
}

// A count of zero is refused. Addresses here come from two bytes and counts from one, so the
// unsigned sum cannot wrap.
bool InMemory(unsigned address, unsigned count) { return count >= 1 && address + count <= kMemorySize; }

}  // namespace

InterfaceType InterfaceFor(Computer computer) {
    return computer == Computer::None ? InterfaceType::D : DataOf(computer).interface;
}

std::string_view ComputerName(Computer computer) { return computer == Computer::None ? "none" : DataOf(computer).name; }

std::string_view InterfaceName(InterfaceType type) { return type == InterfaceType::D ? "D-type" : "C2/V2-type"; }

// Case is ignored but blanks are not trimmed. Computer::None is a valid result for "none"; an
// unknown name gives nullopt.
std::optional<Computer> ParseComputer(std::string_view name) {
    std::string lower(name);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "none") return Computer::None;
    for (const auto& data : kModels) {
        std::string known(data.name);
        std::transform(known.begin(), known.end(), known.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower == known) return data.model;
    }
    return std::nullopt;
}

// For example, 1D 09 02 11 gives 07; an empty span gives 0.
std::uint8_t XorChecksum(std::span<const std::uint8_t> bytes) {
    std::uint8_t sum = 0;
    for (std::uint8_t b : bytes) sum ^= b;
    return sum;
}

std::optional<std::vector<std::uint8_t>> FrameAssembler::Push(Time at, std::uint8_t value) {
    // A gap of exactly kResyncGap still continues the frame; only a longer one drops the partial
    // bytes and lets this byte start afresh.
    if (!partial_.empty() && at - lastArrival_ > kResyncGap) partial_.clear();
    lastArrival_ = at;
    partial_.push_back(value);
    // The size test comes first because partial_[2], the payload length, must have arrived before
    // it is read. The total is three header bytes, payload and checksum: length 0 completes at 4
    // bytes, length 3 at 7. The checksum itself is left to Answer.
    if (partial_.size() >= 3 && partial_.size() == 3u + partial_[2] + 1u) {
        std::vector<std::uint8_t> frame;
        // The swap also empties partial_, so the next byte begins a new frame.
        frame.swap(partial_);
        return frame;
    }
    return std::nullopt;
}

std::array<std::uint8_t, 4> DiveComputer::IdentifyBytes(Computer model) { return DataOf(model).identify; }

std::array<std::uint8_t, kIdentitySize> DiveComputer::IdentityBlock(Computer model) {
    const ModelData& data = DataOf(model);
    std::array<std::uint8_t, kIdentitySize> block{};
    // 0-1 model number, 2-3 firmware, 4-7 serial: little-endian, as the
    // computer's own firmware keeps them.
    block[0] = static_cast<std::uint8_t>(data.modelNumber);
    block[1] = static_cast<std::uint8_t>(data.modelNumber >> 8);
    block[2] = data.firmwareMinor;
    block[3] = data.firmwareMajor;
    // The D9's serial 31040917 is 0x01D9A595 and is stored as 95 A5 D9 01.
    for (int i = 0; i < 4; ++i) block[4 + i] = static_cast<std::uint8_t>(data.serial >> (8 * i));
    // 8-23 model name, blank-padded; 24-31 production date; 32-39 unused (0xFF, erased flash).
    std::fill(block.begin() + 8, block.begin() + 24, std::uint8_t{' '});
    // Goes over the blanks, so a shorter name keeps its padding: "D9 WRIST" fills 8-15 and leaves
    // 16-23 blank.
    std::copy(data.longName.begin(), data.longName.end(), block.begin() + 8);
    std::copy(data.built.begin(), data.built.end(), block.begin() + 24);
    std::fill(block.begin() + 32, block.end(), std::uint8_t{0xFF});
    return block;
}

std::uint8_t DiveComputer::InitialByte(Computer model, std::uint16_t address) {
    // Stands for the dive log: different at every neighbouring address and per
    // model, so a read from the wrong place or the wrong computer shows.
    const unsigned seed = DataOf(model).modelNumber;
    // Only the low byte survives. The shifted term keeps the pattern from repeating every 256
    // bytes: on the D9, address 0 gives 0x09, address 1 gives 0xA6 and address 0x100 gives 0x0A.
    return static_cast<std::uint8_t>(address * 0x9Du + (address >> 8) + seed);
}

DiveComputer::DiveComputer(Computer model) : model_(model) {
    if (model == Computer::None) throw std::invalid_argument("Computer::None has no dive computer");
    for (std::size_t a = 0; a < kMemorySize; ++a) memory_[a] = InitialByte(model, static_cast<std::uint16_t>(a));
    const auto block = IdentityBlock(model);
    // Must follow the fill above, which would otherwise overwrite the identity.
    std::copy(block.begin(), block.end(), memory_.begin() + kIdentityAddress);
}

// An empty result means silence: a malformed or unknown request gets no error reply, and a reset
// is carried out without an answer.
std::vector<std::uint8_t> DiveComputer::Answer(std::span<const std::uint8_t> frame) {
    // The size check guards frame[2]; afterwards the length byte and the real size are known to
    // agree.
    if (frame.size() < 4 || frame.size() != 3u + frame[2] + 1u) return {};
    const auto body = frame.first(frame.size() - 1);
    if (XorChecksum(body) != frame.back() || body[1] != 0x00) return {};

    std::vector<std::uint8_t> reply;
    switch (body[0]) {
        case kIdentifyCommand: {
            if (body[2] != 0) return {};
            // Taken from the model table, not from memory_, so a write request cannot change it.
            const auto id = IdentifyBytes(model_);
            reply = {kIdentifyCommand, 0x00, 0x04, id[0], id[1], id[2], id[3]};
            break;
        }
        case kReadCommand: {
            if (body[2] != 3) return {};
            // Addresses travel high byte first, unlike the little-endian identity block: payload
            // 01 20 10 asks for 16 bytes from 0x0120.
            const unsigned address = (unsigned{body[3]} << 8) | body[4];
            const unsigned count = body[5];
            if (!InMemory(address, count)) return {};
            // The request's header is repeated with its length byte still 3, which does not count
            // the data after it. A read of 16 bytes is answered with 6 + 16 + 1 = 23 bytes.
            reply.assign(body.begin(), body.begin() + 6);
            reply.insert(reply.end(), memory_.begin() + address, memory_.begin() + address + count);
            break;
        }
        case kWriteCommand: {
            // A shorter payload would leave body[3] to body[5] out of range.
            if (body.size() < 6) return {};
            const unsigned address = (unsigned{body[3]} << 8) | body[4];
            const unsigned count = body[5];
            // The length byte covers address, count and data, so 252 data bytes is the most a
            // write can carry. The cast wraps for larger counts, and the comparison with the real
            // size refuses those.
            if (body[2] != static_cast<std::uint8_t>(count + 3) || body.size() != 6 + count ||
                !InMemory(address, count))
                return {};
            std::copy(body.begin() + 6, body.end(), memory_.begin() + address);
            // The reply confirms address and count but does not send the data back.
            reply.assign(body.begin(), body.begin() + 6);
            break;
        }
        case kResetCommand:
            if (body[2] != 0) return {};
            ++resets_;
            // Only the settings and the log index are refilled; the rest of memory_ keeps its
            // contents.
            std::fill_n(memory_.begin() + kSettingsAddress, kSettingsSize, kFactorySetting);
            std::fill_n(memory_.begin() + kLogIndexAddress, kLogIndexSize, kErasedLog);
            return {};
        default: return {};
    }
    // The checksum is computed before the byte is appended, so it covers everything but itself.
    reply.push_back(XorChecksum(reply));
    return reply;
}

}  // namespace sim
