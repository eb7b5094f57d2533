// A library user on a real port: writes one block of the largest size into the
// dive computer's memory through the C2/V2-type device, on the native
// platform, and reads it back.
//
//   device_probe PORT
//
// Prints "same" (exit 0) or "differs" (exit 1), or what was thrown (exit 2).
#include <cstdint>
#include <cstdio>

#include "device/Device.h"
#include "platform/Text.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: device_probe PORT\n");
        return 2;
    }
    constexpr std::uint32_t kAddress = 0x2000;
    constexpr std::uint32_t kCount = device_protocol::kMaxBlock;
    const std::u16string port = platform::Utf8ToUtf16(argv[1]);
    std::uint8_t cancel = 0;
    try {
        sAPI_Device_TypeC2V2_Control device(port.c_str(), &cancel);
        std::uint8_t block[kCount];
        for (std::uint32_t i = 0; i < kCount; ++i) block[i] = static_cast<std::uint8_t>(i * 37 + 11);
        device.Write(kAddress, kCount, block, false);
        std::uint8_t back[kCount] = {};
        device.Read(kAddress, kCount, back, false);
        for (std::uint32_t i = 0; i < kCount; ++i) {
            if (back[i] != block[i]) {
                std::printf("differs\n");
                return 1;
            }
        }
        std::printf("same\n");
        return 0;
    } catch (const sAPI_BaseError& e) {
        std::printf("%s\n", platform::Utf16ToUtf8KeepingLoneSurrogates(e.what()).c_str());
        return 2;
    }
}
