// The dive-computer and interface models on their own, driven through the
// PeerModel calls directly.
#include <gtest/gtest.h>

#include <set>

#include "SimTestSupport.h"
#include "sim/Models.h"

namespace {

using namespace std::chrono_literals;
using namespace sim_test;
using sim::Computer;
using sim::InterfaceType;
using sim::Time;

// ---- names ------------------------------------------------------------------

TEST(ModelsNames, ParsesTheSimulatorsModelNamesInAnyCase) {
    // The whole text has to match: a name cut short, a trailing space or an extra letter gives
    // nullopt. "none" is a proper answer, Computer::None, and not the same as a failed parse.
    const struct {
        const char* text;
        std::optional<Computer> expected;
    } cases[] = {
        {"D9", Computer::D9},         {"d9", Computer::D9},         {"d6", Computer::D6},
        {"D6", Computer::D6},         {"cobra2", Computer::Cobra2}, {"Cobra2", Computer::Cobra2},
        {"vyper2", Computer::Vyper2}, {"VYPER2", Computer::Vyper2}, {"none", Computer::None},
        {"NONE", Computer::None},     {"", std::nullopt},           {"D7", std::nullopt},
        {"cobra", std::nullopt},      {"vyper2 ", std::nullopt},    {"d9x", std::nullopt},
    };
    // The quotes make the empty text and the trailing space visible in a failure message.
    for (const auto& c : cases) EXPECT_EQ(sim::ParseComputer(c.text), c.expected) << '"' << c.text << '"';
}

TEST(ModelsNames, NameRoundTripsAndEachModelHasItsInterface) {
    const struct {
        Computer model;
        InterfaceType type;
    } cases[] = {
        {Computer::None, InterfaceType::D},      {Computer::D9, InterfaceType::D},
        {Computer::D6, InterfaceType::D},        {Computer::Cobra2, InterfaceType::C2V2},
        {Computer::Vyper2, InterfaceType::C2V2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sim::InterfaceFor(c.model), c.type) << sim::ComputerName(c.model);
        // ParseComputer returns an optional, and comparing it with a plain value is false when it
        // is empty, so a name that does not parse fails here without being dereferenced.
        EXPECT_EQ(sim::ParseComputer(sim::ComputerName(c.model)), c.model);
    }
}

// ---- the dive computer ------------------------------------------------------

TEST(ModelsDiveComputer, NoneIsNoDiveComputer) {
    // An interface with nothing behind it is given a null computer pointer instead, as the echo
    // test at the end does.
    EXPECT_THROW(sim::DiveComputer{Computer::None}, std::invalid_argument);
}

TEST(ModelsDiveComputer, ModelsCanBeToldApartByIdentifyAndIdentityBlock) {
    const Computer models[] = {Computer::D9, Computer::D6, Computer::Cobra2, Computer::Vyper2};
    // Sets drop duplicates, so a size of 4 at the end means that no two models share the same
    // bytes.
    std::set<std::array<std::uint8_t, 4>> identifies;
    std::set<std::array<std::uint8_t, 8>> blockHeads;  // the 8 bytes the tool keeps
    for (Computer m : models) {
        sim::DiveComputer computer(m);
        const Bytes reply = computer.Answer(Framed({0x0F, 0x00, 0x00}));
        // Three header bytes, four identify bytes and the checksum. It is an ASSERT because the
        // lines below index up to reply[7].
        ASSERT_EQ(reply.size(), 8u);
        EXPECT_EQ(reply[7], sim::XorChecksum(std::span(reply).first(7)));
        identifies.insert({reply[3], reply[4], reply[5], reply[6]});
        const auto block = sim::DiveComputer::IdentityBlock(m);
        blockHeads.insert({block[0], block[1], block[2], block[3], block[4], block[5], block[6], block[7]});
    }
    EXPECT_EQ(identifies.size(), 4u);
    EXPECT_EQ(blockHeads.size(), 4u);
}

TEST(ModelsDiveComputer, IdentifyReplyCarriesTheModelsIdentifyBytes) {
    sim::DiveComputer computer(Computer::Vyper2);
    const auto id = sim::DiveComputer::IdentifyBytes(Computer::Vyper2);
    // The third byte counts what follows the header without the checksum, here the 4 identify
    // bytes.
    EXPECT_EQ(computer.Answer(Framed({0x0F, 0x00, 0x00})), Framed({0x0F, 0x00, 0x04, id[0], id[1], id[2], id[3]}));
}

TEST(ModelsDiveComputer, ReadsTheIdentityBlockAndTheLastBytesOfMemory) {
    sim::DiveComputer computer(Computer::D6);
    // A read names its address high byte first, then the count: 0x0190 and 0x28, which is 40
    // bytes. The checksum is the XOR of the six bytes before it: 05 ^ 00 ^ 03 ^ 01 ^ 90 ^ 28 = BF.
    const Bytes request = Framed({0x05, 0x00, 0x03, 0x01, 0x90, 0x28});
    ASSERT_EQ(request.back(), 0xBF);
    const auto block = sim::DiveComputer::IdentityBlock(Computer::D6);
    Bytes expected = {0x05, 0x00, 0x03, 0x01, 0x90, 0x28};
    expected.insert(expected.end(), block.begin(), block.end());
    // The reply repeats the request's six bytes and then adds the data. Its length byte stays 3
    // although 40 bytes follow, so the size of a read reply has to be worked out from the count.
    EXPECT_EQ(computer.Answer(request), Framed(expected));

    const Bytes tail = computer.Answer(Framed({0x05, 0x00, 0x03, 0x7F, 0x88, 0x78}));  // 0x7F88 + 120 = 0x8000
    // 6 header bytes + 120 data bytes + 1 checksum. The data begins at index 6, and the last byte
    // checked is the one at 0x7FFF.
    ASSERT_EQ(tail.size(), 127u);
    for (unsigned i = 0; i < 120; ++i) {
        ASSERT_EQ(tail[6 + i], sim::DiveComputer::InitialByte(Computer::D6, static_cast<std::uint16_t>(0x7F88 + i)));
    }
}

TEST(ModelsDiveComputer, WriteChangesMemoryAndEchoesTheHeader) {
    sim::DiveComputer computer(Computer::Cobra2);
    // The length byte covers two address bytes, the count and the data: 3 + 40 = 43 = 0x2B.
    Bytes body = {0x06, 0x00, 0x2B, 0x20, 0x10, 0x28};
    for (int i = 0; i < 40; ++i) body.push_back(static_cast<std::uint8_t>(0xA0 + i));
    // The reply is the header alone under a new checksum. It keeps the length byte 0x2B though no
    // data follows.
    EXPECT_EQ(computer.Answer(Framed(body)), Framed({0x06, 0x00, 0x2B, 0x20, 0x10, 0x28}));
    const auto memory = computer.Memory();
    // The write covers 0x2010 to 0x2037; this byte just before it and the one at 0x2038 just after
    // must still hold their initial values.
    EXPECT_EQ(memory[0x200F], sim::DiveComputer::InitialByte(Computer::Cobra2, 0x200F));
    for (int i = 0; i < 40; ++i) EXPECT_EQ(memory[0x2010 + i], 0xA0 + i);
    EXPECT_EQ(memory[0x2038], sim::DiveComputer::InitialByte(Computer::Cobra2, 0x2038));
}

TEST(ModelsDiveComputer, ResetIsCountedAndNotAnswered) {
    sim::DiveComputer computer(Computer::D9);
    const Bytes reset = Framed({0x0B, 0x00, 0x00});
    ASSERT_EQ(reset, (Bytes{0x0B, 0x00, 0x00, 0x0B}));
    for (int i = 1; i <= 3; ++i) {
        // A refused frame gets an empty reply too, so only the count shows that the reset was
        // carried out.
        EXPECT_TRUE(computer.Answer(reset).empty());
        EXPECT_EQ(computer.Resets(), i);
    }
}

// A reset puts 0x0100-0x011F to 0x00 and 0x0200-0x03FF to 0xFF, the same each
// time; every other byte, the identity block among them, stays as it was.
TEST(ModelsDiveComputer, ResetReturnsTheSettingsAndTheLogIndexToTheFactorysState) {
    for (const Computer model : {Computer::D9, Computer::Vyper2}) {
        sim::DiveComputer computer(model);
        // Memory() gives a view that can be written through, so the test can plant a byte without
        // sending a write request.
        computer.Memory()[0x7000] = 0x5A;  // written before: a reset does not undo it
        const Bytes before(computer.Memory().begin(), computer.Memory().end());
        computer.Answer(Framed({0x0B, 0x00, 0x00}));
        const Bytes once(computer.Memory().begin(), computer.Memory().end());
        for (std::size_t a = 0; a < sim::kMemorySize; ++a) {
            // Both ranges leave out their upper end. The identity block, 40 bytes from 0x0190,
            // ends at 0x01B7, in the untouched stretch between them.
            const std::uint8_t expected = a >= 0x100 && a < 0x120 ? 0x00 : a >= 0x200 && a < 0x400 ? 0xFF : before[a];
            ASSERT_EQ(once[a], expected) << std::hex << a;
        }
        computer.Answer(Framed({0x0B, 0x00, 0x00}));
        EXPECT_TRUE(std::equal(once.begin(), once.end(), computer.Memory().begin()));
    }
}

// What the device's Write sends, at both ends of each class's memory and at
// both sizes: the bytes land, nothing around them changes, and the reply is
// the request's six header bytes and their checksum, the 7 bytes the device reads.
TEST(ModelsDiveComputer, WritesOfEverySizeLandAtBothEndsOfMemory) {
    for (const Computer model : {Computer::D9, Computer::Cobra2}) {
        // The last address written for each class, both below the end of the model's memory at
        // 0x8000.
        const unsigned top = model == Computer::D9 ? 0x7FFE : 0x7FF7;
        for (const unsigned count : {40u, 120u}) {
            // The second address makes the block end exactly on top: for the D9 and 40 bytes,
            // 0x7FFE + 1 - 0x28 = 0x7FD7, and 0x7FD7 + 39 = 0x7FFE.
            for (const unsigned address : {0u, top + 1 - count}) {
                SCOPED_TRACE(::testing::Message() << sim::ComputerName(model) << " " << count << " at " << address);
                sim::DiveComputer computer(model);
                const Bytes before(computer.Memory().begin(), computer.Memory().end());
                const Bytes header = {0x06,
                                      0x00,
                                      static_cast<std::uint8_t>(count + 3),
                                      static_cast<std::uint8_t>(address >> 8),
                                      static_cast<std::uint8_t>(address),
                                      static_cast<std::uint8_t>(count)};
                Bytes body = header;
                // Inverting the old contents makes each written byte differ from what was there,
                // so a byte the write missed cannot pass by chance.
                for (unsigned i = 0; i < count; ++i) body.push_back(static_cast<std::uint8_t>(~before[address + i]));
                EXPECT_EQ(computer.Answer(Framed(body)), Framed(header));
                for (std::size_t a = 0; a < sim::kMemorySize; ++a) {
                    const bool written = a >= address && a < address + count;
                    ASSERT_EQ(computer.Memory()[a], written ? static_cast<std::uint8_t>(~before[a]) : before[a]) << a;
                }
            }
        }
    }
}

TEST(ModelsDiveComputer, RefusesWhatIsNotAWellFormedRequestAndChangesNothing) {
    Bytes write39 = {0x06, 0x00, 0x2B, 0x20, 0x00, 0x27};  // says 39 data bytes, carries 40
    write39.resize(46, 0x55);
    // 0x7FD9 + 0x28 = 0x8001, a single byte past the end: the smallest overrun there is.
    Bytes writePastEnd = {0x06, 0x00, 0x2B, 0x7F, 0xD9, 0x28};
    writePastEnd.resize(46, 0x55);
    Bytes badWrite = {0x06, 0x00, 0x2B, 0x20, 0x00, 0x28};
    badWrite.resize(46, 0x55);
    // Framed comes first and the bit is flipped afterwards, so the frame is a valid write in
    // everything but its checksum.
    badWrite = Framed(badWrite);
    badWrite.back() ^= 0x01;
    // Each frame should be wrong in one respect only. Framed gives the malformed ones a correct
    // checksum, and the short frame's 0x06 is also right for its three bytes (05 ^ 00 ^ 03), so
    // the checksum is not what gets them refused.
    const struct {
        const char* name;
        Bytes frame;
    } cases[] = {
        {"identify, wrong checksum", {0x0F, 0x00, 0x00, 0x0E}},
        {"reset, wrong checksum", {0x0B, 0x00, 0x00, 0x0A}},
        {"write, wrong checksum", badWrite},
        {"unknown command", Framed({0x07, 0x00, 0x00})},
        {"second byte not 0", Framed({0x0F, 0x01, 0x00})},
        {"identify with a body", Framed({0x0F, 0x00, 0x01, 0x00})},
        {"reset with a body", Framed({0x0B, 0x00, 0x01, 0x00})},
        {"read, length byte not 3", Framed({0x05, 0x00, 0x04, 0x01, 0x90, 0x28, 0x00})},
        {"read of 0 bytes", Framed({0x05, 0x00, 0x03, 0x01, 0x90, 0x00})},
        {"read past the end of memory", Framed({0x05, 0x00, 0x03, 0x7F, 0xD9, 0x28})},
        {"write count disagrees with length", Framed(write39)},
        {"write past the end of memory", Framed(writePastEnd)},
        {"frame shorter than its length byte", {0x05, 0x00, 0x03, 0x06}},
    };
    for (const auto& c : cases) {
        // A new computer for each case keeps a change made by one frame from being blamed on the
        // next.
        sim::DiveComputer computer(Computer::D9);
        const std::vector<std::uint8_t> before(computer.Memory().begin(), computer.Memory().end());
        EXPECT_TRUE(computer.Answer(c.frame).empty()) << c.name;
        EXPECT_EQ(computer.Resets(), 0) << c.name;
        EXPECT_TRUE(std::equal(before.begin(), before.end(), computer.Memory().begin())) << c.name;
    }
}

// ---- frames -----------------------------------------------------------------

TEST(ModelsFrameAssembler, FrameLengthComesFromTheThirdByte) {
    sim::FrameAssembler assembler;
    // 0x2B announces 43 bytes after the first three, so with the checksum the frame is 3 + 43 + 1
    // = 47 bytes long.
    Bytes write = {0x06, 0x00, 0x2B, 0x01, 0x90, 0x28};
    write.resize(46, 0x00);  // zero data bytes must not end the frame early
    write = Framed(write);
    Time t{0};
    // Stops one short of the end: no frame may come out before the checksum byte has been pushed.
    for (std::size_t i = 0; i + 1 < write.size(); ++i) {
        ASSERT_FALSE(assembler.Push(t += kBt, write[i])) << i;
    }
    EXPECT_EQ(assembler.Push(t += kBt, write.back()), write);
    // Handing out a frame also empties the assembler, ready for the next one.
    EXPECT_TRUE(assembler.Partial().empty());
}

TEST(ModelsFrameAssembler, SilenceLongerThanTheGapDropsAPartialFrame) {
    const struct {
        Time silence;
        // The limit itself still counts as the same frame; one tick more drops what was collected.
        bool dropped;
    } cases[] = {{sim::kResyncGap, false}, {sim::kResyncGap + Time{1}, true}, {500ms, true}};
    for (const auto& c : cases) {
        sim::FrameAssembler assembler;
        ASSERT_FALSE(assembler.Push(Time{10'000}, 0x05));
        ASSERT_FALSE(assembler.Push(Time{11'042}, 0x00));
        // The silence is counted from the last byte pushed, not from the start of the partial
        // frame.
        const Time t = Time{11'042} + c.silence;
        auto frame = assembler.Push(t, 0x0F);
        // Once a frame has come out, the remaining pushes are skipped, so the first complete frame
        // is the one compared.
        frame = frame ? frame : assembler.Push(t + kBt, 0x00);
        frame = frame ? frame : assembler.Push(t + 2 * kBt, 0x00);
        frame = frame ? frame : assembler.Push(t + 3 * kBt, 0x0F);
        if (c.dropped) {
            EXPECT_EQ(frame, (Bytes{0x0F, 0x00, 0x00, 0x0F})) << c.silence.count();
        } else {
            EXPECT_FALSE(frame) << c.silence.count();  // 0x05 0x00 0x0F ... waits for 15 more bytes
            // If 05 00 was kept, the new 0x0F lands in third place and is taken as the length. The
            // frame would then need 3 + 15 + 1 = 19 bytes, and the six pushed so far stay in the
            // partial.
            EXPECT_EQ(assembler.Partial(), (Bytes{0x05, 0x00, 0x0F, 0x00, 0x00, 0x0F}));
        }
    }
}

// ---- the interface, driven directly ------------------------------------------

// One scripted host: events in time order, and how often AdvanceTo is called.
struct HostEvent {
    // Events must be listed by rising time, since Drive moves its clock forward from one to the
    // next. One event may carry lines, a byte or both; the lines are applied first.
    Time at;
    std::optional<sim::LineState> lines;
    std::optional<std::uint8_t> byte;
};

// Plays the events to the peer, runs on until end and returns the bytes the host would get. A step
// of 0 advances once per event; a larger one adds calls in between, which must not change the
// result.
std::vector<sim::TimedByte> Drive(sim::PeerModel& peer, const std::vector<HostEvent>& events, Time end, Time step) {
    std::vector<sim::TimedByte> out;
    Time now{0};
    auto advance = [&](Time to) {
        if (step > Time{0}) {
            // The strict comparison leaves the call at the target time itself to the line after
            // the loop, so it is not made twice.
            for (; now + step < to; now += step) peer.AdvanceTo(now + step, out);
        }
        peer.AdvanceTo(to, out);
        now = to;
    };
    for (const auto& e : events) {
        // The peer is brought up to the event's time before it hears of the event, so whatever
        // came earlier is still judged by the old line state.
        advance(e.at);
        if (e.lines) peer.LinesChanged(e.at, *e.lines);
        if (e.byte) peer.ByteFromHost(e.at, *e.byte);
    }
    advance(end);
    return out;
}

// The tool's identify exchange on either interface type, with DTR up at 0.
std::vector<HostEvent> IdentifyExchange(InterfaceType type) {
    const bool d = type == InterfaceType::D;
    const Time firstByte = d ? 16ms : 15ms;
    // The first flag is DTR, the second sets the direction of the line. The two interface types
    // use opposite levels: the D type sends with it low and raises it for the reply, the other
    // does the reverse.
    std::vector<HostEvent> events = {{Time{0}, sim::LineState{true, !d}, {}}};
    const Bytes frame = {0x0F, 0x00, 0x00, 0x0F};
    for (std::size_t i = 0; i < frame.size(); ++i) {
        // A byte is reported when it has fully arrived: byte 0 starts at firstByte and counts one
        // byte time later.
        events.push_back({firstByte + static_cast<Time::rep>(i + 1) * kBt, {}, frame[i]});
    }
    const Time last = firstByte + 4 * kBt;
    // The D type's host turns the line as the last byte ends, the other one 10 ms after that.
    events.push_back({d ? last : last + 10ms, sim::LineState{true, d}, {}});
    return events;
}

TEST(ModelsInterface, OutputDoesNotDependOnHowOftenItIsAdvanced) {
    for (InterfaceType type : {InterfaceType::D, InterfaceType::C2V2}) {
        const Computer model = type == InterfaceType::D ? Computer::D6 : Computer::Cobra2;
        const auto events = IdentifyExchange(type);
        std::vector<std::vector<sim::TimedByte>> outputs;
        for (Time step : {Time{0}, Time{1}, Time{37}, Time{1000}, Time{20'000}}) {
            // Computer and interface are built anew for each step size, so the runs differ in
            // nothing but how often they are advanced.
            sim::DiveComputer computer(model);
            sim::DownloadInterface iface(type, &computer);
            outputs.push_back(Drive(iface, events, 200ms, step));
            EXPECT_EQ(iface.LostToHost(), 0);
        }
        // The D type echoes the 4 request bytes before the 8 of the reply; the other type delivers
        // the reply alone.
        ASSERT_EQ(outputs[0].size(), type == InterfaceType::D ? 12u : 8u);
        for (std::size_t k = 1; k < outputs.size(); ++k) {
            ASSERT_EQ(outputs[k].size(), outputs[0].size()) << k;
            for (std::size_t i = 0; i < outputs[0].size(); ++i) {
                EXPECT_EQ(outputs[k][i].at, outputs[0][i].at) << k << ' ' << i;
                EXPECT_EQ(outputs[k][i].value, outputs[0][i].value) << k << ' ' << i;
            }
        }
    }
}

TEST(ModelsInterface, ReplyCutByPowerLossOrByTurningTheLine) {
    // D-type identify: the request's last byte arrives at 16 ms + 4 bytes, the
    // reply's byte k starts 5 ms later plus k byte times.
    const Time replyStart = 16ms + 4 * kBt + sim::kTurnaroundD;
    const struct {
        const char* name;
        sim::LineState change;
        Time at;
        std::size_t delivered;
    } cases[] = {
        // DTR low in the middle of byte 3: bytes 0 to 2 are through, byte 3 is cut.
        {"DTR drops", {false, true}, replyStart + 3 * kBt + kBt / 2, 3},
        {"DTR drops as byte 3 starts", {false, true}, replyStart + 3 * kBt, 3},
        // Turning the line only stops bytes that start afterwards: byte 3 got out.
        {"line turned toward the computer", {true, false}, replyStart + 3 * kBt + kBt / 2, 4},
        {"line turned as byte 3 starts", {true, false}, replyStart + 3 * kBt, 3},
    };
    for (const auto& c : cases) {
        sim::DiveComputer computer(Computer::D9);
        sim::DownloadInterface iface(InterfaceType::D, &computer);
        auto events = IdentifyExchange(InterfaceType::D);
        // The exchange has already turned the line toward the host, so this later event is what
        // interrupts the reply.
        events.push_back({c.at, c.change, {}});
        const auto out = Drive(iface, events, 100ms, Time{0});
        ASSERT_EQ(out.size(), 4 + c.delivered) << c.name;  // the echo, then the reply
        // Reply bytes that do not get through are counted as lost, so delivered and lost add up to
        // 8.
        EXPECT_EQ(iface.LostToHost(), static_cast<int>(8 - c.delivered)) << c.name;
        // A byte is stamped with the end of its transmission. With three delivered, bytes 0 to 2,
        // the last stamp is three byte times after the start.
        EXPECT_EQ(out.back().at, replyStart + static_cast<Time::rep>(c.delivered) * kBt) << c.name;
    }
}

TEST(ModelsInterface, AHostHeldUpByALateEchoMayTurnTheLineThatMuchLater) {
    // D-type identify whose host turns the line 2 ms into the reply (the
    // exchange's own turn comes far later); the echo reached it late or not.
    const Time last = 16ms + 4 * kBt;
    const Time replyStart = last + sim::kTurnaroundD;
    // The host's delay is taken off the turn: 1 ms late makes it count as 1 ms into the reply,
    // when only byte 0 has started, and 3 ms late puts it before the reply, so nothing is lost.
    const Time turn = replyStart + 2ms;
    const struct {
        const char* name;
        std::optional<Time> echoLate;
        bool turns;
        std::size_t delivered;
        Time first;  // when the first reply byte counts as arrived
    } cases[] = {
        // Bytes 0 and 1 started before the turn.
        {"echo on time", std::nullopt, true, 6, replyStart + 3 * kBt},
        {"echo 1 ms late", 1ms, true, 7, replyStart + 2 * kBt},
        // Both pass, the first at the turn, the rest as they arrive.
        {"echo 3 ms late", 3ms, true, 8, turn},
        {"echo 3 ms late, no turn", 3ms, false, 0, Time{}},
    };
    for (const auto& c : cases) {
        sim::DiveComputer computer(Computer::D9);
        sim::DownloadInterface iface(InterfaceType::D, &computer);
        // Told to the interface before the run: from the moment the last echo byte was due until
        // the moment the host really had it.
        if (c.echoLate) iface.HostHeldUp(last, last + *c.echoLate);
        auto events = IdentifyExchange(InterfaceType::D);
        // The exchange's own turn is made to keep the line toward the computer. In the case
        // without a turn the reply is then lost whole, delay or not.
        events.back().lines = sim::LineState{true, false};  // not yet
        if (c.turns) events.push_back({turn, sim::LineState{true, true}, {}});
        const auto out = Drive(iface, events, 100ms, Time{0});
        ASSERT_EQ(out.size(), 4 + c.delivered) << c.name;
        EXPECT_EQ(iface.LostToHost(), static_cast<int>(8 - c.delivered)) << c.name;
        // With nothing delivered there are only the 4 echo bytes, and out[4] would be past the
        // end.
        if (c.delivered > 0) {
            EXPECT_EQ(out[4].at, c.first) << c.name;
            // Losing the first bytes does not move the later ones: the last still ends eight byte
            // times after the start.
            EXPECT_EQ(out.back().at, replyStart + 8 * kBt) << c.name;
        }
    }
}

TEST(ModelsInterface, RepliesToBackToBackRequestsDoNotOverlap) {
    // A host that sends two identifies without waiting: the second reply follows
    // the first on the wire instead of starting on top of it.
    sim::DiveComputer computer(Computer::D9);
    sim::DownloadInterface iface(InterfaceType::D, &computer);
    std::vector<HostEvent> events = {{Time{0}, sim::LineState{true, false}, {}}};
    Time t = 20ms;
    for (int frame = 0; frame < 2; ++frame) {
        for (std::uint8_t b : Bytes{0x0F, 0x00, 0x00, 0x0F}) events.push_back({t += kBt, {}, b});
    }
    // The line is turned as the second request ends, before the first reply starts, so both
    // replies can get through.
    events.push_back({t, sim::LineState{true, true}, {}});
    const auto out = Drive(iface, events, 100ms, Time{0});
    ASSERT_EQ(out.size(), 8u + 16u);
    const Time firstReply = 20ms + 4 * kBt + sim::kTurnaroundD;
    EXPECT_EQ(out[8].at, firstReply + kBt);
    // On its own timing the second reply would begin 4 byte times after the first, in the middle
    // of its 8 bytes. It waits for the end of the first instead, which makes 16 byte times in a
    // row.
    EXPECT_EQ(out.back().at, firstReply + 16 * kBt);
    // Starts at 9 because out[8] is the first reply byte, and the gap before it is the turnaround,
    // not a byte time.
    for (std::size_t i = 9; i < out.size(); ++i) EXPECT_EQ(out[i].at - out[i - 1].at, kBt) << i;
}

TEST(ModelsInterface, UnplugDropsAReplyStillOnItsWay) {
    // Two identifies back to back; the plug comes out with the second, before
    // the first reply has started: neither reply reaches the host or the log.
    sim::DiveComputer computer(Computer::D9);
    sim::Faults faults;
    faults.unplugAfterRequests = 2;
    sim::DownloadInterface iface(InterfaceType::D, &computer, faults);
    int logged = 0;
    // Adds 1 for frames going to the host and 0 for requests, so it counts the replies that were
    // logged.
    iface.OnFrame([&](Time, sim::Direction d, const Bytes&) { logged += d == sim::Direction::ToHost; });
    std::vector<HostEvent> events = {{Time{0}, sim::LineState{true, false}, {}}};
    Time t = 20ms;
    for (int frame = 0; frame < 2; ++frame) {
        for (std::uint8_t b : Bytes{0x0F, 0x00, 0x00, 0x0F}) events.push_back({t += kBt, {}, b});
    }
    events.push_back({t, sim::LineState{true, true}, {}});
    // Sent 1 ms after the plug came out; this is the byte that LostFromHost counts below.
    events.push_back({t + 1ms, {}, 0x0F});
    const auto out = Drive(iface, events, 100ms, Time{0});
    EXPECT_EQ(out.size(), 8u);  // the echoes of both frames
    // The echo of the byte that completes the second request still arrives, at the very moment of
    // the unplugging.
    EXPECT_EQ(out.back().at, t);
    EXPECT_EQ(iface.Unplugged(), t);
    EXPECT_EQ(logged, 0);
    EXPECT_EQ(iface.LostToHost(), 0);  // not sent at all, rather than lost on the way
    EXPECT_EQ(iface.LostFromHost(), 1);
    // The dropped replies leave no event scheduled, so nothing is left for the interface to do
    // later.
    EXPECT_FALSE(iface.NextEvent());
}

TEST(ModelsInterface, AnUnsavedWriteIsAnsweredButChangesNothing) {
    // The same block written once, then twice: the first write does not land,
    // the second does; both are answered.
    Bytes write = {0x06, 0x00, 0x2B, 0x20, 0x00, 0x28};
    write.resize(46, 0x5A);
    write = Framed(write);
    for (const int writes : {1, 2}) {
        sim::DiveComputer computer(Computer::Cobra2);
        const std::uint8_t before = computer.Memory()[0x2000];
        // Without this difference a write that did not land would look the same as one that did.
        ASSERT_NE(before, 0x5A);
        sim::Faults faults;
        faults.unsavedWrites = 1;
        sim::DownloadInterface iface(InterfaceType::C2V2, &computer, faults);
        std::vector<HostEvent> events = {{Time{0}, sim::LineState{true, true}, {}}};
        Time t = 20ms;
        // The 200 ms after each write leave time for its reply before the next write, or before
        // the run ends at t.
        for (int i = 0; i < writes; ++i, t += 200ms) {
            for (std::uint8_t b : write) events.push_back({t += kBt, {}, b});
        }
        Drive(iface, events, t, Time{0});
        // What Drive returns is not looked at; the interface's own count shows that the unsaved
        // write was answered as well.
        EXPECT_EQ(iface.Replies(), writes);
        EXPECT_EQ(computer.Memory()[0x2000], writes == 1 ? before : 0x5A) << writes;
        // 0x2027 is the last of the 40 bytes, so together with 0x2000 both ends of the block are
        // checked.
        EXPECT_EQ(computer.Memory()[0x2027], writes == 1 ? computer.InitialByte(Computer::Cobra2, 0x2027) : 0x5A);
    }
}

// Computers changed on a cable that stays plugged in: each identification is
// answered by the computer on the interface when its request completes, and
// with none there the D-type interface still echoes.
TEST(ModelsInterface, TheComputerPutOnTheInterfaceAnswersFromTheNextRequestOn) {
    sim::DiveComputer d9(Computer::D9);
    sim::DiveComputer d6(Computer::D6);
    sim::DownloadInterface iface(InterfaceType::D, &d9);
    // Put on as the second request completes, and taken off with the third.
    int frames = 0;
    // The change is made inside the callback for a completed request. It takes effect for that
    // same request, so the callback has to run before the computer is asked for its answer.
    iface.OnFrame([&](Time, sim::Direction direction, const Bytes&) {
        // Replies pass through this callback too; counting them would shift the changes to the
        // wrong requests.
        if (direction != sim::Direction::ToComputer) return;
        ++frames;
        if (frames == 2) iface.PutComputer(&d6);
        if (frames == 3) iface.PutComputer(nullptr);
    });
    std::vector<HostEvent> events;
    for (int i = 0; i < 3; ++i) {
        // The loop takes each event by value and moves it by 200 ms per round. The first event of
        // a round also turns the line back toward the computer after the previous reply.
        for (HostEvent e : IdentifyExchange(InterfaceType::D)) {
            e.at += i * 200ms;
            events.push_back(e);
        }
    }
    const auto out = Drive(iface, events, 800ms, Time{0});
    const Bytes echo = {0x0F, 0x00, 0x00, 0x0F};
    Bytes expected;
    // The first two rounds give an echo and a reply, from the D9 and then the D6; the third, with
    // no computer on the interface, gives the echo alone.
    for (const sim::DiveComputer* computer : {&d9, &d6}) {
        const auto id = sim::DiveComputer::IdentifyBytes(computer->Model());
        expected.insert(expected.end(), echo.begin(), echo.end());
        const Bytes reply = Framed({0x0F, 0x00, 0x04, id[0], id[1], id[2], id[3]});
        expected.insert(expected.end(), reply.begin(), reply.end());
    }
    expected.insert(expected.end(), echo.begin(), echo.end());
    EXPECT_EQ(Values(out), expected);
    EXPECT_EQ(iface.Replies(), 2);
}

TEST(ModelsInterface, NothingBehindTheInterfaceStillEchoesOnTheDType) {
    sim::DownloadInterface iface(InterfaceType::D, nullptr);
    const auto out = Drive(iface, IdentifyExchange(InterfaceType::D), 2s, Time{0});
    EXPECT_EQ(Values(out), (Bytes{0x0F, 0x00, 0x00, 0x0F}));
    // The frame is recognised and counted by the interface itself, so a request shows up here even
    // when there is no computer to answer it.
    EXPECT_EQ(iface.RequestFrames(), 1);
    EXPECT_EQ(iface.Replies(), 0);
    EXPECT_FALSE(iface.NextEvent());
}

}  // namespace
