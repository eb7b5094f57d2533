// The interface and dive-computer models on the virtual world, driven with the
// port calls the link makes, in its order.
#include <gtest/gtest.h>

#include <memory>

#include "SimTestSupport.h"
#include "sim/Models.h"
#include "sim/VirtualWorld.h"

namespace {

using namespace std::chrono_literals;
using namespace sim_test;
using platform::DWORD;
using sim::Computer;
using sim::InterfaceType;
using sim::Time;

Bytes ReadBody(std::uint16_t address, std::uint8_t count) {
    return {0x05, 0x00, 0x03, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address), count};
}

Bytes WriteBody(std::uint16_t address, const Bytes& data) {
    Bytes body = {0x06,
                  0x00,
                  static_cast<std::uint8_t>(data.size() + 3),
                  static_cast<std::uint8_t>(address >> 8),
                  static_cast<std::uint8_t>(address),
                  static_cast<std::uint8_t>(data.size())};
    body.insert(body.end(), data.begin(), data.end());
    return body;
}

// The link's port calls as both programs make them, call for call: opening with an interface type's settings,
// the line switches and pauses, the D-type echo read and the C2/V2-type wait
// for an empty transmit queue.
class LinkFlow {
public:
    LinkFlow(sim::VirtualWorld& world, InterfaceType type) : world_(world), type_(type) {}

    void Open(bool raiseDtr = true) {
        using namespace platform;
        handle_ = world_.CreateFileW(u"COM7", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
        saved_.DCBlength = sizeof(DCB);
        ASSERT_TRUE(world_.GetCommState(handle_, &saved_));
        ASSERT_TRUE(world_.GetCommTimeouts(handle_, &savedTimeouts_));
        DCB dcb{};
        dcb.DCBlength = sizeof(DCB);
        ASSERT_TRUE(world_.GetCommState(handle_, &dcb));
        dcb.BaudRate = 9600;
        dcb.fBinary = 1;
        dcb.fDtrControl = D() ? DTR_CONTROL_DISABLE : DTR_CONTROL_ENABLE;
        dcb.fAbortOnError = D() ? 1 : 0;
        dcb.fParity = dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = dcb.fDsrSensitivity = 0;
        dcb.fTXContinueOnXoff = dcb.fOutX = dcb.fInX = dcb.fErrorChar = dcb.fNull = 0;
        dcb.fRtsControl = RTS_CONTROL_DISABLE;
        dcb.XonLim = 2048;
        dcb.XoffLim = 512;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.XonChar = 0x11;
        dcb.XoffChar = 0x13;
        dcb.ErrorChar = dcb.EofChar = dcb.EvtChar = 0;
        ASSERT_TRUE(world_.SetCommState(handle_, &dcb));
        COMMTIMEOUTS timeouts{};
        ASSERT_TRUE(world_.GetCommTimeouts(handle_, &timeouts));
        timeouts = {0, 0, D() ? 1100u : 3400u, 0, 1000};
        ASSERT_TRUE(world_.SetCommTimeouts(handle_, &timeouts));
        ASSERT_TRUE(world_.GetCommMask(handle_, &savedMask_));
        ASSERT_TRUE(world_.SetCommMask(handle_, EV_TXEMPTY));
        ASSERT_TRUE(world_.SetupComm(handle_, 32640, 1280));
        if (raiseDtr) {
            ASSERT_TRUE(world_.EscapeCommFunction(handle_, SETDTR));
        }
    }

    void Close() {
        world_.SetCommMask(handle_, savedMask_);
        world_.SetCommState(handle_, &saved_);
        world_.SetCommTimeouts(handle_, &savedTimeouts_);
        world_.CloseHandle(handle_);
    }

    // Sends the body and its checksum; returns the echo that the D-type link
    // reads back (nothing on the C2/V2-type link). `pause` replaces the pause
    // after the switch to transmit.
    std::vector<sim::TimedByte> Talk(const Bytes& body, std::optional<DWORD> pause = std::nullopt) {
        const Bytes frame = Framed(body);
        platform::DWORD errors = 0;
        platform::COMSTAT status{};
        world_.ClearCommError(handle_, &errors, &status);
        world_.ClearCommError(handle_, &errors, &status);  // the one inside the line switch
        world_.EscapeCommFunction(handle_, D() ? platform::CLRRTS : platform::SETRTS);
        world_.Sleep(pause.value_or(D() ? 16 : 15));
        DWORD written = 0;
        EXPECT_TRUE(world_.WriteFile(handle_, frame.data(), static_cast<DWORD>(frame.size()), &written, nullptr));
        EXPECT_EQ(written, frame.size());
        if (D()) return Read(frame.size());
        DWORD events = platform::EV_TXEMPTY;
        EXPECT_TRUE(world_.WaitCommEvent(handle_, &events, nullptr));
        world_.Sleep(10);
        return {};
    }

    // Turns the line to receive (unless told not to) and reads m bytes.
    std::vector<sim::TimedByte> Listen(std::size_t m, bool turnLine = true) {
        if (turnLine) {
            platform::DWORD errors = 0;
            platform::COMSTAT status{};
            world_.ClearCommError(handle_, &errors, &status);
            world_.EscapeCommFunction(handle_, D() ? platform::SETRTS : platform::CLRRTS);
        }
        return Read(m);
    }

    std::vector<sim::TimedByte> Exchange(const Bytes& body, std::size_t m) {
        Talk(body);
        return Listen(m);
    }

    platform::HANDLE Handle() const { return handle_; }

private:
    bool D() const { return type_ == InterfaceType::D; }

    std::vector<sim::TimedByte> Read(std::size_t m) {
        std::vector<std::uint8_t> buffer(m);
        DWORD read = 0;
        EXPECT_TRUE(world_.ReadFile(handle_, buffer.data(), static_cast<DWORD>(m), &read, nullptr));
        const auto all = world_.BytesFromPeer();
        return {all.end() - read, all.end()};
    }

    sim::VirtualWorld& world_;
    InterfaceType type_;
    platform::HANDLE handle_ = platform::INVALID_HANDLE_VALUE;
    platform::DCB saved_{};
    platform::COMMTIMEOUTS savedTimeouts_{};
    DWORD savedMask_ = 0;
};

// A port COM7 with `model` behind its own interface type, and the link's flow
// for `host` (the matching type unless a test says otherwise).
struct Bench {
    explicit Bench(Computer model, std::optional<InterfaceType> host = std::nullopt, sim::Faults faults = {})
        : computer(model == Computer::None ? nullptr : std::make_unique<sim::DiveComputer>(model)),
          iface(sim::InterfaceFor(model), computer.get(), faults),
          link(world, host.value_or(sim::InterfaceFor(model))) {
        world.AddPort(u"COM7");
        world.Attach(u"COM7", iface);
    }

    sim::VirtualWorld world;
    std::unique_ptr<sim::DiveComputer> computer;
    sim::DownloadInterface iface;
    LinkFlow link;
};

struct ModelCase {
    Computer model;
    const char* name;
};
const ModelCase kAllModels[] = {
    {Computer::D9, "D9"}, {Computer::D6, "D6"}, {Computer::Cobra2, "Cobra2"}, {Computer::Vyper2, "Vyper2"}};

Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t to) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

// ---- the exchanges at their exact times --------------------------------------

TEST(ModelsLinkFlow, DTypeEchoAndReplyArriveAtExactTimes) {
    Bench b(Computer::D9);
    b.link.Open();
    ASSERT_EQ(b.world.Now(), Time{0});
    const auto echo = b.link.Talk({0x0F, 0x00, 0x00});
    // RTS low at 0, 16 ms, then each byte's echo the moment the byte is in.
    ASSERT_EQ(Values(echo), (Bytes{0x0F, 0x00, 0x00, 0x0F}));
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(echo[i].at, 16ms + static_cast<Time::rep>(i + 1) * kBt);
    const Time lastByte = 16ms + 4 * kBt;
    EXPECT_EQ(b.world.Now(), lastByte);  // the line turns now, 5 ms before the reply starts

    const auto reply = b.link.Listen(8);
    const auto id = sim::DiveComputer::IdentifyBytes(Computer::D9);
    EXPECT_EQ(Values(reply), Framed({0x0F, 0x00, 0x04, id[0], id[1], id[2], id[3]}));
    for (std::size_t i = 0; i < reply.size(); ++i) {
        EXPECT_EQ(reply[i].at, lastByte + sim::kTurnaroundD + static_cast<Time::rep>(i + 1) * kBt) << i;
    }
    EXPECT_EQ(b.world.Now(), reply.back().at);
    EXPECT_EQ(b.iface.LostToHost(), 0);
    EXPECT_EQ(b.iface.LostFromHost(), 0);
}

TEST(ModelsLinkFlow, C2V2ReplyStartsAfterTheHostHasTurnedTheLine) {
    Bench b(Computer::Cobra2);
    b.link.Open();
    EXPECT_TRUE(b.link.Talk({0x0F, 0x00, 0x00}).empty());  // no echo on this type
    const Time lastByte = 15ms + 4 * kBt;
    EXPECT_EQ(b.world.Now(), lastByte + 10ms);  // transmit queue empty, then 10 ms
    const auto reply = b.link.Listen(8);
    const auto id = sim::DiveComputer::IdentifyBytes(Computer::Cobra2);
    EXPECT_EQ(Values(reply), Framed({0x0F, 0x00, 0x04, id[0], id[1], id[2], id[3]}));
    for (std::size_t i = 0; i < reply.size(); ++i) {
        EXPECT_EQ(reply[i].at, lastByte + sim::kTurnaroundC2V2 + static_cast<Time::rep>(i + 1) * kBt) << i;
    }
    EXPECT_EQ(b.iface.LostToHost(), 0);
}

TEST(ModelsLinkFlow, EachModelIdentifiesAndGivesItsIdentityBlock) {
    for (const auto& c : kAllModels) {
        SCOPED_TRACE(c.name);
        Bench b(c.model);
        b.link.Open();
        const Bytes id = Values(b.link.Exchange({0x0F, 0x00, 0x00}, 8));
        ASSERT_EQ(id.size(), 8u);
        const auto expectedId = sim::DiveComputer::IdentifyBytes(c.model);
        EXPECT_EQ(Slice(id, 3, 7), Bytes(expectedId.begin(), expectedId.end()));
        b.world.Sleep(100);
        b.world.Sleep(500);
        const Bytes block = Values(b.link.Exchange(ReadBody(0x190, 40), 47));
        ASSERT_EQ(block.size(), 47u);
        EXPECT_EQ(Slice(block, 0, 6), ReadBody(0x190, 40));
        const auto expected = sim::DiveComputer::IdentityBlock(c.model);
        EXPECT_EQ(Slice(block, 6, 46), Bytes(expected.begin(), expected.end()));
        EXPECT_EQ(block.back(), sim::XorChecksum(std::span(block).first(46)));
        b.link.Close();
        EXPECT_EQ(b.iface.LostToHost(), 0);
    }
}

TEST(ModelsLinkFlow, MemoryWrittenReadsBack) {
    for (const auto& c : kAllModels) {
        SCOPED_TRACE(c.name);
        Bench b(c.model);
        b.link.Open();
        Bytes data(120);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xFF - 3 * i);
        const std::uint16_t address = 0x7FFE - 119;  // ends at the D-type link's last address
        const Bytes request = WriteBody(address, data);
        EXPECT_EQ(Values(b.link.Exchange(request, 7)), Framed(Slice(request, 0, 6)));
        b.world.Sleep(500);
        const Bytes back = Values(b.link.Exchange(ReadBody(address, 120), 127));
        ASSERT_EQ(back.size(), 127u);
        EXPECT_EQ(Slice(back, 6, 126), data);
        EXPECT_EQ(b.computer->Memory()[0x7FFF], sim::DiveComputer::InitialByte(c.model, 0x7FFF));
    }
}

TEST(ModelsLinkFlow, ThreeResetsAreCountedAndNeverAnswered) {
    for (const auto& c : {kAllModels[0], kAllModels[3]}) {
        SCOPED_TRACE(c.name);
        Bench b(c.model);
        b.link.Open();
        for (int i = 0; i < 3; ++i) b.link.Talk({0x0B, 0x00, 0x00});
        b.world.AdvanceTo(b.world.Now() + 5s);
        EXPECT_EQ(b.computer->Resets(), 3);
        EXPECT_EQ(b.iface.RequestFrames(), 3);
        EXPECT_EQ(b.iface.Replies(), 0);
        EXPECT_FALSE(b.iface.NextEvent());
        // Only the echoes came back, and only on the D-type interface.
        const Bytes expected = sim::InterfaceFor(c.model) == InterfaceType::D
                                   ? Bytes{0x0B, 0, 0, 0x0B, 0x0B, 0, 0, 0x0B, 0x0B, 0, 0, 0x0B}
                                   : Bytes{};
        EXPECT_EQ(Values(b.world.BytesFromPeer()), expected);
    }
}

// ---- the line: power and direction -------------------------------------------

TEST(ModelsLine, TheOtherTypesFlowGetsNothingBack) {
    // D-type flow on a C2/V2-type interface: RTS low turns that line toward the
    // host, so the request is lost; the C2/V2-type flow on a D-type interface
    // sends with RTS high, which turns that line toward the host as well.
    const struct {
        Computer model;
        InterfaceType host;
    } cases[] = {{Computer::Vyper2, InterfaceType::D},
                 {Computer::Cobra2, InterfaceType::D},
                 {Computer::D9, InterfaceType::C2V2},
                 {Computer::D6, InterfaceType::C2V2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(sim::ComputerName(c.model));
        Bench b(c.model, c.host);
        b.link.Open();
        for (int attempt = 0; attempt < 4; ++attempt) {
            EXPECT_TRUE(b.link.Talk({0x0F, 0x00, 0x00}).empty());
            EXPECT_TRUE(b.link.Listen(8).empty());
            b.world.Sleep(100);
        }
        EXPECT_TRUE(b.world.BytesFromPeer().empty());
        EXPECT_EQ(b.iface.RequestFrames(), 0);
        EXPECT_EQ(b.iface.LostFromHost(), 16);
    }
}

TEST(ModelsLine, AHostThatNeverTurnsTheLineLosesTheReply) {
    for (const auto& c : {kAllModels[1], kAllModels[2]}) {
        SCOPED_TRACE(c.name);
        Bench b(c.model);
        b.link.Open();
        const auto echo = b.link.Talk({0x0F, 0x00, 0x00});
        EXPECT_TRUE(b.link.Listen(8, /*turnLine=*/false).empty());
        EXPECT_EQ(b.iface.Replies(), 1);     // the computer did answer...
        EXPECT_EQ(b.iface.LostToHost(), 8);  // ...into a line turned the other way
        EXPECT_EQ(b.world.BytesFromPeer().size(), echo.size());
    }
}

// An interface that turns its line by itself passes both ways whatever RTS
// says: the other type's flow reaches the computer, and a host that never
// turns the line gets the reply all the same.
TEST(ModelsLine, AutomaticDirectionIgnoresRts) {
    sim::Faults faults;
    faults.autoDirection = true;
    {
        Bench b(Computer::Cobra2, InterfaceType::D, faults);  // RTS low would turn the line toward the host
        b.link.Open();
        b.link.Talk({0x0F, 0x00, 0x00});
        EXPECT_EQ(b.iface.RequestFrames(), 1);
        EXPECT_EQ(b.iface.LostFromHost(), 0);
    }
    for (const auto& c : {kAllModels[1], kAllModels[2]}) {
        SCOPED_TRACE(c.name);
        Bench b(c.model, std::nullopt, faults);
        b.link.Open();
        const auto echo = b.link.Talk({0x0F, 0x00, 0x00});
        EXPECT_EQ(b.link.Listen(8, /*turnLine=*/false).size(), 8u);
        EXPECT_EQ(b.iface.LostToHost(), 0);
        EXPECT_EQ(b.world.BytesFromPeer().size(), echo.size() + 8);
    }
}

TEST(ModelsLine, WithoutDtrTheInterfaceIsDead) {
    Bench b(Computer::D9);
    b.link.Open(/*raiseDtr=*/false);  // the D-type settings leave DTR low
    EXPECT_TRUE(b.link.Talk({0x0F, 0x00, 0x00}).empty());
    EXPECT_TRUE(b.link.Listen(8).empty());
    EXPECT_EQ(b.iface.RequestFrames(), 0);
    EXPECT_EQ(b.iface.LostFromHost(), 4);

    // Raised, it works; dropped again by closing the port, it is dead again.
    b.world.EscapeCommFunction(b.link.Handle(), platform::SETDTR);
    EXPECT_EQ(b.link.Exchange({0x0F, 0x00, 0x00}, 8).size(), 8u);
    b.link.Close();
    EXPECT_FALSE(b.world.Port(u"COM7").lines.dtr);
    b.world.AdvanceTo(b.world.Now() + 1s);
    b.iface.ByteFromHost(b.world.Now(), 0x0F);
    EXPECT_EQ(b.iface.LostFromHost(), 5);
}

TEST(ModelsLine, BytesStartedBeforeThePowerSettledAreLost) {
    const struct {
        DWORD pause;
        std::size_t echoed;
        bool answered;
    } cases[] = {{9, 3, false}, {10, 4, true}, {16, 4, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pause);
        Bench b(Computer::D6);
        b.link.Open(/*raiseDtr=*/false);
        b.world.Sleep(200);
        b.world.EscapeCommFunction(b.link.Handle(), platform::SETDTR);  // power-up at 200 ms
        EXPECT_EQ(b.link.Talk({0x0F, 0x00, 0x00}, c.pause).size(), c.echoed);
        EXPECT_EQ(b.link.Listen(8).size(), c.answered ? 8u : 0u);
    }
    EXPECT_EQ(sim::kPowerUpSettle, 10ms);
}

// ---- frames -------------------------------------------------------------------

TEST(ModelsFrames, BadFramesGetNoAnswerAndTheNextGoodOneDoes) {
    Bench b(Computer::D9);
    b.link.Open();
    // A wrong checksum, an unknown command: echoed by the interface, ignored by the computer.
    for (const Bytes& frame : {Bytes{0x0F, 0x00, 0x00, 0x0E}, Framed({0x07, 0x00, 0x00})}) {
        b.world.EscapeCommFunction(b.link.Handle(), platform::CLRRTS);
        b.world.Sleep(16);
        DWORD written = 0;
        b.world.WriteFile(b.link.Handle(), frame.data(), 4, &written, nullptr);
        EXPECT_EQ(b.link.Listen(4, /*turnLine=*/false).size(), 4u);  // the echo
        EXPECT_TRUE(b.link.Listen(8).empty());
    }
    EXPECT_EQ(b.iface.RequestFrames(), 2);
    EXPECT_EQ(b.iface.Replies(), 0);
    EXPECT_EQ(b.link.Exchange({0x0F, 0x00, 0x00}, 8).size(), 8u);
}

TEST(ModelsFrames, SilenceAfterALostByteBringsTheComputerBackInStep) {
    const struct {
        DWORD silence;
        bool answered;
    } cases[] = {{50, false}, {150, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.silence);
        Bench b(Computer::D9);
        b.link.Open();
        // The first two bytes of a read request; the rest never comes.
        b.world.EscapeCommFunction(b.link.Handle(), platform::CLRRTS);
        b.world.Sleep(16);
        const std::uint8_t head[2] = {0x05, 0x00};
        DWORD written = 0;
        b.world.WriteFile(b.link.Handle(), head, 2, &written, nullptr);
        EXPECT_EQ(b.link.Listen(2, /*turnLine=*/false).size(), 2u);  // their echo
        b.world.Sleep(c.silence);
        b.link.Talk({0x0F, 0x00, 0x00}, 0);
        EXPECT_EQ(b.link.Listen(8).size(), c.answered ? 8u : 0u);
    }
}

TEST(ModelsFrames, FrameLogShowsRequestsAndRepliesAsTheyHappen) {
    Bench b(Computer::Vyper2);
    struct Logged {
        Time at;
        sim::Direction direction;
        Bytes bytes;
    };
    std::vector<Logged> log;
    b.iface.OnFrame([&](Time at, sim::Direction d, const Bytes& bytes) { log.push_back({at, d, bytes}); });
    b.link.Open();
    const auto reply = b.link.Exchange({0x0F, 0x00, 0x00}, 8);
    b.link.Talk({0x0B, 0x00, 0x00});
    ASSERT_EQ(log.size(), 3u);
    const Time lastByte = 15ms + 4 * kBt;
    EXPECT_EQ(log[0].at, lastByte);
    EXPECT_EQ(log[0].direction, sim::Direction::ToComputer);
    EXPECT_EQ(log[0].bytes, (Bytes{0x0F, 0x00, 0x00, 0x0F}));
    EXPECT_EQ(log[1].at, lastByte + sim::kTurnaroundC2V2);
    EXPECT_EQ(log[1].direction, sim::Direction::ToHost);
    EXPECT_EQ(log[1].bytes, Values(reply));
    EXPECT_EQ(log[2].direction, sim::Direction::ToComputer);
    EXPECT_EQ(log[2].bytes, (Bytes{0x0B, 0x00, 0x00, 0x0B}));
}

// ---- faults -------------------------------------------------------------------

TEST(ModelsFaults, SilentForTheFirstIdentifications) {
    sim::Faults faults;
    faults.silentIdentifications = 2;
    Bench b(Computer::D6, std::nullopt, faults);
    b.link.Open();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(b.link.Talk({0x0F, 0x00, 0x00}).size(), 4u);  // still echoed
        EXPECT_TRUE(b.link.Listen(8).empty());
        b.world.Sleep(100);
    }
    EXPECT_EQ(b.link.Exchange({0x0F, 0x00, 0x00}, 8).size(), 8u);
    b.world.Sleep(500);
    EXPECT_EQ(b.link.Exchange(ReadBody(0x190, 40), 47).size(), 47u);
}

TEST(ModelsFaults, BadChecksumOnTheFirstRepliesOrOnAll) {
    const struct {
        int badReplies;
        std::vector<bool> good;  // per exchange
    } cases[] = {{1, {false, true, true}}, {2, {false, false, true}}, {sim::Faults::kEvery, {false, false, false}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.badReplies);
        sim::Faults faults;
        faults.badChecksumReplies = c.badReplies;
        Bench b(Computer::Cobra2, std::nullopt, faults);
        b.link.Open();
        for (bool good : c.good) {
            const Bytes reply = Values(b.link.Exchange({0x0F, 0x00, 0x00}, 8));
            ASSERT_EQ(reply.size(), 8u);
            EXPECT_EQ(reply.back() == sim::XorChecksum(std::span(reply).first(7)), good);
            b.world.Sleep(100);
        }
    }
}

TEST(ModelsFaults, PartialReplyIsCutAndTheReadRunsIntoItsTimeOut) {
    sim::Faults faults;
    faults.partialReplies = 1;
    faults.partialReplyLength = 3;
    Bench b(Computer::D9, std::nullopt, faults);
    b.link.Open();
    b.link.Talk({0x0F, 0x00, 0x00});
    const Time turned = b.world.Now();
    const auto cut = b.link.Listen(8);
    ASSERT_EQ(cut.size(), 3u);
    EXPECT_EQ(Values(cut), (Bytes{0x0F, 0x00, 0x04}));
    EXPECT_EQ(cut.back().at, turned + sim::kTurnaroundD + 3 * kBt);
    EXPECT_EQ(b.world.Now(), turned + 1100ms);
    b.world.Sleep(100);
    EXPECT_EQ(b.link.Exchange({0x0F, 0x00, 0x00}, 8).size(), 8u);  // only the first was cut
}

// Replies that come otherwise than asked: late, with a stray byte behind them,
// twice, or trickling. The first identification is answered normally (reply 1);
// reply 2 carries the fault; reply 3 is normal again. A read of 16 bytes takes
// in reply 2 and whatever follows it within the 1100 ms time-out.
TEST(ModelsFaults, ALateStrayDuplicatedOrTricklingReply) {
    const auto id = sim::DiveComputer::IdentifyBytes(Computer::D9);
    const Bytes reply = Framed({0x0F, 0x00, 0x04, id[0], id[1], id[2], id[3]});
    Bytes twice = reply;
    twice.insert(twice.end(), reply.begin(), reply.end());
    Bytes stray = reply;
    stray.push_back(sim::kStrayByte);
    const struct {
        const char* name;
        void (*arrange)(sim::Faults&);
        Bytes received;
        Time first;       // when the first byte arrived, after the line turned
        Time gap;         // between two arrivals
        int replyFrames;  // in the frame log, for the second request
    } cases[] = {
        {"late",
         [](sim::Faults& f) {
             f.lateReply = 2;
             f.lateReplyBy = 50ms;
         },
         reply, sim::kTurnaroundD + 50ms + kBt, kBt, 1},
        {"stray byte", [](sim::Faults& f) { f.strayByteAfterReply = 2; }, stray, sim::kTurnaroundD + kBt, kBt, 1},
        {"duplicated", [](sim::Faults& f) { f.duplicatedReply = 2; }, twice, sim::kTurnaroundD + kBt, kBt, 2},
        {"trickling",
         [](sim::Faults& f) {
             f.tricklingReply = 2;
             f.trickleGap = 12ms;
         },
         reply, sim::kTurnaroundD + kBt, 12ms, 1},
        // A gap under one byte time cannot be: the bytes go back to back.
        {"trickling faster than the line",
         [](sim::Faults& f) {
             f.tricklingReply = 2;
             f.trickleGap = 10us;
         },
         reply, sim::kTurnaroundD + kBt, kBt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Faults faults;
        c.arrange(faults);
        Bench b(Computer::D9, std::nullopt, faults);
        std::vector<Time> replyStarts;
        b.iface.OnFrame([&](Time at, sim::Direction d, const Bytes&) {
            if (d == sim::Direction::ToHost) replyStarts.push_back(at);
        });
        b.link.Open();
        EXPECT_EQ(Values(b.link.Exchange({0x0F, 0x00, 0x00}, 8)), reply);
        b.world.Sleep(100);
        b.link.Talk({0x0F, 0x00, 0x00});
        const Time turned = b.world.Now();
        const auto got = b.link.Listen(16);
        EXPECT_EQ(Values(got), c.received);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front().at, turned + c.first);
        for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].at - got[i - 1].at, c.gap) << i;
        EXPECT_EQ(replyStarts.size(), 1u + static_cast<std::size_t>(c.replyFrames));
        b.world.Sleep(100);
        const auto normal = b.link.Exchange({0x0F, 0x00, 0x00}, 8);  // reply 3
        EXPECT_EQ(Values(normal), reply);
        ASSERT_EQ(normal.size(), 8u);
        EXPECT_EQ(normal.back().at - normal.front().at, 7 * kBt);
        EXPECT_EQ(b.iface.Replies(), 3);
        EXPECT_EQ(b.iface.LostToHost(), 0);
    }
}

TEST(ModelsFaults, UnpluggedAfterTheNthRequest) {
    sim::Faults faults;
    faults.unplugAfterRequests = 2;
    Bench b(Computer::D9, std::nullopt, faults);
    std::vector<Time> reported;
    b.iface.OnUnplug([&](Time at) { reported.push_back(at); });
    b.link.Open();
    ASSERT_EQ(b.link.Exchange({0x0F, 0x00, 0x00}, 8).size(), 8u);
    b.world.Sleep(600);
    const Time start = b.world.Now();
    const auto echo = b.link.Talk(ReadBody(0x190, 40));
    const Time lastByte = start + 16ms + 7 * kBt;
    EXPECT_EQ(echo.size(), 7u);  // the frame was all in before the plug came out
    ASSERT_EQ(b.iface.Unplugged(), lastByte);
    EXPECT_EQ(reported, std::vector<Time>{lastByte});
    EXPECT_TRUE(b.link.Listen(47).empty());
    EXPECT_EQ(b.iface.Replies(), 1);

    // What a test or the simulator does when told: the port goes away.
    b.world.Unplug(u"COM7", *b.iface.Unplugged());
    DWORD written = 0;
    const std::uint8_t byte = 0x0F;
    EXPECT_FALSE(b.world.WriteFile(b.link.Handle(), &byte, 1, &written, nullptr));
    EXPECT_EQ(b.world.GetLastError(), platform::ERROR_GEN_FAILURE);
    EXPECT_EQ(reported.size(), 1u);
}

}  // namespace
