// The modem-line preload library on its own: the line probe runs under it on a
// pty of the test's, and the test plays the simulator's socket.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>

#include "Live.h"
#include "sim/LineProtocol.h"
#include "sim/host/Pty.h"

namespace e2e {
namespace {

using platform::posix::UniqueFd;

// The result field of each line the probe printed ("bis ok after=0.1" -> "ok").
std::vector<std::string> Results(const std::string& out) {
    std::vector<std::string> results;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const auto first = line.find(' ');
        const auto after = line.rfind(" after=");
        results.push_back(line.substr(first + 1, after - first - 1));
    }
    return results;
}

std::size_t Lines(const std::string& out) { return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')); }

// A pty of our own and a socket that plays the simulator's part.
class ModemLines : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        auto pty = host::OpenPty(host::Blocking::Yes, error);
        ASSERT_TRUE(pty) << error;
        // Only the test may hold the master (close-on-exec): closing it must
        // hang the slave up. The probe opens the slave itself.
        master_ = std::move(pty->master);
        slave_ = pty->path;
        device_ = pty->device;

        socketPath_ = dir_.File("lines");
        listener_ = Listen(socketPath_);
        ASSERT_TRUE(listener_.Valid());
    }

    // A socket where a simulator would listen.
    static UniqueFd Listen(const std::string& path) {
        UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path.c_str());
        if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener.Get(), 4) != 0) {
            listener.Reset();
        }
        return listener;
    }

    std::map<std::string, std::string> Env() const {
        auto env = PreloadEnv();
        env[VANTREL_LINES_ENV] = socketPath_;
        return env;
    }

    std::unique_ptr<Process> Probe(std::vector<std::string> steps, const std::map<std::string, std::string>& env) {
        steps.insert(steps.begin(), kProbe);
        return std::make_unique<Process>(steps, env);
    }

    // The next message from the library, accepting its connection first if need be.
    std::optional<vantrel_lines_message> NextMessage(Ms timeout) { return NextMessage(listener_, client_, timeout); }

    static std::optional<vantrel_lines_message> NextMessage(const UniqueFd& listener, UniqueFd& client, Ms timeout) {
        if (!client.Valid()) {
            pollfd p{listener.Get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
            client.Reset(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        }
        vantrel_lines_message m{};
        std::size_t got = 0;
        while (got < sizeof m) {
            pollfd p{client.Get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
            const ssize_t n = ::recv(client.Get(), reinterpret_cast<char*>(&m) + got, sizeof m - got, 0);
            if (n <= 0) return std::nullopt;
            got += static_cast<std::size_t>(n);
        }
        return m;
    }

    // The count file the simulator would make beside its socket `name`, for
    // its pty (errorsChanged 0: one that does not count its line-errors file's
    // changes); our pty's beside ours by default.
    void MakeCountFile(std::uint32_t errorsChanged = 0) { MakeCountFile("lines", device_, errorsChanged); }

    void MakeCountFile(const std::string& name, std::uint64_t device, std::uint32_t errorsChanged = 0) {
        const vantrel_lines_count count{.magic = VANTREL_LINES_COUNT_MAGIC,
                                        .written = 0,
                                        .device = device,
                                        .sent = 0,
                                        .errorsChanged = errorsChanged};
        dir_.Write(name + VANTREL_LINES_COUNT_SUFFIX, std::string(reinterpret_cast<const char*>(&count), sizeof count));
    }

    // A field of that file, as the simulator sets it.
    void SetCountField(std::size_t offset, std::uint32_t value) {
        const UniqueFd file(::open(dir_.File("lines" VANTREL_LINES_COUNT_SUFFIX).c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(file.Valid());
        ASSERT_EQ(::pwrite(file.Get(), &value, sizeof value, static_cast<off_t>(offset)),
                  static_cast<ssize_t>(sizeof value));
    }

    // What the simulator says has left its wire, in that file.
    void SetSent(std::uint32_t sent) { SetCountField(offsetof(vantrel_lines_count, sent), sent); }

    // The probes' messages in turn, each answered: the count each carried.
    std::vector<std::uint32_t> CountsReported(const std::vector<std::vector<std::string>>& probes, std::size_t each) {
        std::vector<std::uint32_t> counts;
        for (auto& steps : probes) {
            auto probe = Probe(steps, Env());
            for (std::size_t i = 0; i < each; ++i) {
                auto m = NextMessage(Ms{5000});
                if (!m) {
                    ADD_FAILURE() << "no message; probe said " << probe->Stdout() << probe->Stderr();
                    return counts;
                }
                EXPECT_EQ(m->device, device_);
                counts.push_back(m->written);
                Ack();
            }
            EXPECT_EQ(probe->Wait(Ms{5000}), 0) << probe->Stderr();
            client_.Reset();  // each process has a connection of its own
        }
        return counts;
    }

    void Ack() {
        answeredNs_ = SteadyNs();
        const unsigned char ack = VANTREL_LINES_ACK;
        ASSERT_EQ(::send(client_.Get(), &ack, 1, MSG_NOSIGNAL), 1);
    }

    static std::uint64_t SteadyNs() {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    }

    // Takes one message, checks it, proves that the probe waits for it in step
    // `step` (counted from 0) and answers it.
    void ExpectMessage(Process& probe, std::size_t step, std::uint32_t kind, unsigned lines, const std::string& what) {
        auto m = NextMessage(Ms{5000});
        const std::uint64_t received = SteadyNs();
        ASSERT_TRUE(m) << what << ": no message; probe said " << probe.Stdout() << probe.Stderr();
        EXPECT_EQ(m->magic, VANTREL_LINES_MAGIC) << what;
        // Stamped when the call was made: after the last answer let the probe go on.
        EXPECT_GE(m->madeAtNs, answeredNs_) << what;
        EXPECT_LE(m->madeAtNs, received) << what;
        EXPECT_EQ(m->kind, kind) << what;
        EXPECT_EQ(m->device, device_) << what;
        EXPECT_EQ(m->lines, lines) << what;
        // Still blocked in its call until we answer.
        probe.WaitFor([&](const std::string& out, const std::string&) { return Lines(out) > step; }, Ms{150});
        EXPECT_EQ(Lines(probe.Stdout()), step) << what << ": returned before the acknowledgement";
        Ack();
    }

    TempDir dir_;
    UniqueFd master_;
    std::string slave_;
    std::uint64_t device_ = 0;
    std::string socketPath_;
    UniqueFd listener_;
    UniqueFd client_;
    std::uint64_t answeredNs_ = SteadyNs();  // when the probe was last let go on
};

constexpr unsigned kDtr = VANTREL_LINE_DTR;
constexpr unsigned kRts = VANTREL_LINE_RTS;

TEST_F(ModemLines, ReportsEverySettingAndReturnsOnlyWhenAcknowledged) {
    struct Step {
        const char* op;
        const char* which;
        unsigned lines;  // as reported afterwards
    };
    const Step steps[] = {
        {"bis", "dtr", kDtr}, {"bis", "rts", kDtr | kRts},
        {"bic", "dtr", kRts}, {"bic", "dtr", kRts},  // unchanged, reported all the same
        {"set", "none", 0},   {"set", "both", kDtr | kRts},
    };
    std::vector<std::string> args{"open", slave_, "hupcl", "on"};
    for (const auto& s : steps) {
        args.push_back(s.op);
        args.push_back(s.which);
    }
    args.insert(args.end(), {"get", "close"});
    auto probe = Probe(args, Env());
    std::size_t step = 2;
    for (const auto& s : steps) {
        ExpectMessage(*probe, step++, VANTREL_LINES_REPORT, s.lines, std::string(s.op) + " " + s.which);
    }
    // A port that hangs up on close (HUPCL) drops its lines.
    ExpectMessage(*probe, step + 1, VANTREL_LINES_REPORT, 0, "close");
    ASSERT_EQ(probe->Wait(Ms{5000}), 0) << probe->Stderr();
    const auto results = Results(probe->Stdout());
    ASSERT_EQ(results.size(), 10u) << probe->Stdout();
    EXPECT_EQ(results[8], "DTR=1 RTS=1");
    for (std::size_t i : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 9u}) EXPECT_EQ(results[i], "ok") << i;
}

TEST_F(ModemLines, ASimulatorSlowToAnswerHoldsUpOnlyItsOwnPort) {
    // A second port in the same process, played by a simulator of its own.
    std::string error;
    auto other = host::OpenPty(host::Blocking::Yes, error);
    ASSERT_TRUE(other) << error;
    const std::string otherSocket = dir_.File("lines2");
    const UniqueFd otherListener = Listen(otherSocket);
    ASSERT_TRUE(otherListener.Valid());
    MakeCountFile();
    MakeCountFile("lines2", other->device);
    auto env = Env();
    env[VANTREL_LINES_ENV] = socketPath_ + ":" + otherSocket;
    auto probe = Probe({"open", slave_, "aside", "bis", "rts", "sleep", "20", "open", other->path, "bis", "dtr"}, env);

    // Our port's change waits for an answer that we hold back...
    const auto held = NextMessage(Ms{5000});
    ASSERT_TRUE(held) << probe->Stderr();
    EXPECT_EQ(held->device, device_);
    EXPECT_EQ(held->lines, kRts);
    // ...and the other port's change reaches its simulator all the same and
    // returns once that one answers.
    UniqueFd otherClient;
    const auto passed = NextMessage(otherListener, otherClient, Ms{5000});
    ASSERT_TRUE(passed) << "held up by the other port's simulator; probe said " << probe->Stdout();
    EXPECT_EQ(passed->device, other->device);
    EXPECT_EQ(passed->lines, kDtr);
    const unsigned char ack = VANTREL_LINES_ACK;
    ASSERT_EQ(::send(otherClient.Get(), &ack, 1, MSG_NOSIGNAL), 1);
    EXPECT_TRUE(probe->WaitFor(
        [](const std::string& out, const std::string&) { return out.find("\nbis ok") != std::string::npos; }, Ms{5000}))
        << probe->Stdout();
    EXPECT_EQ(probe->Stdout().find("aside"), std::string::npos) << "returned before the acknowledgement";

    Ack();
    ASSERT_EQ(probe->Wait(Ms{5000}), 0) << probe->Stderr();
    EXPECT_NE(probe->Stdout().find("aside ok"), std::string::npos) << probe->Stdout();
}

TEST_F(ModemLines, KeepsTheLinesWhenNoSimulatorListens) {
    for (const std::string& socket : {std::string(), dir_.File("nobody")}) {  // not asked to report; nobody there
        auto env = PreloadEnv();
        if (!socket.empty()) env[VANTREL_LINES_ENV] = socket;
        auto probe = Probe({"open", slave_, "get", "bis", "both", "bic", "dtr", "get", "set", "dtr", "get"}, env);
        ASSERT_EQ(probe->Wait(Ms{5000}), 0) << probe->Stderr();
        const std::vector<std::string> expected{"ok", "DTR=0 RTS=0", "ok", "ok", "DTR=0 RTS=1", "ok", "DTR=1 RTS=0"};
        EXPECT_EQ(Results(probe->Stdout()), expected) << socket;
    }
}

TEST_F(ModemLines, PassesEverythingElseThrough) {
    const std::string file = dir_.Write("plain", "x");
    const std::string fifo = dir_.File("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A file, a pipe and a pty master have no modem lines and are no pty
    // slave: the answers must be exactly those without the library.
    for (const std::string& path : {file, fifo, std::string("/dev/ptmx")}) {
        const std::vector<std::string> steps{"open", path,    "get",   "bis",   "dtr", "set",
                                             "both", "drain", "winsz", "write", "41",  "outq"};
        auto plain = Probe(steps, {{"ASAN_OPTIONS", host::kPreloadBeforeSanitizer}});
        auto preloaded = Probe(steps, Env());
        ASSERT_EQ(plain->Wait(Ms{5000}), 0);
        ASSERT_EQ(preloaded->Wait(Ms{5000}), 0);
        EXPECT_EQ(Results(preloaded->Stdout()), Results(plain->Stdout())) << path;
        EXPECT_NE(Results(plain->Stdout()).at(1).find("errno="), std::string::npos) << path;
    }
    // The pty slave's own other ioctls too.
    auto probe = Probe({"open", slave_, "winsz"}, Env());
    ASSERT_EQ(probe->Wait(Ms{5000}), 0);
    EXPECT_EQ(Results(probe->Stdout()), (std::vector<std::string>{"ok", "ok"}));
    EXPECT_FALSE(NextMessage(Ms{100})) << "nothing to report for any of these";
}

// TIOCGICOUNT, which a pty refuses, answers with the counts the simulator keeps
// beside its socket for this very pty; without them it is refused as before.
TEST_F(ModemLines, AnswersLineErrorCountsFromTheSimulatorsFile) {
    const std::string counts = dir_.File(VANTREL_LINE_ERRORS_FILE);
    const auto write = [&](const std::string& text) {
        std::FILE* f = std::fopen(counts.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    };
    const auto icount = [&] {
        auto probe = Probe({"open", slave_, "icount", "close"}, Env());
        EXPECT_EQ(probe->Wait(Ms{5000}), 0);
        const auto results = Results(probe->Stdout());
        return results.size() == 3 ? results[1] : "no answer: " + probe->Stdout() + probe->Stderr();
    };
    EXPECT_EQ(icount(), "errno=" + std::to_string(ENOTTY)) << "no file";
    write(std::to_string(device_) + " 7 0 2 31\n");
    EXPECT_EQ(icount(), "frame=7 parity=0 overrun=2 brk=31");
    write(std::to_string(device_ + 1) + " 7 0 2 31\n");
    EXPECT_EQ(icount(), "errno=" + std::to_string(ENOTTY)) << "another pty's counts";
    write(std::to_string(device_) + " 7 0\n");
    EXPECT_EQ(icount(), "errno=" + std::to_string(ENOTTY)) << "a file cut short";
}

// Asked before every exchange and every turn of the line, the counts are read
// from the file again only once the simulator has counted a change of it in its
// count file; a simulator that counts none (0) has its file read every time.
TEST_F(ModemLines, ReadsTheLineErrorCountsAgainOnlyWhenTheSimulatorSaysTheyChanged) {
    const std::string counts = dir_.File(VANTREL_LINE_ERRORS_FILE);
    const auto write = [&](const std::string& numbers) {
        const std::string temporary = counts + ".new";
        std::FILE* f = std::fopen(temporary.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs((std::to_string(device_) + " " + numbers + "\n").c_str(), f);
        std::fclose(f);
        ASSERT_EQ(std::rename(temporary.c_str(), counts.c_str()), 0);
    };
    const auto touch = [](const std::string& path) { std::fclose(std::fopen(path.c_str(), "w")); };
    struct Case {
        std::uint32_t changed;              // errorsChanged at start; 0: not counted
        std::vector<std::string> expected;  // icount before, after the rewrite, after the count
    };
    const Case cases[] = {
        {1,
         {"frame=1 parity=0 overrun=0 brk=1", "frame=1 parity=0 overrun=0 brk=1", "frame=2 parity=0 overrun=0 brk=2"}},
        {0,
         {"frame=1 parity=0 overrun=0 brk=1", "frame=2 parity=0 overrun=0 brk=2", "frame=2 parity=0 overrun=0 brk=2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.changed);
        MakeCountFile(c.changed);
        ASSERT_NO_FATAL_FAILURE(write("1 0 0 1"));
        const std::string go1 = dir_.File("go1-" + std::to_string(c.changed));
        const std::string go2 = dir_.File("go2-" + std::to_string(c.changed));
        auto probe = Probe({"open", slave_, "icount", "await", go1, "icount", "await", go2, "icount", "close"}, Env());
        ASSERT_TRUE(
            probe->WaitFor([](const std::string& out, const std::string&) { return Lines(out) >= 2; }, Ms{5000}))
            << probe->Stdout() << probe->Stderr();
        ASSERT_NO_FATAL_FAILURE(write("2 0 0 2"));  // replaced, not yet counted
        touch(go1);
        ASSERT_TRUE(
            probe->WaitFor([](const std::string& out, const std::string&) { return Lines(out) >= 4; }, Ms{5000}))
            << probe->Stdout() << probe->Stderr();
        if (c.changed != 0) {
            ASSERT_NO_FATAL_FAILURE(SetCountField(offsetof(vantrel_lines_count, errorsChanged), c.changed + 1));
        }
        touch(go2);
        ASSERT_EQ(probe->Wait(Ms{5000}), 0) << probe->Stderr();
        const auto results = Results(probe->Stdout());
        ASSERT_EQ(results.size(), 7u) << probe->Stdout();
        EXPECT_EQ((std::vector<std::string>{results[1], results[3], results[5]}), c.expected);
    }
}

// The port layer on those counts: ClearCommError reports what was counted since
// it last did, as CE_* bits; with abort-on-error a counted error that it has not
// reported fails reads and writes (ECANCELED) until it does.
TEST_F(ModemLines, TheErrorsCountedReachClearCommErrorAndAbortReadsAndWrites) {
    const std::string counts = dir_.File(VANTREL_LINE_ERRORS_FILE);
    const auto write = [&](const std::string& numbers) {
        const std::string temporary = counts + ".new";
        std::FILE* f = std::fopen(temporary.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs((std::to_string(device_) + " " + numbers + "\n").c_str(), f);
        std::fclose(f);
        ASSERT_EQ(std::rename(temporary.c_str(), counts.c_str()), 0);
    };
    ASSERT_NO_FATAL_FAILURE(write("5 1 0 0"));  // counted before the port was opened: not ours
    const std::string go1 = dir_.File("go1"), go2 = dir_.File("go2"), go3 = dir_.File("go3");
    auto probe = Probe(
        {"port",   slave_,  "abort", "on",       "errors",    "portread",  "1",      "await",    go1,         "errors",
         "errors", "await", go2,     "portread", "1",         "portwrite", "0F",     "errors",   "portwrite", "0F",
         "await",  go3,     "abort", "off",      "portwrite", "0F",        "errors", "portclose"},
        // No simulator listens beside the counts: line changes need no answer.
        [&] {
            auto env = Env();
            env["VANTREL_SIM_LINES"] = dir_.File("nobody");
            return env;
        }());
    const auto touch = [](const std::string& path) { std::fclose(std::fopen(path.c_str(), "w")); };
    ASSERT_TRUE(probe->WaitFor([](const std::string& out, const std::string&) { return Lines(out) >= 4; }, Ms{5000}))
        << probe->Stdout() << probe->Stderr();
    ASSERT_NO_FATAL_FAILURE(write("6 1 0 0"));
    touch(go1);
    ASSERT_TRUE(probe->WaitFor([](const std::string& out, const std::string&) { return Lines(out) >= 7; }, Ms{5000}))
        << probe->Stdout() << probe->Stderr();
    ASSERT_NO_FATAL_FAILURE(write("6 2 1 3"));
    touch(go2);
    ASSERT_TRUE(probe->WaitFor([](const std::string& out, const std::string&) { return Lines(out) >= 12; }, Ms{5000}))
        << probe->Stdout() << probe->Stderr();
    ASSERT_NO_FATAL_FAILURE(write("7 2 1 3"));
    touch(go3);
    EXPECT_EQ(probe->Wait(Ms{5000}), 0);
    const std::string cancelled = "failed errno=" + std::to_string(ECANCELED);
    EXPECT_EQ(Results(probe->Stdout()),
              (std::vector<std::string>{"ok", "ok", "0x00", "0",                  // nothing new, nothing to read
                                        "ok", "0x08", "0x00",                     // a framing error, reported once
                                        "ok", cancelled, cancelled, "0x16", "1",  // parity, overrun, break
                                        "ok", "ok", "1", "0x08", "ok"}))          // without abort: only reported
        << probe->Stdout();
}

// A line error while a read waits ends that read at once, with the byte that
// came with the error left unread, as Windows aborts it; the read does not go
// on to its time-out with that byte taken in.
TEST_F(ModemLines, ALineErrorEndsAReadUnderWay) {
    const std::string counts = dir_.File(VANTREL_LINE_ERRORS_FILE);
    const auto write = [&](const std::string& numbers) {
        const std::string temporary = counts + ".new";
        std::FILE* f = std::fopen(temporary.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs((std::to_string(device_) + " " + numbers + "\n").c_str(), f);
        std::fclose(f);
        ASSERT_EQ(std::rename(temporary.c_str(), counts.c_str()), 0);
    };
    ASSERT_NO_FATAL_FAILURE(write("0 0 0 0"));
    auto probe = Probe(
        {"port", slave_, "abort", "on", "errors", "portreadfor", "4000", "2", "errors", "portread", "1", "portclose"},
        [&] {
            auto env = Env();
            env["VANTREL_SIM_LINES"] = dir_.File("nobody");
            return env;
        }());
    ASSERT_TRUE(probe->WaitFor([](const std::string& out, const std::string&) { return Lines(out) >= 3; }, Ms{5000}))
        << probe->Stdout() << probe->Stderr();
    // The read is under way by now (it started as the third line was printed).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_NO_FATAL_FAILURE(write("1 0 0 0"));
    const char byte = 0x5A;
    ASSERT_EQ(::write(master_.Get(), &byte, 1), 1);
    ASSERT_EQ(probe->Wait(Ms{10000}), 0);
    const auto results = Results(probe->Stdout());
    ASSERT_EQ(results.size(), 7u) << probe->Stdout();
    EXPECT_EQ(results[3], "failed errno=" + std::to_string(ECANCELED)) << probe->Stdout();
    EXPECT_EQ(results[4], "0x08");  // the framing error, reported
    EXPECT_EQ(results[5], "1");     // and its byte still there
    // Ended by the error, not by its time-out.
    const std::string line = probe->Stdout().substr(probe->Stdout().find("portreadfor "));
    const double took = std::stod(line.substr(line.find("after=") + 6));
    EXPECT_LT(took, 3000.0) << line;
}

TEST_F(ModemLines, AHungUpPtyFailsLikeAnUnpluggedPort) {
    auto probe = Probe({"open", slave_, "get", "sleep", "300", "get", "bis", "dtr"}, PreloadEnv());
    ASSERT_TRUE(probe->WaitForStdout("get ", Ms{5000}));
    master_.Reset();  // the far end goes away
    ASSERT_EQ(probe->Wait(Ms{5000}), 0);
    const auto results = Results(probe->Stdout());
    ASSERT_EQ(results.size(), 5u) << probe->Stdout();
    EXPECT_EQ(results[1], "DTR=0 RTS=0");
    EXPECT_EQ(results[3], "errno=" + std::to_string(EIO));
    EXPECT_EQ(results[4], "errno=" + std::to_string(EIO));
}

TEST_F(ModemLines, DrainWaitsForTheSimulatorsWire) {
    auto probe = Probe({"open", slave_, "drain", "drain"}, Env());
    ExpectMessage(*probe, 1, VANTREL_LINES_DRAIN, 0, "first drain");
    ExpectMessage(*probe, 2, VANTREL_LINES_DRAIN, 0, "second drain");
    ASSERT_EQ(probe->Wait(Ms{5000}), 0);
    EXPECT_EQ(Results(probe->Stdout()), (std::vector<std::string>{"ok", "ok", "ok"}));
}

TEST_F(ModemLines, CloseLeavesTheLinesWithoutHangUpOnClose) {
    auto probe = Probe({"open", slave_, "hupcl", "off", "bis", "dtr", "close"}, Env());
    ExpectMessage(*probe, 2, VANTREL_LINES_REPORT, kDtr, "bis dtr");
    ASSERT_EQ(probe->Wait(Ms{5000}), 0);
    EXPECT_FALSE(NextMessage(Ms{200})) << "no drop reported";
}

// Each message says how many bytes had been written to its pty before it: with
// the simulator's count file, by every fd and process; whatever the fd was
// before (a file at the same number, an fd not yet known to the library).
TEST_F(ModemLines, CountsTheBytesWrittenToThePtyForEveryMessage) {
    MakeCountFile();
    const std::string file = dir_.Write("plain", "");
    const auto counts = CountsReported(
        {
            // A file at the port's fd number first: its bytes are no port's.
            {"open", file, "write", "010203", "close", "open", slave_, "write", "0F00000F", "bis", "dtr", "open",
             slave_, "write", "0102", "drain"},  // another fd on the same pty
            // The port at a number that was a file's, then the file there again.
            {"open", file,    "write", "01", "close", "open",   slave_,  "write", "0A0B0C", "bic",
             "dtr",  "close", "open",  file, "write", "010203", "close", "open",  slave_,   "drain"},
        },
        2);
    EXPECT_EQ(counts, (std::vector<std::uint32_t>{4, 6, 9, 9}));
    EXPECT_EQ(ReadFile(file), std::string("\x01\x02\x03", 3)) << "the file written as usual";
}

// On the simulator's pty the transmit queue is what has not left its wire:
// the bytes written less those the simulator says it sent. A pty's own queue
// (empty, nobody waits to read it here) stands for any other.
TEST_F(ModemLines, TheTransmitQueueIsWhatHasNotLeftTheSimulatorsWire) {
    const auto outq = [&](const std::vector<std::string>& before) {
        std::vector<std::string> steps{"open", slave_};
        steps.insert(steps.end(), before.begin(), before.end());
        steps.push_back("outq");
        auto probe = Probe(steps, Env());
        EXPECT_EQ(probe->Wait(Ms{5000}), 0) << probe->Stderr();
        const auto results = Results(probe->Stdout());
        return results.empty() ? "no answer: " + probe->Stdout() : results.back();
    };
    EXPECT_EQ(outq({}), "queued=0 errno=" + std::to_string(ENOTTY)) << "no count file";
    MakeCountFile();
    EXPECT_EQ(outq({"write", "0102030405"}), "queued=5 temt=0");
    ASSERT_NO_FATAL_FAILURE(SetSent(3));
    EXPECT_EQ(outq({}), "queued=2 temt=0");
    ASSERT_NO_FATAL_FAILURE(SetSent(5));
    EXPECT_EQ(outq({}), "queued=0 temt=1");
}

TEST_F(ModemLines, CountsOnlyItsOwnBytesWithoutACountFile) {
    const auto counts = CountsReported({{"open", slave_, "write", "0F00000F", "bis", "dtr", "write", "01", "drain"},
                                        {"open", slave_, "write", "0102", "drain", "drain"}},
                                       2);
    EXPECT_EQ(counts, (std::vector<std::uint32_t>{4, 5, 2, 2}));
}

}  // namespace
}  // namespace e2e
