/*
 * Runs the memory and command calls of the two device classes against a simulated port, interface
 * and dive computer, with the same test bodies for both. Traits supplies what differs: model,
 * limits, texts and the time an exchange costs. The fixture owns the simulated world, and a test
 * opens a device on it, makes calls and then compares four things: the caller's buffer, the
 * computer's memory, the frames that arrived and the virtual clock. Because time is virtual,
 * durations are compared for equality, so an extra pause or retry fails a test. A device refers to
 * the world and the cancel flag, so it must be destroyed before the bench it was opened on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DeviceTestSupport.h"
#include "tests/support/Text.h"

namespace {

using namespace device_test;

using test_support::Text;

// What sets the two classes apart in these tests.
template <class Device>
struct Traits;

// The D-type side. Messages are spelled out here because the two classes word the same refusal
// differently, and the tests compare the full text. Answered, Unanswered and Sent take the body
// length without the checksum; the cost functions add that byte themselves.
template <>
struct Traits<sAPI_Device_TypeD_Control> {
    static constexpr sim::Computer kComputer = sim::Computer::D9;
    static constexpr std::int32_t kModelCode = 2;
    static constexpr std::uint32_t kMaxAddress = 0x7FFE;
    static constexpr const char16_t* kReadCount = u"Read: Bytes to Read 0x28<>0x78";
    static constexpr const char16_t* kReadRange = u"Read: Address out of bounds";
    static constexpr const char16_t* kWriteCount = u"Write: Bytes to Write 0x28<>0x78";
    static constexpr const char16_t* kWriteRange = u"Write: Address out of bounds";
    // Constant part of the port's read time-out in milliseconds. It is also the wait inside
    // UnansweredD, so the two numbers have to change together.
    static constexpr std::uint32_t kReadTimeout = 1100;
    static Time Answered(int n, int m) { return AnsweredD(n, m); }
    static Time Unanswered(int n) { return UnansweredD(n); }
    static Time Sent(int n) { return SentD(n); }
};

// The C2/V2-type side. Its address limit is 7 lower than the D-type one (0x7FF7 against 0x7FFE),
// so range cases must be built from kMaxAddress and not from a fixed address.
template <>
struct Traits<sAPI_Device_TypeC2V2_Control> {
    static constexpr sim::Computer kComputer = sim::Computer::Vyper2;
    static constexpr std::int32_t kModelCode = 4;
    static constexpr std::uint32_t kMaxAddress = 0x7FF7;
    static constexpr const char16_t* kReadCount = u"Device::Read() Bytes to Read 0x28<>0x78";
    static constexpr const char16_t* kReadRange = u"Device::Read() Address out of bounds";
    static constexpr const char16_t* kWriteCount = u"Device::Write() Bytes to Write 0x28<>0x78";
    static constexpr const char16_t* kWriteRange = u"Device::Write() Address out of bounds";
    static constexpr std::uint32_t kReadTimeout = 3400;
    static Time Answered(int n, int m) { return AnsweredC2V2(n, m); }
    static Time Unanswered(int n) { return UnansweredC2V2(n); }
    static Time Sent(int n) { return SentC2V2(n); }
};

// RecordProgress is a free function with no object passed to it, so the percentages have to go to
// a global. The fixture's constructor empties it, which keeps one test's reports out of the next.
std::vector<std::int32_t> gProgress;
void RecordProgress(std::int32_t percent) { gProgress.push_back(percent); }

// GoogleTest builds a new fixture for each test, so the world's clock starts afresh and its trace
// and memory carry nothing over. Tests that compare Now() with a plain duration rely on this.
template <class Device>
class MemoryAccess : public ::testing::Test {
protected:
    using T = Traits<Device>;

    MemoryAccess() : bench_(T::kComputer) { gProgress.clear(); }

    // The device keeps the address of cancel_ and works on bench_.world. Held in a local of the
    // test body, it is destroyed before the fixture's members are.
    std::unique_ptr<Device> Open() { return std::make_unique<Device>(kPort.c_str(), &cancel_, bench_.world); }

    // ReadFile lengths in the order they were asked for.
    std::vector<std::int64_t> ReadLengths() const {
        std::vector<std::int64_t> lengths;
        // The trace covers the whole life of the world, so the result includes the reads of each
        // exchange made so far, not just the last one.
        for (const sim::TraceEntry& e : bench_.world.Trace()) {
            if (e.kind == sim::TraceEntry::Kind::Call && e.call == sim::Call::ReadFile) lengths.push_back(e.argument);
        }
        return lengths;
    }

    // Copies the range out of the simulated computer, so the result is a snapshot that later
    // writes do not change. The bench must have a computer, and the range must lie inside its
    // memory, as nothing is checked here.
    std::vector<std::uint8_t> Memory(std::uint32_t address, std::uint32_t count) const {
        auto memory = bench_.computer->Memory();
        return {memory.begin() + address, memory.begin() + address + count};
    }

    std::uint8_t cancel_ = 0;
    Bench bench_;
};

using DeviceClasses = ::testing::Types<sAPI_Device_TypeD_Control, sAPI_Device_TypeC2V2_Control>;
TYPED_TEST_SUITE(MemoryAccess, DeviceClasses);

TYPED_TEST(MemoryAccess, ANewDeviceHoldsItsModelLimitsAndAnOpenPort) {
    using T = typename TestFixture::T;
    auto device = this->Open();
    EXPECT_EQ(device->ModelCode, T::kModelCode);
    EXPECT_EQ(device->MaxAddress, T::kMaxAddress);
    // The device must hold the caller's own flag, not a copy, or setting the flag later would not
    // reach it; hence the comparison of addresses.
    EXPECT_EQ(device->CancelFlag, &this->cancel_);
    EXPECT_EQ(device->OnConnect, nullptr);
    EXPECT_EQ(device->OnMessage, nullptr);
    EXPECT_EQ(device->progress.Maximum, 100);
    EXPECT_EQ(device->progress.Position, 0);
    EXPECT_EQ(device->progress.OnProgress, nullptr);
    const sAPI_IdentityRecord& id = device->IdentityRecord;
    // OR-ing the fields gives 0 only if each of them is 0, so one comparison covers the group.
    EXPECT_EQ(id.IdentityByte1 | id.IdentityByte2 | id.IdentityByte3 | id.IdentityByte4, 0);
    EXPECT_EQ(id.IdentityWord1 | id.IdentityWord2 | id.IdentityWord3 | id.IdentityWord4 | id.IdentityWord5, 0);

    const sim::PortState& port = this->bench_.world.Port(kPort);
    EXPECT_TRUE(port.open);
    EXPECT_EQ(port.dcb.BaudRate, 9600u);
    EXPECT_EQ(port.timeouts.ReadTotalTimeoutConstant, T::kReadTimeout);
    EXPECT_TRUE(device->Opened());
}

// The link part goes first: deleting through either base restores and closes the port.
TYPED_TEST(MemoryAccess, DeletingThroughEitherBaseRestoresAndClosesThePort) {
    // This refers to the simulated port's own state, so it shows the effect of each delete without
    // being fetched again. The first block checks the line settings after closing, the second the
    // time-outs.
    const sim::PortState& port = this->bench_.world.Port(kPort);
    {
        // release() gives up the unique_ptr's ownership, so that the delete below really goes
        // through the base class pointer.
        sAPI_Device* device = this->Open().release();
        delete device;
        EXPECT_FALSE(port.open);
        EXPECT_EQ(std::memcmp(&port.dcb, &port.initialDcb, sizeof port.dcb), 0);
    }
    {
        sAPI_Comm* link = this->Open().release();
        delete link;
        EXPECT_FALSE(port.open);
        EXPECT_EQ(port.timeouts.ReadTotalTimeoutConstant, port.initialTimeouts.ReadTotalTimeoutConstant);
    }
    // One close for each of the two devices; a higher count would mean that a destructor closed
    // its handle twice.
    EXPECT_EQ(this->bench_.world.Uses(sim::Call::CloseHandle), 2);
}

TYPED_TEST(MemoryAccess, APortThatCannotBeOpenedLeavesNoDevice) {
    // A name that can be opened but is not a serial port. It takes a different path from a missing
    // name: the open succeeds, and the handle has to be given back when the port is refused.
    this->bench_.world.AddFile(u"notes.txt");
    struct Case {
        std::u16string name;
        std::u16string message;
    };
    // COM9 was never added to the world and the empty name matches nothing, so both count as not
    // found. The error code is 12 in all three cases; only the text tells them apart.
    for (const Case& c : {Case{u"COM9", u"Comm Port Not Found"}, Case{u"", u"Comm Port Not Found"},
                          Case{u"notes.txt", u"Invalid Port Specified"}}) {
        try {
            TypeParam device(c.name.c_str(), &this->cancel_, this->bench_.world);
            ADD_FAILURE() << "opened " << std::string(c.name.begin(), c.name.end());
        } catch (const sAPI_CommError& e) {
            EXPECT_EQ(Text(e.what()), c.message);
            EXPECT_EQ(e.ErrorCode, 12);
        }
    }
    // The file's handle was closed again; nothing else was ever opened.
    EXPECT_EQ(this->bench_.world.Uses(sim::Call::CloseHandle), 1);

    // Held by another device: opened without sharing.
    auto first = this->Open();
    // The second constructor fails while the first device is alive. The port must still be open
    // afterwards, because cleaning up the failed attempt may not touch the first device's handle.
    EXPECT_THROW(TypeParam(kPort.c_str(), &this->cancel_, this->bench_.world), sAPI_CommError);
    EXPECT_TRUE(this->bench_.world.Port(kPort).open);
}

// Each row is tried as a read and as a write. Valid counts run from 40 to 120, and the last byte,
// address + count - 1, may not lie above MaxAddress.
TYPED_TEST(MemoryAccess, CountAndRangeChecksRefuseBeforeAnythingIsSent) {
    using T = typename TestFixture::T;
    enum Outcome { Accepted, BadCount, BadRange };
    struct Case {
        std::uint32_t address;
        std::uint32_t count;
        Outcome outcome;
    };
    const std::uint32_t top = T::kMaxAddress;
    // For the rows at the top, top - 39 with 40 bytes has its last byte at top and passes, while
    // top - 38 has it at top + 1 and fails. For a count of 0, the unsigned 0 - 40 becomes
    // 0xFFFFFFD8, far above the permitted span of 80, so one comparison catches counts that are
    // too small as well as too large.
    const Case cases[] = {
        {0x190, 39, BadCount},          {0x190, 40, Accepted},      {0x190, 120, Accepted},
        {0x190, 121, BadCount},         {0x190, 0, BadCount},      // 0 - 40 wraps around
        {0x190, 0xFFFFFFFFu, BadCount}, {top - 39, 40, Accepted},  // ends exactly at MaxAddress
        {top - 38, 40, BadRange},       {top - 119, 120, Accepted}, {top + 1, 40, BadRange},
        {0xFFFFFFF0u, 40, BadRange},  // would wrap around to 0x18 in 32 bits
        {0xFFFFFFF0u, 39, BadCount},  // both broken: the count is reported
    };
    auto device = this->Open();
    // Larger than the biggest valid count of 120, so that the byte just past the data exists and
    // can be checked. The fill value 0xEE marks untouched bytes in a read and is the data sent in
    // a write.
    std::vector<std::uint8_t> buffer(130, 0xEE);
    for (const Case& c : cases) {
        for (bool write : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << (write ? "Write " : "Read ") << std::hex << c.address << " " << std::dec << c.count);
            const std::size_t bytesBefore = this->bench_.world.BytesToPeer().size();
            const Time before = this->bench_.world.Now();
            std::fill(buffer.begin(), buffer.end(), 0xEE);
            try {
                const std::uint32_t done = write ? device->Write(c.address, c.count, buffer.data(), false)
                                                 : device->Read(c.address, c.count, buffer.data(), false);
                // Reached only when the call did not throw, so a row that expects a refusal fails
                // here.
                ASSERT_EQ(c.outcome, Accepted);
                EXPECT_EQ(done, c.count);
                if (write) {
                    EXPECT_EQ(this->Memory(c.address, c.count), std::vector<std::uint8_t>(c.count, 0xEE));
                    // The body is 6 header bytes plus the data, and the reply is 7 bytes long
                    // whatever the count. For 40 bytes that is Answered(46, 7).
                    EXPECT_EQ(this->bench_.world.Now() - before, T::Answered(static_cast<int>(c.count) + 6, 7));
                } else {
                    // Compared with the memory as it is now, not with fixed bytes, because earlier
                    // rows have already written 0xEE over some of the same addresses.
                    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + c.count),
                              this->Memory(c.address, c.count));
                    EXPECT_EQ(buffer[c.count], 0xEE);  // nothing beyond count
                    // A read is the mirror image of a write: a 6-byte body, and a reply of 6
                    // header bytes, the data and a checksum. For 40 bytes that is Answered(6, 47),
                    // after a wait of 500 ms that a write does not have.
                    EXPECT_EQ(this->bench_.world.Now() - before, 500ms + T::Answered(6, static_cast<int>(c.count) + 7));
                }
            } catch (const sAPI_BaseError& e) {
                ASSERT_NE(c.outcome, Accepted) << std::string(Text(e.what()).begin(), Text(e.what()).end());
                // The check's own class, not one of the subclasses.
                EXPECT_EQ(typeid(e), typeid(sAPI_BaseError));
                const char16_t* expected = c.outcome == BadCount ? (write ? T::kWriteCount : T::kReadCount)
                                                                 : (write ? T::kWriteRange : T::kReadRange);
                EXPECT_EQ(Text(e.what()), Text(expected));
                // The code names the operation, not the reason: 6 for a write and 7 for a read,
                // whether the count or the range was wrong.
                EXPECT_EQ(e.ErrorCode, write ? 6 : 7);
                EXPECT_EQ(this->bench_.world.BytesToPeer().size(), bytesBefore);
                EXPECT_EQ(buffer, std::vector<std::uint8_t>(130, 0xEE));
                // A read waits before it checks; a write does not wait at all.
                EXPECT_EQ(this->bench_.world.Now() - before, write ? Time{0} : Time{500ms});
            }
        }
    }
}

TYPED_TEST(MemoryAccess, RequestBodiesOnTheWire) {
    auto device = this->Open();
    std::uint8_t block[40];
    device->Read(0x190, 40, block, false);

    std::vector<std::uint8_t> data(40);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xA0 + i);
    device->Write(0x190, 40, data.data(), false);

    ASSERT_EQ(this->bench_.requests.size(), 2u);
    // After the command byte come the length 0x0003, the address 0x0190 with its high byte first,
    // and the count 0x28. The last byte is the XOR of the six before it: 05^00^03^01^90^28 = BF.
    EXPECT_EQ(this->bench_.requests[0], (std::vector<std::uint8_t>{0x05, 0x00, 0x03, 0x01, 0x90, 0x28, 0xBF}));
    // The length 0x2B is 43: two address bytes, one count byte and 40 data bytes. The checksum is
    // left to Framed.
    std::vector<std::uint8_t> write{0x06, 0x00, 0x2B, 0x01, 0x90, 0x28};
    write.insert(write.end(), data.begin(), data.end());
    EXPECT_EQ(this->bench_.requests[1], Framed(write));
    EXPECT_EQ(this->Memory(0x190, 40), data);

    // The reply lengths asked for: 47 for the read, 7 for the write (after the
    // D-type link's echo reads of 7 and 47 bytes).
    const std::vector<std::int64_t> lengths = this->ReadLengths();
    if constexpr (std::is_same_v<TypeParam, sAPI_Device_TypeD_Control>) {
        // The two 47s have different origins. The first is the reply to the read, the second the
        // echo of the write frame, each 6 + 40 + 1 bytes long.
        EXPECT_EQ(lengths, (std::vector<std::int64_t>{7, 47, 47, 7}));
    } else {
        EXPECT_EQ(lengths, (std::vector<std::int64_t>{47, 7}));
    }
}

TYPED_TEST(MemoryAccess, ReportingAdvancesTheTrackerPastItsMaximum) {
    auto device = this->Open();
    // The callback is set before the calls with reporting off, so an empty gProgress shows that
    // the last argument, not a missing callback, kept them quiet.
    device->progress.OnProgress = &RecordProgress;
    std::uint8_t block[40] = {};
    device->Read(0x190, 40, block, false);
    device->Write(0x190, 40, block, false);
    EXPECT_EQ(device->progress.Position, 0);
    EXPECT_TRUE(gProgress.empty());

    device->Read(0x190, 40, block, true);
    device->Write(0x190, 40, block, true);
    device->Read(0x190, 40, block, true);
    // Three transfers of 40 bytes against a Maximum of 100. Position goes on to 120, while the
    // reported share stops at 100.
    EXPECT_EQ(device->progress.Position, 120);
    EXPECT_EQ(device->progress.Percent, 100);
    EXPECT_EQ(gProgress, (std::vector<std::int32_t>{40, 80, 100}));
}

TYPED_TEST(MemoryAccess, AFailedExchangeReachesTheCallerAndChangesNothing) {
    using T = typename TestFixture::T;
    // An interface with no computer behind it: the port opens and requests go out, but no reply
    // comes. The fixture's own bench is not used here.
    Bench silent(sim::InterfaceFor(T::kComputer), sim::Computer::None);
    TypeParam device(kPort.c_str(), &this->cancel_, silent.world);
    device.progress.OnProgress = &RecordProgress;
    std::vector<std::uint8_t> buffer(40, 0xEE);
    EXPECT_THROW(device.Read(0x190, 40, buffer.data(), true), sAPI_CommError);
    // For the D-type this is 500 ms, four attempts of 16 + 1100 ms and 300 ms of pauses, 5264 ms
    // in all, plus 4 x 7 bytes on the wire. The wait of 500 ms comes once, not with each attempt.
    EXPECT_EQ(silent.world.Now(), 500ms + GivenUp(T::Unanswered(6)));
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(40, 0xEE));
    EXPECT_EQ(device.progress.Position, 0);
    EXPECT_TRUE(gProgress.empty());

    // A write that fails does not count its bytes either.
    Time before = silent.world.Now();
    EXPECT_THROW(device.Write(0x190, 40, buffer.data(), true), sAPI_CommError);
    EXPECT_EQ(silent.world.Now() - before, GivenUp(T::Unanswered(46)));
    EXPECT_EQ(device.progress.Position, 0);
    EXPECT_TRUE(gProgress.empty());

    // A command that gets no reply copies nothing into the caller's buffer.
    before = silent.world.Now();
    std::uint8_t reply[8];
    std::fill(std::begin(reply), std::end(reply), 0xEE);
    EXPECT_THROW(device.Command(3, device_protocol::IdentifyCommand, 8, reply), sAPI_CommError);
    EXPECT_EQ(silent.world.Now() - before, GivenUp(T::Unanswered(3)));
    EXPECT_EQ(std::count(std::begin(reply), std::end(reply), 0xEE), 8);

    // Still open and usable.
    const std::uint8_t reset[] = {0x0B, 0x00, 0x00};
    // A reset expects no reply, so it succeeds even without a computer. With a reply length of 0
    // the reply pointer may be null.
    EXPECT_EQ(device.Command(3, reset, 0, nullptr), 0);
    EXPECT_TRUE(silent.world.Port(kPort).open);
}

TYPED_TEST(MemoryAccess, CommandWithoutReplySendsTheBodyAndItsChecksumOnly) {
    using T = typename TestFixture::T;
    auto device = this->Open();
    const std::uint8_t reset[] = {0x0B, 0x00, 0x00};
    std::uint8_t untouched[8] = {};
    EXPECT_EQ(device->Command(3, reset, 0, untouched), 0);
    EXPECT_EQ(this->bench_.world.Now(), T::Sent(3));
    // The checksum of 0B 00 00 is again 0B, so the frame begins and ends with the same byte.
    EXPECT_EQ(this->bench_.requests, (std::vector<std::vector<std::uint8_t>>{{0x0B, 0x00, 0x00, 0x0B}}));
    EXPECT_EQ(this->bench_.computer->Resets(), 1);
    EXPECT_EQ(std::count(std::begin(untouched), std::end(untouched), 0), 8);
    // No reply read: on the D-type link only the echo of the 4 bytes.
    if constexpr (std::is_same_v<TypeParam, sAPI_Device_TypeD_Control>) {
        EXPECT_EQ(this->ReadLengths(), (std::vector<std::int64_t>{4}));
    } else {
        EXPECT_TRUE(this->ReadLengths().empty());
    }
}

TYPED_TEST(MemoryAccess, CommandCopiesTheWholeReplyIntoTheCallersBuffer) {
    auto device = this->Open();
    std::uint8_t reply[10];
    std::fill(std::begin(reply), std::end(reply), 0xEE);
    EXPECT_EQ(device->Command(3, device_protocol::IdentifyCommand, 8, reply), 8);

    const auto id = sim::DiveComputer::IdentifyBytes(TestFixture::T::kComputer);
    // The caller gets the frame as received, not just its payload: three header bytes, four
    // identity bytes and the checksum, which make the 8 bytes asked for.
    const std::vector<std::uint8_t> expected = Framed({0x0F, 0x00, 0x04, id[0], id[1], id[2], id[3]});
    EXPECT_EQ(std::vector<std::uint8_t>(reply, reply + 8), expected);
    EXPECT_EQ(reply[8], 0xEE);
    // The reply also stays in the link's buffer.
    EXPECT_EQ(std::vector<std::uint8_t>(device->ReceiveBuffer.get(), device->ReceiveBuffer.get() + 8), expected);
}

TYPED_TEST(MemoryAccess, CommandBeyondTheBuffersIsRefusedBeforeAnyPortCall) {
    auto device = this->Open();
    // Both buffers hold 300 bytes, more than any length in the table, so the refusal has to come
    // from the length arguments alone.
    std::vector<std::uint8_t> big(300, 0x0B);
    std::vector<std::uint8_t> reply(300);
    struct Case {
        std::int32_t send;
        std::int32_t reply;
    };
    // Nothing goes out for a request that cannot be framed or whose reply
    // could not be taken in, and nothing is copied.
    for (const Case& c : {Case{256, 0}, Case{300, 8}, Case{-1, 8}, Case{3, 257}, Case{3, -1}}) {
        // The size of the trace is compared and not the bytes sent, because it would also show a
        // call that puts nothing on the wire.
        const std::size_t traceBefore = this->bench_.world.Trace().size();
        std::fill(reply.begin(), reply.end(), 0xEE);
        EXPECT_THROW(device->Command(c.send, big.data(), c.reply, reply.data()), sAPI_CriticalError)
            << c.send << " " << c.reply;
        EXPECT_EQ(this->bench_.world.Trace().size(), traceBefore) << c.send << " " << c.reply;
        EXPECT_EQ(std::count(reply.begin(), reply.end(), 0xEE), 300) << c.send << " " << c.reply;
    }
    EXPECT_TRUE(this->bench_.requests.empty());
}

}  // namespace

namespace {

// Every caller of the exchange on both types: a write that reports 1 byte of
// the frame is a failed send, retried and in the end reported, and no frame
// reaches the dive computer; one short write in a row costs only a retry.
TYPED_TEST(MemoryAccess, AShortWriteIsAFailedSendForEveryCaller) {
    struct Case {
        const char* what;
        std::function<void(TypeParam&)> call;
    };
    const std::uint8_t reset[] = {0x0B, 0x00, 0x00};
    const Case cases[] = {
        {"identify", [](TypeParam& d) { d.Identify(); }},
        {"read",
         [](TypeParam& d) {
             std::uint8_t block[40];
             d.Read(0x190, 40, block, false);
         }},
        {"reset", [&reset](TypeParam& d) { d.Command(3, reset, 0, nullptr); }},
    };
    for (const Case& c : cases) {
        // An exchange makes up to four attempts. One short write leaves three to recover with;
        // four use them all up.
        for (const int shortWrites : {1, 4}) {
            SCOPED_TRACE(std::string(c.what) + ", short writes: " + std::to_string(shortWrites));
            // A fresh world for each run, so that the counts of writes, requests and resets below
            // start at zero.
            Bench bench(TestFixture::T::kComputer);
            TypeParam device(kPort.c_str(), &this->cancel_, bench.world);
            bench.world.ShortWrite(1, 1, shortWrites);
            if (shortWrites == 4) {
                try {
                    c.call(device);
                    ADD_FAILURE() << "no error";
                } catch (const sAPI_CommError& e) {
                    EXPECT_EQ(e.ErrorCode, 14);
                    EXPECT_EQ(Text(e.what()), u"Talk: Data Send");
                }
                // One write per attempt: the rest of a short frame is not sent on its own, the
                // next attempt starts the frame again.
                EXPECT_EQ(bench.world.Uses(sim::Call::WriteFile), 4);
                EXPECT_TRUE(bench.requests.empty()) << "a frame reached the computer";
                EXPECT_EQ(bench.computer->Resets(), 0);
            } else {
                EXPECT_NO_THROW(c.call(device));
                ASSERT_FALSE(bench.requests.empty());
                if (std::string(c.what) == "reset") {
                    // Exactly one reset shows that the retry arrived and that the short first
                    // attempt did not act on the computer.
                    EXPECT_EQ(bench.computer->Resets(), 1);
                }
            }
            EXPECT_TRUE(bench.world.Port(kPort).open);
        }
    }
}

}  // namespace
