// The seam over the browser's Web Serial (platform/webserial/), with the
// browser played by the virtual world (WorldSerialApi.h): what the layer
// itself decides, in virtual time: the wait that stands in for the empty
// transmit queue, read deadlines, line errors, a port that goes away, opening
// and closing; and that the device layer's identifications through it put
// the very wire of the native platforms on the line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/Device.h"
#include "platform/webserial/WebSerialPlatform.h"
#include "sim/Models.h"
#include "sim/ScriptedPeer.h"
#include "sim/VirtualWorld.h"
#include "tests/unit/platform/webserial/WorldSerialApi.h"

namespace webserial_test {
namespace {

using namespace std::chrono_literals;
using platform::DCB;
using platform::HANDLE;
using platform::webserial::WebSerialPlatform;
using sim::Time;
using Kind = sim::TraceEntry::Kind;

const std::u16string kPort = u"webserial-1";

// The browser layer over a world with one port, and the world's wire.
struct Bench {
    Bench() {
        world.AddPort(kPort);
        world.Attach(kPort, peer);
    }
    HANDLE Open() {
        return os.CreateFileW(kPort.c_str(), platform::GENERIC_READ | platform::GENERIC_WRITE, 0, nullptr,
                              platform::OPEN_EXISTING, 0, nullptr);
    }
    // When RTS went to `level` for the last time, on the wire.
    std::optional<Time> LastRtsChangeTo(bool level) const {
        std::optional<Time> at;
        bool rts = !level;
        for (const auto& entry : world.Trace()) {
            if (entry.kind != Kind::Lines) continue;
            if (entry.lines.rts == level && rts != level) at = entry.at;
            rts = entry.lines.rts;
        }
        return at;
    }
    std::vector<sim::TimedByte> ToPeer() const { return world.BytesToPeer(); }

    sim::VirtualWorld world;
    sim::ScriptedPeer peer;
    WorldSerialApi api{world};
    WebSerialPlatform os{api};
};

DCB Framing(platform::DWORD baud, platform::BYTE byteSize, platform::BYTE parity, platform::BYTE stopBits) {
    DCB dcb = platform::webserial::OpeningDcb();
    dcb.BaudRate = baud;
    dcb.ByteSize = byteSize;
    dcb.Parity = parity;
    dcb.StopBits = stopBits;
    dcb.fRtsControl = platform::RTS_CONTROL_ENABLE;  // transmitting, as the C2/V2-type link does
    return dcb;
}

// ---- the empty transmit queue ------------------------------------------------

struct TxCase {
    const char* name;
    DCB dcb;
    std::vector<platform::DWORD> writes;  // bytes of each write, back to back
    Time latency;                         // from handing the bytes on to the promise settling
    Time expectedEnd;                     // when WaitCommEvent returns
};

class TransmitEmpty : public ::testing::TestWithParam<TxCase> {};

// The wait ends when the last byte can have left: from the settled promise
// (or the previous write's end, if later), the bytes' time at the port's
// speed and framing. The line turned then is never turned before the last
// byte has reached the other end.
TEST_P(TransmitEmpty, EndsOnceTheLastByteCanHaveLeftTheWire) {
    const TxCase& c = GetParam();
    Bench bench;
    bench.api.writeLatency = c.latency;
    HANDLE port = bench.Open();
    ASSERT_NE(port, platform::INVALID_HANDLE_VALUE);
    DCB dcb = c.dcb;
    ASSERT_TRUE(bench.os.SetCommState(port, &dcb));
    ASSERT_TRUE(bench.os.SetCommMask(port, platform::EV_TXEMPTY));
    const std::vector<std::uint8_t> bytes(64, 0x5A);
    for (const platform::DWORD count : c.writes) {
        platform::DWORD written = 0;
        ASSERT_TRUE(bench.os.WriteFile(port, bytes.data(), count, &written, nullptr));
        EXPECT_EQ(written, count);
    }
    platform::DWORD events = 0;
    ASSERT_TRUE(bench.os.WaitCommEvent(port, &events, nullptr));
    EXPECT_EQ(events, platform::EV_TXEMPTY);
    EXPECT_EQ(bench.world.Now(), c.expectedEnd);
    ASSERT_TRUE(bench.os.EscapeCommFunction(port, platform::CLRRTS));
    ASSERT_EQ(bench.LastRtsChangeTo(false), c.expectedEnd);
    EXPECT_GE(*bench.LastRtsChangeTo(false), bench.ToPeer().back().at) << "the line turned under the last byte";
    bench.os.CloseHandle(port);
}

INSTANTIATE_TEST_SUITE_P(
    WebSerial, TransmitEmpty,
    ::testing::Values(
        // 10 bits a byte at 8N1: 10 / 9600 s = 1041.7 us, 1042 us a byte (never
        // reckoned out early), the promise at once.
        TxCase{"Identify8N1", Framing(9600, 8, platform::NOPARITY, platform::ONESTOPBIT), {4}, 0us, 4168us},
        // A read request; the promise settles 3 ms after the bytes went: the
        // wire is reckoned from then.
        TxCase{"LatePromise", Framing(9600, 8, platform::NOPARITY, platform::ONESTOPBIT), {7}, 3ms, 3ms + 7 * 1042us},
        // 11 bits a byte at 7E2: 1145.8 us, 1146 us a byte.
        TxCase{"SevenEvenTwo", Framing(9600, 7, platform::EVENPARITY, platform::TWOSTOPBITS), {4}, 0us, 4 * 1146us},
        // A slower line: 8333.3 us a byte.
        TxCase{"Slow1200", Framing(1200, 8, platform::NOPARITY, platform::ONESTOPBIT), {4}, 0us, 4 * 8334us},
        // A second write that settles before the first has left queues behind it.
        TxCase{
            "BackToBack", Framing(9600, 8, platform::NOPARITY, platform::ONESTOPBIT), {4, 4}, 1ms, 1ms + 8 * 1042us}),
    [](const ::testing::TestParamInfo<TxCase>& info) { return std::string(info.param.name); });

// What ClearCommError counts as not yet out follows the same reckoning.
TEST(WebSerial, OutputQueueCountsTheBytesNotYetOnTheWire) {
    Bench bench;
    HANDLE port = bench.Open();
    DCB dcb = Framing(9600, 8, platform::NOPARITY, platform::ONESTOPBIT);
    ASSERT_TRUE(bench.os.SetCommState(port, &dcb));
    const std::uint8_t bytes[10] = {};
    platform::DWORD written = 0;
    ASSERT_TRUE(bench.os.WriteFile(port, bytes, 10, &written, nullptr));
    bench.world.AdvanceTo(bench.world.Now() + 3ms);  // 3 bytes out (1042 us each), the 4th on its way
    platform::COMSTAT status{};
    platform::DWORD errors = 0;
    ASSERT_TRUE(bench.os.ClearCommError(port, &errors, &status));
    EXPECT_EQ(status.cbOutQue, 8u);  // 7.1 bytes' time left: 8 not wholly out
    bench.world.AdvanceTo(bench.world.Now() + 20ms);
    ASSERT_TRUE(bench.os.ClearCommError(port, &errors, &status));
    EXPECT_EQ(status.cbOutQue, 0u);
    bench.os.CloseHandle(port);
}

// ---- reads --------------------------------------------------------------------

// A read ends at the deadline that its time-outs give, with what has come;
// what comes later is the next read's, none of it lost.
TEST(WebSerial, AReadEndsAtItsDeadlineWithWhatCameAndLosesNothing) {
    Bench bench;
    bench.peer.SendAt(100ms, {1, 2, 3});
    bench.peer.SendAt(1200ms, {4, 5});
    HANDLE port = bench.Open();
    platform::COMMTIMEOUTS timeouts{0, 0, 1100, 0, 0};
    ASSERT_TRUE(bench.os.SetCommTimeouts(port, &timeouts));
    std::uint8_t buffer[8] = {};
    platform::DWORD got = 0;
    ASSERT_TRUE(bench.os.ReadFile(port, buffer, 8, &got, nullptr));
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(bench.world.Now(), 1100ms);
    ASSERT_TRUE(bench.os.ReadFile(port, buffer + 3, 2, &got, nullptr));
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(bench.world.Now(), 1200ms + 2 * sim::kByteTime9600);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 5), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    bench.os.CloseHandle(port);
}

// ---- line errors ----------------------------------------------------------------

// With abort-on-error (the D-type link's), a line error ends the read under
// way and refuses reads and writes until ClearCommError has reported it;
// without it, reads go on and the error is only reported.
TEST(WebSerial, ALineErrorAbortsUntilReportedOnlyWithAbortOnError) {
    for (const bool abort : {true, false}) {
        SCOPED_TRACE(abort ? "abort on error" : "no abort");
        Bench bench;
        bench.peer.SendAt(500ms, {7});
        bench.world.LineError(kPort, platform::CE_FRAME, 200ms);
        HANDLE port = bench.Open();
        DCB dcb = platform::webserial::OpeningDcb();
        dcb.fAbortOnError = abort ? 1 : 0;
        ASSERT_TRUE(bench.os.SetCommState(port, &dcb));
        platform::COMMTIMEOUTS timeouts{0, 0, 1100, 0, 0};
        ASSERT_TRUE(bench.os.SetCommTimeouts(port, &timeouts));
        std::uint8_t byte = 0;
        platform::DWORD got = 0;
        platform::DWORD errors = 0;
        platform::COMSTAT status{};
        if (abort) {
            EXPECT_FALSE(bench.os.ReadFile(port, &byte, 1, &got, nullptr));
            EXPECT_EQ(bench.os.GetLastError(), platform::ERROR_OPERATION_ABORTED);
            EXPECT_EQ(bench.world.Now(), 200ms);
            platform::DWORD written = 0;
            EXPECT_FALSE(bench.os.WriteFile(port, &byte, 1, &written, nullptr));
            EXPECT_EQ(bench.os.GetLastError(), platform::ERROR_OPERATION_ABORTED);
            EXPECT_FALSE(bench.os.ReadFile(port, &byte, 1, &got, nullptr)) << "refused again until reported";
            EXPECT_EQ(bench.os.GetLastError(), platform::ERROR_OPERATION_ABORTED);
            EXPECT_EQ(bench.world.Now(), 200ms);
            ASSERT_TRUE(bench.os.ClearCommError(port, &errors, &status));
            EXPECT_EQ(errors, platform::CE_FRAME);
        }
        ASSERT_TRUE(bench.os.ReadFile(port, &byte, 1, &got, nullptr));
        EXPECT_EQ(got, 1u);
        EXPECT_EQ(byte, 7);
        EXPECT_EQ(bench.world.Now(), 500ms + sim::kByteTime9600);
        ASSERT_TRUE(bench.os.ClearCommError(port, &errors, &status));
        EXPECT_EQ(errors, abort ? 0u : platform::CE_FRAME);
        bench.os.CloseHandle(port);
    }
}

// ---- a port that goes away ----------------------------------------------------------

// Pulled out during a read: the read fails, every call on the handle fails as
// a pulled-out adapter does on Windows (the problem: gone), and closing still
// lets the port go.
TEST(WebSerial, APortThatGoesAwayFailsEveryCallAndStillCloses) {
    Bench bench;
    bench.world.Unplug(kPort, 300ms);
    HANDLE port = bench.Open();
    platform::COMMTIMEOUTS timeouts{0, 0, 1100, 0, 0};
    ASSERT_TRUE(bench.os.SetCommTimeouts(port, &timeouts));
    std::uint8_t byte = 0;
    platform::DWORD got = 0;
    EXPECT_FALSE(bench.os.ReadFile(port, &byte, 1, &got, nullptr));
    EXPECT_EQ(bench.os.GetLastError(), platform::ERROR_GEN_FAILURE);
    EXPECT_EQ(bench.world.Now(), 300ms);
    DCB dcb{};
    EXPECT_FALSE(bench.os.GetCommState(port, &dcb));
    EXPECT_EQ(bench.os.GetLastError(), platform::ERROR_GEN_FAILURE);
    EXPECT_FALSE(bench.os.EscapeCommFunction(port, platform::SETDTR));
    EXPECT_EQ(bench.os.GetLastError(), platform::ERROR_GEN_FAILURE);
    EXPECT_EQ(
        bench.os.ExplainPortError(platform::PortStep::Transfer, platform::ERROR_GEN_FAILURE, kPort.c_str()).problem,
        platform::PortProblem::Gone);
    EXPECT_TRUE(bench.os.CloseHandle(port));
    EXPECT_EQ(bench.api.closes, 1);
    EXPECT_FALSE(bench.os.GetCommState(port, &dcb));
    EXPECT_EQ(bench.os.GetLastError(), platform::ERROR_INVALID_HANDLE);
}

// ---- opening, settings, closing -------------------------------------------------------

// The port opens at the link's own settings with both lines low; a name
// granted to nobody, and a port already open, are refused as Windows refuses
// them; closing drops both lines and lets the port go.
TEST(WebSerial, OpensAtTheLinksSettingsWithTheLinesLowAndClosesWithThemLow) {
    Bench bench;
    HANDLE port = bench.Open();
    ASSERT_NE(port, platform::INVALID_HANDLE_VALUE);
    EXPECT_EQ(bench.api.lastOptions,
              (platform::webserial::OpenOptions{9600, 8, platform::NOPARITY, platform::ONESTOPBIT, 32640}));
    EXPECT_EQ(bench.world.Port(kPort).lines, (sim::LineState{false, false}));
    DCB dcb{};
    ASSERT_TRUE(bench.os.GetCommState(port, &dcb));
    EXPECT_EQ(dcb.fDtrControl, platform::DTR_CONTROL_DISABLE);
    EXPECT_EQ(dcb.fRtsControl, platform::RTS_CONTROL_DISABLE);

    EXPECT_EQ(bench.Open(), platform::INVALID_HANDLE_VALUE);
    EXPECT_EQ(bench.os.GetLastError(), platform::ERROR_ACCESS_DENIED);
    EXPECT_EQ(bench.os.CreateFileW(u"granted-to-nobody", platform::GENERIC_READ | platform::GENERIC_WRITE, 0, nullptr,
                                   platform::OPEN_EXISTING, 0, nullptr),
              platform::INVALID_HANDLE_VALUE);
    EXPECT_EQ(bench.os.GetLastError(), platform::ERROR_FILE_NOT_FOUND);

    ASSERT_TRUE(bench.os.EscapeCommFunction(port, platform::SETDTR));
    ASSERT_TRUE(bench.os.EscapeCommFunction(port, platform::SETRTS));
    EXPECT_EQ(bench.world.Port(kPort).lines, (sim::LineState{true, true}));
    ASSERT_TRUE(bench.os.CloseHandle(port));
    EXPECT_EQ(bench.world.Port(kPort).lines, (sim::LineState{false, false}));
    EXPECT_FALSE(bench.world.Port(kPort).open);
    EXPECT_FALSE(bench.os.GetCommState(port, &dcb));
    EXPECT_EQ(bench.os.GetLastError(), platform::ERROR_INVALID_HANDLE);
}

// Another speed or framing opens the port again with it; what the browser
// cannot give is refused and changes nothing; the control modes set the lines.
TEST(WebSerial, SettingsTheBrowserTakesReopenTheOthersAreRefused) {
    Bench bench;
    HANDLE port = bench.Open();
    DCB dcb = platform::webserial::OpeningDcb();
    dcb.fDtrControl = platform::DTR_CONTROL_ENABLE;
    ASSERT_TRUE(bench.os.SetCommState(port, &dcb));
    EXPECT_EQ(bench.api.reopens, 0) << "the same speed and framing need no reopening";
    EXPECT_EQ(bench.world.Port(kPort).lines, (sim::LineState{true, false}));

    dcb.BaudRate = 19200;
    dcb.Parity = platform::EVENPARITY;
    ASSERT_TRUE(bench.os.SetCommState(port, &dcb));
    EXPECT_EQ(bench.api.reopens, 1);
    EXPECT_EQ(bench.api.lastOptions.baudRate, 19200u);
    EXPECT_EQ(bench.api.lastOptions.parity, platform::EVENPARITY);

    for (const auto& refuse : {+[](DCB& d) { d.ByteSize = 6; }, +[](DCB& d) { d.StopBits = 1; },
                               +[](DCB& d) { d.Parity = 3; }, +[](DCB& d) { d.BaudRate = 0; }}) {
        DCB bad = dcb;
        refuse(bad);
        EXPECT_FALSE(bench.os.SetCommState(port, &bad));
        EXPECT_EQ(bench.os.GetLastError(), platform::ERROR_INVALID_PARAMETER);
    }
    DCB now{};
    ASSERT_TRUE(bench.os.GetCommState(port, &now));
    EXPECT_EQ(now.BaudRate, 19200u);
    EXPECT_EQ(now.ByteSize, 8);
    EXPECT_EQ(bench.api.reopens, 1);
    bench.os.CloseHandle(port);
}

// ---- the device layer through it ----------------------------------------------------

struct Wire {
    std::vector<sim::TimedByte> toPeer;
    std::vector<sim::TimedByte> fromPeer;
    std::vector<std::pair<Time, sim::LineState>> lines;  // from the first byte on
};

// The line changes between the first byte sent and the last byte read (the
// opening and closing differ by design: a browser's port opens and closes with
// both lines low, a native one is put back as it was found).
Wire WireOf(const sim::VirtualWorld& world) {
    Wire wire{world.BytesToPeer(), world.BytesFromPeer(), {}};
    const auto& trace = world.Trace();
    std::size_t first = trace.size();
    std::size_t last = 0;
    for (std::size_t i = 0; i < trace.size(); ++i) {
        if (trace[i].kind == Kind::ToPeer && first == trace.size()) first = i;
        if (trace[i].kind == Kind::FromPeer) last = i;
    }
    for (std::size_t i = first; i < last; ++i) {
        if (trace[i].kind == Kind::Lines) wire.lines.emplace_back(trace[i].at, trace[i].lines);
    }
    return wire;
}

// One identification through the device layer on `os`, on a world of its own.
template <typename Device>
std::int32_t Identify(platform::Platform& os, const std::u16string& name) {
    std::uint8_t cancel = 0;
    Device device(name.c_str(), &cancel, os);
    device.Connect(4);
    return device.ModelCode;
}

template <typename Device>
void ExpectTheNativeWire(sim::Computer computer) {
    auto run = [&](bool browser) {
        sim::DiveComputer model(computer);
        sim::DownloadInterface iface(sim::InterfaceFor(computer), &model, {});
        sim::VirtualWorld world;
        world.AddPort(kPort);
        world.Attach(kPort, iface);
        WorldSerialApi api(world);
        WebSerialPlatform webSerial(api);
        platform::Platform& os = browser ? static_cast<platform::Platform&>(webSerial) : world;
        const std::int32_t modelCode = Identify<Device>(os, kPort);
        return std::make_pair(modelCode, WireOf(world));
    };
    const auto native = run(false);
    const auto browser = run(true);
    EXPECT_EQ(browser.first, native.first);
    ASSERT_EQ(browser.second.toPeer.size(), native.second.toPeer.size());
    for (std::size_t i = 0; i < native.second.toPeer.size(); ++i) {
        EXPECT_EQ(browser.second.toPeer[i].at, native.second.toPeer[i].at) << "request byte " << i;
        EXPECT_EQ(browser.second.toPeer[i].value, native.second.toPeer[i].value) << "request byte " << i;
    }
    ASSERT_EQ(browser.second.fromPeer.size(), native.second.fromPeer.size());
    for (std::size_t i = 0; i < native.second.fromPeer.size(); ++i) {
        EXPECT_EQ(browser.second.fromPeer[i].at, native.second.fromPeer[i].at) << "reply byte " << i;
        EXPECT_EQ(browser.second.fromPeer[i].value, native.second.fromPeer[i].value) << "reply byte " << i;
    }
    EXPECT_EQ(browser.second.lines, native.second.lines);
}

// Every byte each way and every line change between the first request and the
// last reply, at the same virtual moments as on the native platforms.
TEST(WebSerial, IdentifyingAD9PutsTheNativeWireOnTheLine) {
    ExpectTheNativeWire<sAPI_Device_TypeD_Control>(sim::Computer::D9);
}
TEST(WebSerial, IdentifyingAVyper2PutsTheNativeWireOnTheLine) {
    ExpectTheNativeWire<sAPI_Device_TypeC2V2_Control>(sim::Computer::Vyper2);
}

}  // namespace
}  // namespace webserial_test
