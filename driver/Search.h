// The search for the dive computer on a port, as the reset tool makes it and
// the companion's jobs make it too: the D-type interface first (a D9 or D6),
// then the C2/V2-type (a Cobra2 or Vyper2), each by detection with four
// identifications, one device (one open port) at a time. What is said and done
// around each step (the console's lines, a pause, the companion's own checks)
// is the caller's, through SearchSteps.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "device/Device.h"
#include "platform/Platform.h"

namespace search {

// Numbered from 1, so that a 0 names no type.
enum class InterfaceKind : std::uint8_t { D = 1, C2V2 = 2 };

// Both types, in the order the reset tool tries them.
inline constexpr InterfaceKind kBothTypes[] = {InterfaceKind::D, InterfaceKind::C2V2};

// Identifications per interface type (Connect's attempts).
constexpr std::int32_t kDetectionAttempts = 4;

// The caller's part of each step. A step that throws ends the search there,
// with what it threw.
class SearchSteps {
public:
    virtual ~SearchSteps() = default;
    // The search of `type` begins: its device is made (the port opened as that
    // type) when this returns.
    virtual void Searching(InterfaceKind /*type*/) {}
    // Detection on the device just made: whether a dive computer answered.
    // Connect(kDetectionAttempts) by default; sAPI_Device_Not_Present counts as
    // none, as false does.
    virtual bool Detect(InterfaceKind type, sAPI_Device& device, sAPI_Comm& link);
    // No dive computer of `type` answered. Its device is still held (its port
    // open), and goes when this returns, before the next type is tried.
    virtual void NoneFound(InterfaceKind /*type*/) {}
};

// Tries `types` in turn on the port `portName` (as typed: each type opens it
// by the name the system knows it by). Each device is made into `active`, which
// is empty at the call. True: `active` holds the device whose dive computer
// answered. False: none answered, and `active` is empty. Whatever else a step
// throws (the port cannot be opened, the link fails, a cancel) passes on
// unchanged, with that step's device, if it was made, still in `active`: the
// caller decides when its port closes.
bool FindDiveComputer(const char16_t* portName, std::uint8_t* cancelFlag, platform::Platform& os,
                      std::span<const InterfaceKind> types, std::unique_ptr<sAPI_Device>& active, SearchSteps& steps);

}  // namespace search
