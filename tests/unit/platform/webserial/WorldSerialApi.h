// The browser's Web Serial played by the virtual world, behind the seam's
// browser layer (WebSerialPlatform): each granted port is a port of the world,
// opened, set and read through the world's own seam calls, so the world's
// trace holds every byte and line change with its virtual time, and its peer
// models answer as they do everywhere else.
//
// As the browser does: a port opens with DTR and RTS low; a write's promise
// settles `writeLatency` after the bytes were handed on (the world's write
// returns at once); a read waits on the queue until its count, its deadline or
// (when asked) a line error; line errors are kept until taken.
#pragma once

#include <map>
#include <string>

#include "platform/ReadTimeouts.h"
#include "platform/Text.h"
#include "platform/webserial/SerialApi.h"
#include "sim/VirtualWorld.h"

namespace webserial_test {

using platform::BYTE;
using platform::DWORD;
using platform::webserial::Micros;
using platform::webserial::OpenOptions;
using platform::webserial::ReadRequest;

class WorldSerialApi final : public platform::webserial::SerialApi {
public:
    explicit WorldSerialApi(sim::VirtualWorld& world) : world_(world) {}

    sim::Time writeLatency{0};
    bool cancel = false;
    int opens = 0;
    int reopens = 0;
    int closes = 0;
    OpenOptions lastOptions;

    int Open(const std::string& name, const OpenOptions& options, DWORD& error) override {
        ++opens;
        lastOptions = options;
        const std::u16string wide = platform::Utf8ToUtf16(name);
        platform::HANDLE handle = world_.CreateFileW(wide.c_str(), platform::GENERIC_READ | platform::GENERIC_WRITE, 0,
                                                     nullptr, platform::OPEN_EXISTING, 0, nullptr);
        if (handle == platform::INVALID_HANDLE_VALUE) {
            error = world_.GetLastError();
            return -1;
        }
        Port port{handle, {}, 0};
        world_.GetCommState(handle, &port.dcb);
        port.dcb.fDtrControl = platform::DTR_CONTROL_DISABLE;
        port.dcb.fRtsControl = platform::RTS_CONTROL_DISABLE;
        port.dcb.fAbortOnError = 0;
        Apply(port.dcb, options);
        world_.SetCommState(handle, &port.dcb);
        const int id = nextId_++;
        ports_.emplace(id, port);
        return id;
    }
    DWORD Reopen(int id, const OpenOptions& options) override {
        ++reopens;
        lastOptions = options;
        Port& port = ports_.at(id);
        Apply(port.dcb, options);
        return world_.SetCommState(port.handle, &port.dcb) ? 0 : world_.GetLastError();
    }
    DWORD SetSignals(int id, bool dtr, bool rts) override {
        Port& port = ports_.at(id);
        if (!world_.EscapeCommFunction(port.handle, dtr ? platform::SETDTR : platform::CLRDTR) ||
            !world_.EscapeCommFunction(port.handle, rts ? platform::SETRTS : platform::CLRRTS)) {
            return world_.GetLastError();
        }
        // So that the world's SetCommState (for abort-on-error) keeps the lines.
        port.dcb.fDtrControl = dtr ? platform::DTR_CONTROL_ENABLE : platform::DTR_CONTROL_DISABLE;
        port.dcb.fRtsControl = rts ? platform::RTS_CONTROL_ENABLE : platform::RTS_CONTROL_DISABLE;
        return 0;
    }
    DWORD Write(int id, const BYTE* data, DWORD count) override {
        Port& port = ports_.at(id);
        DWORD written = 0;
        if (!world_.WriteFile(port.handle, data, count, &written, nullptr)) return world_.GetLastError();
        world_.AdvanceTo(world_.Now() + writeLatency);
        return 0;
    }
    DWORD Read(int id, BYTE* data, const ReadRequest& request, DWORD& got) override {
        Port& port = ports_.at(id);
        if (port.dcb.fAbortOnError != (request.endOnLineError ? 1u : 0u)) {
            port.dcb.fAbortOnError = request.endOnLineError ? 1 : 0;
            world_.SetCommState(port.handle, &port.dcb);
        }
        platform::COMMTIMEOUTS timeouts{};
        if (request.deadline) {
            const auto left = *request.deadline - world_.Now();
            const auto ms = static_cast<DWORD>(left > Micros{0} ? (left.count() + 999) / 1000 : 0);
            if (ms == 0) {
                timeouts.ReadIntervalTimeout = platform::kMaxDword;  // what is there, at once
            } else if (request.firstBytesEnough) {
                timeouts = {platform::kMaxDword, platform::kMaxDword, ms, 0, 0};
            } else {
                timeouts.ReadTotalTimeoutConstant = ms;
            }
        }
        world_.SetCommTimeouts(port.handle, &timeouts);
        got = 0;
        return world_.ReadFile(port.handle, data, request.count, &got, nullptr) ? 0 : world_.GetLastError();
    }
    DWORD Queued(int id) override {
        platform::COMSTAT status{};
        Probe(id, &status);
        return status.cbInQue;
    }
    DWORD TakeLineErrors(int id) override {
        Probe(id, nullptr);
        Port& port = ports_.at(id);
        const DWORD found = port.errors;
        port.errors = 0;
        return found;
    }
    bool LineErrorsWaiting(int id) override {
        Probe(id, nullptr);
        return ports_.at(id).errors != 0;
    }
    DWORD PortError(int id) override { return Probe(id, nullptr); }
    void Close(int id) override {
        ++closes;
        Port& port = ports_.at(id);
        world_.EscapeCommFunction(port.handle, platform::CLRDTR);
        world_.EscapeCommFunction(port.handle, platform::CLRRTS);
        world_.CloseHandle(port.handle);
        ports_.erase(id);
    }
    Micros Now() override { return world_.Now(); }
    void SleepUntil(Micros when) override { world_.AdvanceTo(when); }
    bool CancelRequested() override { return cancel; }

private:
    struct Port {
        platform::HANDLE handle;
        platform::DCB dcb;
        DWORD errors;  // taken from the world, not yet from this side
    };
    static void Apply(platform::DCB& dcb, const OpenOptions& options) {
        dcb.BaudRate = options.baudRate;
        dcb.ByteSize = options.dataBits;
        dcb.Parity = options.parity;
        dcb.StopBits = options.stopBits;
    }
    // The world's ClearCommError, its errors kept for TakeLineErrors; the
    // error that the world gives for the port (gone), or 0.
    DWORD Probe(int id, platform::COMSTAT* status) {
        Port& port = ports_.at(id);
        DWORD errors = 0;
        if (!world_.ClearCommError(port.handle, &errors, status)) return world_.GetLastError();
        port.errors |= errors;
        return 0;
    }

    sim::VirtualWorld& world_;
    std::map<int, Port> ports_;
    int nextId_ = 0;
};

}  // namespace webserial_test
