// A fuzz target for the whole reset tool: arbitrary peer bytes, line errors,
// failing and short calls and an unplug, played through the virtual world into
// both searches and the reset. Every run must end within the time the tool's
// own pauses and time-outs allow, never crash, and leave the port closed with
// the settings it was found with.
//
// The input is read front to back, a byte at a time (a missing byte reads 0):
//   flags (bit 0: the peer echoes), echo delay (x 100 us), then events, each an
//   operation byte (mod 7) and its arguments:
//   0 answer   frame length-1, reply length, reply bytes, delay ms (2 bytes)
//   1 ignore   frame length-1
//   2 send     time x 10 ms (2 bytes), length, bytes
//   3 error    CE_* bits, time x 10 ms (2 bytes)
//   4 fail     call, nth-1, error, times-1
//   5 short    nth-1, bytes written, times-1
//   6 unplug   time x 10 ms (2 bytes)
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/Driver.h"
#include "sim/ScriptedPeer.h"
#include "sim/VirtualWorld.h"

namespace {

using namespace std::chrono_literals;
using sim::Time;

constexpr const char16_t* kPort = u"COM7";

// The longest run the tool can make, from its own pauses and time-outs: a
// D-type try is at most 16 ms + 1.1 s echo + 1.1 s reply, 4 tries and 3 pauses
// of 100 ms make 9.2 s an exchange; an attempt (identify, 100 ms, 500 ms, the
// identity read, 500 ms) 19.4 s; the search 78 s. The C2/V2-type one: 3.5 s a
// try, 14.3 s an exchange, 119 s the search. Three D-type resets 28 s. About
// 225 s in all; nothing may take longer than 4 minutes.
constexpr Time kLongestRun = 4min;

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool More() const { return at_ < size_; }
    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    unsigned Word() {
        const unsigned high = Byte();
        return (high << 8) | Byte();
    }
    std::vector<std::uint8_t> Bytes(std::size_t n) {
        std::vector<std::uint8_t> out;
        while (n-- > 0 && More()) out.push_back(Byte());
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "reset fuzz: %s\n", what);
    std::abort();
}

bool SameDcb(const platform::DCB& a, const platform::DCB& b) {
    // Member by member: the bit-fields leave no padding to compare, but the
    // compiler may, so no memcmp.
    return a.BaudRate == b.BaudRate && a.fBinary == b.fBinary && a.fParity == b.fParity &&
           a.fOutxCtsFlow == b.fOutxCtsFlow && a.fOutxDsrFlow == b.fOutxDsrFlow && a.fDtrControl == b.fDtrControl &&
           a.fDsrSensitivity == b.fDsrSensitivity && a.fTXContinueOnXoff == b.fTXContinueOnXoff && a.fOutX == b.fOutX &&
           a.fInX == b.fInX && a.fErrorChar == b.fErrorChar && a.fNull == b.fNull && a.fRtsControl == b.fRtsControl &&
           a.fAbortOnError == b.fAbortOnError && a.XonLim == b.XonLim && a.XoffLim == b.XoffLim &&
           a.ByteSize == b.ByteSize && a.Parity == b.Parity && a.StopBits == b.StopBits && a.XonChar == b.XonChar &&
           a.XoffChar == b.XoffChar && a.ErrorChar == b.ErrorChar && a.EofChar == b.EofChar && a.EvtChar == b.EvtChar;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    sim::VirtualWorld world;
    sim::PortState& port = world.AddPort(kPort);
    sim::ScriptedPeer peer;

    const std::uint8_t flags = in.Byte();
    peer.Echo((flags & 1) != 0, Time{in.Byte() * 100});
    bool unplugged = false;
    bool restoreMayFail = false;  // a failed call may leave what opening applied (SetDTR)
    for (int events = 0; in.More() && events < 256; ++events) {
        switch (in.Byte() % 7) {
            case 0: {
                const std::size_t frame = 1 + in.Byte() % 64;
                std::vector<std::uint8_t> reply = in.Bytes(in.Byte());
                peer.Answer(frame, std::move(reply), std::chrono::milliseconds(in.Word() % 4000));
                break;
            }
            case 1: peer.Ignore(1 + in.Byte() % 64); break;
            case 2: {
                const Time at = std::chrono::milliseconds(in.Word() * 10);
                peer.SendAt(at, in.Bytes(in.Byte()));
                break;
            }
            case 3: {
                const platform::DWORD errors = in.Byte() & 0x1F;
                world.LineError(kPort, errors, std::chrono::milliseconds(in.Word() * 10));
                break;
            }
            case 4: {
                static constexpr sim::Call kCalls[] = {sim::Call::ReadFile, sim::Call::WriteFile,
                                                       sim::Call::WaitCommEvent, sim::Call::EscapeCommFunction,
                                                       sim::Call::ClearCommError};
                static constexpr platform::DWORD kErrors[] = {platform::ERROR_GEN_FAILURE,
                                                              platform::ERROR_OPERATION_ABORTED,
                                                              platform::ERROR_IO_DEVICE, platform::ERROR_ACCESS_DENIED};
                const sim::Call call = kCalls[in.Byte() % 5];
                const int nth = 1 + in.Byte();
                const platform::DWORD error = kErrors[in.Byte() % 4];
                world.FailCall(call, nth, error, 1 + in.Byte() % 8);
                if (call == sim::Call::EscapeCommFunction) restoreMayFail = true;
                break;
            }
            case 5: {
                const int nth = 1 + in.Byte();
                const platform::DWORD written = in.Byte() % 8;
                world.ShortWrite(nth, written, 1 + in.Byte() % 8);
                break;
            }
            default:
                world.Unplug(kPort, std::chrono::milliseconds(in.Word() * 10));
                unplugged = true;
                break;
        }
    }
    world.Attach(kPort, peer);

    const char16_t* argv[] = {u"Vantrel.exe", kPort, nullptr};
    const int code = RunVantrel(2, argv, world);

    // For looking at one input: fuzz_reset FILE with VANTREL_FUZZ_SHOW=1 shows the run.
    if (std::getenv("VANTREL_FUZZ_SHOW") != nullptr) {
        std::fprintf(stderr, "%s%sexit %d after %lld us\n", world.Console().c_str(), world.Errors().c_str(), code,
                     static_cast<long long>(world.Now().count()));
    }
    if (code != 0 && code != 1) Fail("an exit code other than 0 or 1");
    if (world.Now() > kLongestRun) Fail("the run took longer than its time-outs allow");
    if (world.Pauses() != 1) Fail("not exactly one pause");
    if (!world.Errors().empty()) Fail("something written on the error stream");
    if (unplugged) return 0;  // nothing can be put back on a port that is gone
    if (port.open) Fail("the port was left open");
    if (!SameDcb(port.dcb, port.initialDcb)) Fail("the line settings were not put back");
    if (!restoreMayFail) {
        const auto& t = port.timeouts;
        const auto& u = port.initialTimeouts;
        if (t.ReadIntervalTimeout != u.ReadIntervalTimeout ||
            t.ReadTotalTimeoutConstant != u.ReadTotalTimeoutConstant ||
            t.ReadTotalTimeoutMultiplier != u.ReadTotalTimeoutMultiplier ||
            t.WriteTotalTimeoutConstant != u.WriteTotalTimeoutConstant ||
            t.WriteTotalTimeoutMultiplier != u.WriteTotalTimeoutMultiplier) {
            Fail("the time-outs were not put back");
        }
        if (port.eventMask != port.initialEventMask) Fail("the event mask was not put back");
    }
    return 0;
}
