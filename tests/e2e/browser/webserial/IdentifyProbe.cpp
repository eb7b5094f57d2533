// The device layer's identification in a browser's worker, over Web Serial:
// the D-type interface first, then the C2/V2-type, four identifications each,
// as the reset tool searches. Its steps reach the page as the events that
// --progress=json prints (searching, found, done, failed).
//
//   IdentifyProbe("serial-1")   from the worker (ccall, async), returns 0 when found
#include <emscripten.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "device/Device.h"
#include "errors/Errors.h"
#include "platform/Platform.h"
#include "platform/Text.h"

// NOLINTNEXTLINE: Emscripten's macro defines the JavaScript function.
EM_JS(void, PostEvent, (const char* json), { postMessage({type : "event", event : JSON.parse(UTF8ToString(json))}); });

namespace {

std::string IdentityJson(const char* interface, const sAPI_Device& device) {
    const sAPI_IdentityRecord& r = device.IdentityRecord;
    char text[400];
    std::snprintf(text, sizeof text,
                  "{\"interface\":\"%s\",\"model_code\":%d,\"identity_byte_1\":%u,\"identity_byte_2\":%u,"
                  "\"identity_byte_3\":%u,\"identity_byte_4\":%u,\"identity_word_1\":%u,\"identity_word_2\":%u,"
                  "\"identity_word_3\":%u,\"identity_word_4\":%u,\"identity_word_5\":%u}",
                  interface, static_cast<int>(device.ModelCode), r.IdentityByte1, r.IdentityByte2, r.IdentityByte3,
                  r.IdentityByte4, r.IdentityWord1, r.IdentityWord2, r.IdentityWord3, r.IdentityWord4, r.IdentityWord5);
    return text;
}

template <typename Device>
bool Search(const std::u16string& port, const char* key, const char* interface) {
    PostEvent((std::string("{\"event\":\"searching\",\"interface\":\"") + key + "\"}").c_str());
    std::uint8_t cancel = 0;
    try {
        Device device(port.c_str(), &cancel);
        device.Connect(4);
        const std::string identity = IdentityJson(interface, device);
        PostEvent(
            (std::string("{\"event\":\"found\",\"interface\":\"") + key + "\",\"identity\":" + identity + "}").c_str());
        PostEvent((std::string("{\"event\":\"done\",\"result\":") + identity + "}").c_str());
        return true;
    } catch (const sAPI_Device_Not_Present&) {
        return false;
    }
}

}  // namespace

extern "C" EMSCRIPTEN_KEEPALIVE int IdentifyProbe(const char* portName) {
    const std::u16string port = platform::Utf8ToUtf16(portName);
    try {
        if (Search<sAPI_Device_TypeD_Control>(port, "d", "D-type")) return 0;
        if (Search<sAPI_Device_TypeC2V2_Control>(port, "c2v2", "C2/V2-type")) return 0;
        PostEvent("{\"event\":\"failed\",\"error\":{\"kind\":\"no-computer\",\"message\":\"no dive computer found\"}}");
    } catch (const sAPI_BaseError& e) {
        const std::string what = platform::Utf16ToUtf8KeepingLoneSurrogates(e.what());
        PostEvent(("{\"event\":\"failed\",\"error\":{\"kind\":\"failed\",\"message\":\"" + what + "\"}}").c_str());
    }
    return 1;
}
