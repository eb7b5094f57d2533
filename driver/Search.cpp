#include "driver/Search.h"

#include <string>

#include "errors/Errors.h"
#include "platform/SerialPorts.h"

namespace search {

bool SearchSteps::Detect(InterfaceKind /*type*/, sAPI_Device& device, sAPI_Comm& /*link*/) {
    device.Connect(kDetectionAttempts);
    return true;
}

bool FindDiveComputer(const char16_t* portName, std::uint8_t* cancelFlag, platform::Platform& os,
                      std::span<const InterfaceKind> types, std::unique_ptr<sAPI_Device>& active, SearchSteps& steps) {
    for (const InterfaceKind type : types) {
        steps.Searching(type);
        // On Windows a bare COM10 and above needs its device prefix; all else unchanged.
        const std::u16string toOpen = platform::PortNameToOpen(portName);
        bool found = false;
        // Making the device and detecting are one step: only
        // sAPI_Device_Not_Present moves the search on.
        try {
            sAPI_Comm* link = nullptr;
            if (type == InterfaceKind::D) {
                auto device = std::make_unique<sAPI_Device_TypeD_Control>(toOpen.c_str(), cancelFlag, os);
                link = device.get();
                active = std::move(device);
            } else {
                auto device = std::make_unique<sAPI_Device_TypeC2V2_Control>(toOpen.c_str(), cancelFlag, os);
                link = device.get();
                active = std::move(device);
            }
            found = steps.Detect(type, *active, *link);
        } catch (sAPI_Device_Not_Present&) {}
        if (found) return true;
        steps.NoneFound(type);
        active.reset();  // closes the port before the other type opens it
    }
    return false;
}

}  // namespace search
