// identify: asks the dive computer on a serial port who it is, with Vantrel's
// device library as installed. One identification on a D-type interface (D9,
// D6), then on a C2/V2-type one (Cobra2, Vyper2); prints what the first that
// answers says about itself.
//
//   identify /dev/ttyUSB0        (Linux, macOS)
//   identify COM3                (Windows)
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <vantrel/device/Device.h>
#include <vantrel/platform/Text.h>

namespace {

template <class Interface>
std::unique_ptr<sAPI_Device> ConnectOnce(const std::u16string& port, std::uint8_t* cancel) {
    try {
        auto device = std::make_unique<Interface>(port.c_str(), cancel);  // opens the port
        device->Connect(1);
        return device;
    } catch (const sAPI_Device_Not_Present&) {
        return nullptr;  // closed again: the other interface type may open it
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: identify PORT\n");
        return 2;
    }
    const std::u16string port = platform::Utf8ToUtf16(argv[1]);
    std::uint8_t cancel = 0;
    try {
        const char* type = "D-type";
        auto device = ConnectOnce<sAPI_Device_TypeD_Control>(port, &cancel);
        if (!device) {
            type = "C2/V2-type";
            device = ConnectOnce<sAPI_Device_TypeC2V2_Control>(port, &cancel);
        }
        if (!device) {
            std::printf("no dive computer answers on %s\n", argv[1]);
            return 1;
        }
        const sAPI_IdentityRecord& id = device->IdentityRecord;
        std::printf("interface: %s (model code %d)\n", type, static_cast<int>(device->ModelCode));
        std::printf("identity bytes: %02X %02X %02X %02X\n", id.IdentityByte1, id.IdentityByte2, id.IdentityByte3,
                    id.IdentityByte4);
        std::printf("identity words: %04X %04X %04X %04X %04X\n", id.IdentityWord1, id.IdentityWord2, id.IdentityWord3,
                    id.IdentityWord4, id.IdentityWord5);
        return 0;
    } catch (const sAPI_BaseError& error) {
        std::fprintf(stderr, "identify: %s\n", platform::Utf16ToUtf8KeepingLoneSurrogates(error.what()).c_str());
        return 1;
    }
}
