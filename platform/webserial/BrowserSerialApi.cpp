// SerialApi in the browser: each call is an import of the module's own
// (imports.js), which hands it to the port side in JavaScript
// (serial-ports.js). Those that wait suspend the WebAssembly until the
// browser's promise has settled (Asyncify): nothing else runs in the module
// meanwhile, and the worker's event loop goes on, so the reader keeps filling
// its queue and the page's messages (cancel, the end) still arrive. Asyncify
// needs no cross-origin isolation (a worker waiting on shared memory would),
// so the page works from any static host.
#include "platform/Platform.h"
#include "platform/webserial/SerialApi.h"
#include "platform/webserial/WebSerialPlatform.h"

extern "C" {
// The waiting ones (ASYNCIFY_IMPORTS); times in milliseconds, a negative
// time-out for none.
int WebSerialOpen(const char* name, platform::DWORD baudRate, int dataBits, int parity, int stopBits,
                  platform::DWORD bufferSize, platform::DWORD* error);
platform::DWORD WebSerialReopen(int port, platform::DWORD baudRate, int dataBits, int parity, int stopBits,
                                platform::DWORD bufferSize);
platform::DWORD WebSerialSetSignals(int port, int dtr, int rts);
platform::DWORD WebSerialWrite(int port, const platform::BYTE* data, platform::DWORD count);
platform::DWORD WebSerialRead(int port, platform::BYTE* data, platform::DWORD count, double timeoutMs,
                              int firstBytesEnough, int endOnLineError, platform::DWORD* got);
void WebSerialClose(int port);
void WebSerialSleep(double milliseconds);
// The ones that answer at once.
platform::DWORD WebSerialQueued(int port);
platform::DWORD WebSerialTakeLineErrors(int port);
int WebSerialLineErrorsWaiting(int port);
platform::DWORD WebSerialPortError(int port);
double WebSerialNow();
int WebSerialCancelRequested();
}

namespace platform {

namespace webserial {
namespace {

class BrowserSerialApi final : public SerialApi {
public:
    int Open(const std::string& name, const OpenOptions& options, DWORD& error) override {
        return WebSerialOpen(name.c_str(), options.baudRate, options.dataBits, options.parity, options.stopBits,
                             options.bufferSize, &error);
    }
    DWORD Reopen(int port, const OpenOptions& options) override {
        return WebSerialReopen(port, options.baudRate, options.dataBits, options.parity, options.stopBits,
                               options.bufferSize);
    }
    DWORD SetSignals(int port, bool dtr, bool rts) override { return WebSerialSetSignals(port, dtr, rts); }
    DWORD Write(int port, const BYTE* data, DWORD count) override { return WebSerialWrite(port, data, count); }
    DWORD Read(int port, BYTE* data, const ReadRequest& request, DWORD& got) override {
        double timeout = -1;
        if (request.deadline) {
            const Micros left = *request.deadline - Now();
            timeout = left > Micros{0} ? static_cast<double>(left.count()) / 1000.0 : 0.0;
        }
        return WebSerialRead(port, data, request.count, timeout, request.firstBytesEnough, request.endOnLineError,
                             &got);
    }
    DWORD Queued(int port) override { return WebSerialQueued(port); }
    DWORD TakeLineErrors(int port) override { return WebSerialTakeLineErrors(port); }
    bool LineErrorsWaiting(int port) override { return WebSerialLineErrorsWaiting(port) != 0; }
    DWORD PortError(int port) override { return WebSerialPortError(port); }
    void Close(int port) override { WebSerialClose(port); }
    Micros Now() override { return Micros{static_cast<Micros::rep>(WebSerialNow() * 1000.0)}; }
    void SleepUntil(Micros when) override {
        // A timer never fires early, but the clock it is read against is
        // coarse: wait again for what is left.
        for (Micros now = Now(); now < when; now = Now()) {
            WebSerialSleep(static_cast<double>((when - now).count()) / 1000.0);
        }
    }
    bool CancelRequested() override { return WebSerialCancelRequested() != 0; }
};

}  // namespace
}  // namespace webserial

Platform& Native() {
    // Never destroyed: the worker's ports outlive any object that might use them.
    static auto* const kApi = new webserial::BrowserSerialApi();
    static auto* const kNative = new webserial::WebSerialPlatform(*kApi);
    return *kNative;
}

// Nothing to prepare: no descriptors, no signals in a worker.
void PrepareProcess() noexcept {}

// An abort in the module reaches the worker as an error, where the port side
// drops every port's signals and closes it (serial-ports.js, endAll).
void PutPortsBackOnAbnormalEnd() noexcept {}

}  // namespace platform
