// The jobs on the virtual world: the events of one job, their JSON, several
// ports at once (each port a world of its own, so each job runs on its own
// thread with its own clock), a cancel that reaches every job, a failing port
// among good ones, the reset as a job, and the exit statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "ToolTestSupport.h"
#include "platform/Text.h"
#include "tool/BackupFile.h"
#include "tool/Output.h"
#include "tool/jobs/BackupNames.h"
#include "tool/jobs/Job.h"

namespace {

using namespace tool_test;

// std::latch's shape on a mutex: MinGW's std::latch (GCC 12's atomic wait,
// without a futex under it) can miss its wake-up, and the test hung under Wine.
class Latch {
public:
    explicit Latch(int count) : left_(count) {}
    void CountDown() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (--left_ == 0) reached_.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        reached_.wait(lock, [this] { return left_ == 0; });
    }
    void ArriveAndWait() {
        CountDown();
        Wait();
    }

private:
    std::mutex mutex_;
    std::condition_variable reached_;
    int left_;
};

// Every event, in the order it came (from any thread).
class Recorder final : public tool::EventSink {
public:
    void Deliver(const tool::Event& event) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        events.push_back(event);
    }
    // The events of one port as "searching d", "attempt d 1/4", "found d", "progress", "done".
    std::vector<std::string> Steps(const std::string& port) const {
        std::vector<std::string> steps;
        for (const tool::Event& e : events) {
            if (e.port != port) continue;
            std::string step(tool::EventKindName(e.kind));
            if (e.kind == tool::EventKind::Searching || e.kind == tool::EventKind::Attempt ||
                e.kind == tool::EventKind::Found) {
                step += " " + std::string(tool::InterfaceCode(e.interface));
            }
            if (e.kind == tool::EventKind::Attempt)
                step += " " + std::to_string(e.attempt) + "/" + std::to_string(e.of);
            if (e.kind == tool::EventKind::Line) step += " " + e.text;
            if (e.kind == tool::EventKind::Failed) step += " " + std::string(tool::ErrorKindName(e.error.kind));
            if (steps.empty() || steps.back() != step || e.kind != tool::EventKind::Progress) steps.push_back(step);
        }
        return steps;
    }
    std::vector<tool::Event> events;

private:
    std::mutex mutex_;
};

// One port with its own world and computer.
struct PortRig {
    PortRig(const std::string& name, sim::Computer model, sim::Faults faults = {})
        : port(name), port16(platform::Utf8ToUtf16(name)) {
        if (model == sim::Computer::None) {
            iface.emplace(sim::InterfaceType::D, nullptr, faults);  // an interface with nothing behind it
        } else {
            computer.emplace(model);
            iface.emplace(sim::InterfaceFor(model), &*computer, faults);
        }
        world.AddPort(port16);
        world.Attach(port16, *iface);
        iface->OnFrame([this](Time, sim::Direction direction, const std::vector<std::uint8_t>&) {
            if (direction != sim::Direction::ToComputer) return;
            ++requests;
            if (onRequest) onRequest(requests);
        });
    }
    void ExpectPutBack() const {
        sim::PortState& state = const_cast<sim::VirtualWorld&>(world).Port(port16);
        EXPECT_FALSE(state.open) << port;
        EXPECT_EQ(std::memcmp(&state.dcb, &state.initialDcb, sizeof state.dcb), 0) << port;
    }
    std::vector<std::uint8_t> Memory(std::uint32_t size) const {
        const auto memory = computer->Memory();
        return std::vector<std::uint8_t>(memory.begin(), memory.begin() + size);
    }

    std::string port;
    std::u16string port16;
    std::optional<sim::DiveComputer> computer;
    std::optional<sim::DownloadInterface> iface;
    sim::VirtualWorld world;
    int requests = 0;
    std::function<void(int)> onRequest;  // on the job's thread
};

// Several ports, each with its world, behind one environment.
struct Rigs {
    explicit Rigs(const std::vector<std::pair<std::string, sim::Computer>>& ports) {
        for (const auto& [name, model] : ports) Add(name, model);
    }
    PortRig& Add(const std::string& name, sim::Computer model, sim::Faults faults = {}) {
        rigs.push_back(std::make_unique<PortRig>(name, model, faults));
        env.PortWorld(name, rigs.back()->world);
        return *rigs.back();
    }
    PortRig& operator[](std::size_t i) { return *rigs[i]; }

    sim::VirtualWorld none;  // no port of its own
    FakeEnvironment env{none};
    std::vector<std::unique_ptr<PortRig>> rigs;
};

tool::JobOutcome RunOne(tool::JobRequest request, FakeEnvironment& env, Recorder& recorder) {
    tool::Job job(std::move(request), env, recorder);
    return job.Run();
}

// ---- one job ------------------------------------------------------------------

TEST(Job, IdentifySaysEachStepOfTheSearch) {
    Rigs rigs({{"COM7", sim::Computer::Vyper2}});
    Recorder recorder;
    tool::JobRequest request;
    request.port = "COM7";
    const tool::JobOutcome outcome = RunOne(request, rigs.env, recorder);
    EXPECT_EQ(outcome.status, 0);
    ASSERT_TRUE(outcome.identity.has_value());
    EXPECT_EQ(outcome.identity->type, tool::InterfaceKind::C2V2);
    EXPECT_EQ(recorder.Steps("COM7"),
              (std::vector<std::string>{"searching d", "attempt d 1/4", "attempt d 2/4", "attempt d 3/4",
                                        "attempt d 4/4", "searching c2v2", "attempt c2v2 1/4", "found c2v2", "done"}));
    // The result is identify --json's, and so is the identity in "found".
    EXPECT_EQ(tool::EventJson(recorder.events[recorder.events.size() - 2])["identity"], outcome.result);
    EXPECT_EQ(outcome.result["port"], "COM7");
    EXPECT_EQ(outcome.result["interface"], "C2/V2-type");
    rigs[0].ExpectPutBack();
}

// --interface skips the other type's search: a C2/V2-type computer answers
// after its own identification alone instead of after the D-type's 40 s.
TEST(Job, OneInterfaceTypeOnly) {
    struct Case {
        sim::Computer computer;
        tool::InterfaceChoice choice;
        int status;
        std::vector<std::string> steps;
    };
    const std::vector<Case> cases = {
        {sim::Computer::Vyper2,
         tool::InterfaceChoice::C2V2,
         0,
         {"searching c2v2", "attempt c2v2 1/4", "found c2v2", "done"}},
        {sim::Computer::D6, tool::InterfaceChoice::D, 0, {"searching d", "attempt d 1/4", "found d", "done"}},
        {sim::Computer::Cobra2,
         tool::InterfaceChoice::D,
         1,
         {"searching d", "attempt d 1/4", "attempt d 2/4", "attempt d 3/4", "attempt d 4/4",
          "failed no-dive-computer"}},
    };
    for (const Case& c : cases) {
        Rigs rigs({{"COM7", c.computer}});
        Recorder recorder;
        tool::JobRequest request;
        request.port = "COM7";
        request.interfaces = c.choice;
        const tool::JobOutcome outcome = RunOne(request, rigs.env, recorder);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(recorder.Steps("COM7"), c.steps);
        if (c.status == 0) {
            EXPECT_LT(rigs[0].world.Now(), 2s);
        } else {
            EXPECT_EQ(outcome.error->message, "no dive computer answered (D-type interface tried)");
        }
        rigs[0].ExpectPutBack();
    }
}

TEST(Job, BackupProgressCountsBytesAndTimeLeft) {
    Rigs rigs({{"COM7", sim::Computer::D9}});
    Recorder recorder;
    tool::JobRequest request;
    request.kind = tool::JobKind::Backup;
    request.port = "COM7";
    request.keepInMemory = true;
    const tool::JobOutcome outcome = RunOne(request, rigs.env, recorder);
    ASSERT_EQ(outcome.status, 0) << tool::JsonText(outcome.result);
    // Kept in memory: the whole file, under its default name, and no file written.
    EXPECT_EQ(tool::DecodeBackup(outcome.fileBytes).memory, rigs[0].Memory(32767));
    EXPECT_EQ(outcome.file, tool::DefaultBackupName(*outcome.identity, rigs.env.utc));
    std::vector<const tool::Event*> progress;
    for (const tool::Event& e : recorder.events) {
        if (e.kind == tool::EventKind::Progress) progress.push_back(&e);
    }
    ASSERT_EQ(progress.size(), 274u);
    EXPECT_EQ(progress.front()->done, 120u);
    EXPECT_EQ(progress.back()->done, 32767u);
    EXPECT_EQ(progress.back()->total, 32767u);
    EXPECT_EQ(progress.back()->secondsLeft, 0);
    // Half-way, the time left is the time so far (within the rounding up).
    const tool::Event& half = *progress[136];
    EXPECT_EQ(half.done, 137u * 120u);
    ASSERT_TRUE(half.secondsLeft.has_value());
    EXPECT_GE(*half.secondsLeft, 85);
    EXPECT_LE(*half.secondsLeft, 92);
}

// The page's uploads: a backup given as bytes whose identity block holds
// other words than its header is refused, by a verify and a restore alike,
// before the port is opened.
TEST(Job, BackupBytesThatDisagreeWithThemselvesAreRefusedBeforeThePort) {
    Rigs rigs({{"COM7", sim::Computer::D9}});
    Recorder recorder;
    tool::JobRequest backup;
    backup.kind = tool::JobKind::Backup;
    backup.port = "COM7";
    backup.keepInMemory = true;
    tool::Backup made = tool::DecodeBackup(RunOne(backup, rigs.env, recorder).fileBytes);
    made.memory[0x190] ^= 0x01;  // word 2's low byte
    const std::vector<std::uint8_t> bytes = tool::EncodeBackup(made.header.identity, 0, made.memory);
    const std::size_t opened = rigs[0].world.Opens().size();
    for (const tool::JobKind kind : {tool::JobKind::Verify, tool::JobKind::Restore}) {
        tool::JobRequest request;
        request.kind = kind;
        request.port = "COM7";
        request.backup = bytes;
        request.file = "the backup";
        request.yes = true;
        const tool::JobOutcome outcome = RunOne(request, rigs.env, recorder);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->kind, tool::ErrorKind::BadBackup);
        EXPECT_EQ(outcome.error->file, "the backup");
        EXPECT_EQ(outcome.error->message.rfind("the header's identity word 2, ", 0), 0u) << outcome.error->message;
        EXPECT_EQ(rigs[0].world.Opens().size(), opened);
    }
}

// ---- the JSON shapes ----------------------------------------------------------

TEST(EventJson, EveryKindHasItsShape) {
    tool::Identity identity;
    identity.type = tool::InterfaceKind::D;
    identity.modelCode = 2;
    identity.record.IdentityByte1 = 0x12;
    identity.record.IdentityWord5 = 0x0902;
    const auto event = [](tool::EventKind kind) {
        tool::Event e;
        e.kind = kind;
        e.job = tool::JobKind::Backup;
        e.port = "COM7";
        return e;
    };
    struct Case {
        tool::Event event;
        std::string json;
    };
    std::vector<Case> cases;
    const std::string head = R"({"event":")";
    const std::string port = R"(","port":"COM7","job":"backup")";
    {
        tool::Event e = event(tool::EventKind::Searching);
        e.interface = tool::InterfaceKind::C2V2;
        cases.push_back({e, head + "searching" + port + R"(,"interface":"c2v2"})"});
    }
    {
        tool::Event e = event(tool::EventKind::Attempt);
        e.attempt = 2;
        e.of = 4;
        cases.push_back({e, head + "attempt" + port + R"(,"interface":"d","attempt":2,"of":4})"});
    }
    {
        tool::Event e = event(tool::EventKind::Found);
        e.identity = identity;
        cases.push_back({e, head + "found" + port +
                                R"(,"interface":"d","identity":{"port":"COM7","interface":"D-type","model_code":2,)"
                                R"("identity_byte_1":18,"identity_byte_2":0,"identity_byte_3":0,"identity_byte_4":0,)"
                                R"("identity_word_1":0,"identity_word_2":0,"identity_word_3":0,"identity_word_4":0,)"
                                R"("identity_word_5":2306}})"});
    }
    {
        tool::Event e = event(tool::EventKind::Progress);
        e.done = 120;
        e.total = 32767;
        cases.push_back({e, head + "progress" + port + R"(,"done":120,"total":32767,"seconds_left":null})"});
        e.secondsLeft = 97;
        e.phase = "write";
        e.job = tool::JobKind::Restore;
        cases.push_back({e, head + R"(progress","port":"COM7","job":"restore","done":120,"total":32767,)"
                                   R"("seconds_left":97,"phase":"write"})"});
    }
    {
        tool::Event e = event(tool::EventKind::Retry);
        e.address = 0x4038;
        e.count = 120;
        e.attempt = 2;
        e.of = 4;
        e.text = "late";
        cases.push_back(
            {e, head + "retry" + port + R"(,"address":16440,"count":120,"attempt":2,"of":4,"reason":"late"})"});
        // A restore's write retry says that it is one.
        e.job = tool::JobKind::Restore;
        e.phase = "write";
        e.text = "read back different";
        cases.push_back({e, head + R"(retry","port":"COM7","job":"restore","address":16440,"count":120,"attempt":2,)"
                                   R"("of":4,"reason":"read back different","phase":"write"})"});
    }
    {
        tool::Event e = event(tool::EventKind::Line);
        e.job = tool::JobKind::Reset;
        e.text = "Searching for D9/D6 Interface";
        cases.push_back({e, head + R"(line","port":"COM7","job":"reset","text":"Searching for D9/D6 Interface"})"});
    }
    {
        tool::Event e = event(tool::EventKind::Exchange);
        e.request = true;
        e.text = "0F 00 00 0F";
        e.milliseconds = 16;
        cases.push_back({e, head + "exchange" + port + R"(,"direction":"request","bytes":"0F 00 00 0F","ms":16})"});
    }
    {
        tool::Event e = event(tool::EventKind::Done);
        e.result = tool::Json{{"port", "COM7"}, {"file", "b.vantrel"}};
        cases.push_back({e, head + "done" + port + R"(,"result":{"port":"COM7","file":"b.vantrel"}})"});
    }
    {
        tool::Event e = event(tool::EventKind::Failed);
        e.error = {tool::ErrorKind::PortBusy, "COM7", "", "held by another program"};
        cases.push_back({e, head + "failed" + port +
                                R"(,"error":{"kind":"port-busy","port":"COM7","message":"held by another program"}})"});
        e.error = {tool::ErrorKind::FileError, "COM7", "/x/b.vantrel", "no space"};
        cases.push_back(
            {e, head + "failed" + port +
                    R"(,"error":{"kind":"file-error","port":"COM7","file":"/x/b.vantrel","message":"no space"}})"});
    }
    {
        // A name that is not UTF-8 still gives valid JSON.
        tool::Event e = event(tool::EventKind::Searching);
        e.port = "/dev/tty\xFF";
        cases.push_back({e, head + R"(searching","port":"/dev/tty)"
                                   "\xEF\xBF\xBD"
                                   R"(","job":"backup","interface":"d"})"});
    }
    for (const Case& c : cases) {
        const std::string text = tool::JsonText(tool::EventJson(c.event));
        EXPECT_EQ(text, c.json);
        EXPECT_TRUE(nlohmann::json::accept(text)) << text;
    }
}

// The results of the commands that run jobs, as --json prints them.
TEST(ResultJson, EachCommandsShape) {
    TempFolder folder;
    const std::string file = folder.File("d9.vantrel");
    ToolBench bench(sim::Computer::D9);
    ASSERT_EQ(bench.env.Run({"backup", kPort, file, "--json", "--quiet"}), 0) << bench.env.err;
    const auto backup = nlohmann::json::parse(bench.env.out);
    EXPECT_EQ(backup["port"], "COM7");
    EXPECT_EQ(backup["file"], file);
    EXPECT_EQ(backup["interface"], "D-type");
    EXPECT_EQ(backup["memory_size"], 32767);
    EXPECT_EQ(backup["memory_crc32"], tool::Crc32(bench.Memory(32767)));
    EXPECT_EQ(backup["time"], "2026-12-11T14:40:00Z");
    EXPECT_EQ(backup["utc_seconds"], bench.env.utc);
    EXPECT_EQ(bench.env.err, "");  // --quiet: errors only

    // Two differing runs of bytes, each with both sides' bytes.
    bench.computer.Memory()[0x100] ^= 0xFF;
    bench.computer.Memory()[0x101] ^= 0xFF;
    bench.computer.Memory()[0x7000] ^= 0x01;
    bench.env.out.clear();
    EXPECT_EQ(bench.env.Run({"verify", kPort, file, "--json", "--quiet"}), 1);
    const auto verify = nlohmann::json::parse(bench.env.out);
    EXPECT_EQ(verify["identical"], false);
    EXPECT_EQ(verify["differing"], 3);
    ASSERT_EQ(verify["differences"].size(), 2u);
    EXPECT_EQ(verify["differences"][0]["address"], 0x100);
    EXPECT_EQ(verify["differences"][0]["length"], 2);
    const auto hex = [](std::uint8_t a, std::uint8_t b) { return tool::HexDigits(a, 2) + tool::HexDigits(b, 2); };
    const auto memory = bench.computer.Memory();
    EXPECT_EQ(verify["differences"][0]["device"], hex(memory[0x100], memory[0x101]));
    EXPECT_EQ(verify["differences"][0]["backup"], hex(memory[0x100] ^ 0xFF, memory[0x101] ^ 0xFF));
    EXPECT_EQ(verify["differences"][1]["address"], 0x7000);

    // Every error is {"error":{...}}: of the port, of the file.
    struct Case {
        std::vector<std::string> args;
        std::string kind;
        std::string file;  // none: no "file"
    };
    const std::vector<Case> cases = {
        {{"identify", "COM9", "--json"}, "no-such-port", ""},
        {{"verify", "COM7", folder.File("none"), "--json"}, "file-error", folder.File("none")},
        {{"backup", "COM7", file, "--json"}, "destination-exists", file},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        bench.env.out.clear();
        bench.env.Run(c.args);
        ASSERT_TRUE(nlohmann::json::accept(bench.env.out)) << bench.env.out;
        const auto json = nlohmann::json::parse(bench.env.out);
        ASSERT_EQ(json.size(), 1u);
        const auto& error = json["error"];
        EXPECT_EQ(error["kind"], c.kind);
        EXPECT_EQ(error["port"], c.args[1]);
        EXPECT_EQ(error.contains("file"), !c.file.empty());
        if (!c.file.empty()) {
            EXPECT_EQ(error["file"], c.file);
        }
        EXPECT_FALSE(error["message"].get<std::string>().empty());
    }
}

// The kinds' names are part of the interface: each kind has the name the
// manual gives it, and the manual lists every kind.
TEST(ErrorKinds, EachHasTheNameTheManualLists) {
    using tool::ErrorKind;
    const std::vector<std::pair<ErrorKind, std::string>> names = {
        {ErrorKind::Failed, "failed"},
        {ErrorKind::Usage, "usage"},
        {ErrorKind::Cancelled, "cancelled"},
        {ErrorKind::NoSuchPort, "no-such-port"},
        {ErrorKind::PermissionDenied, "permission-denied"},
        {ErrorKind::PortBusy, "port-busy"},
        {ErrorKind::NotASerialPort, "not-a-serial-port"},
        {ErrorKind::NoModemLines, "no-modem-lines"},
        {ErrorKind::CannotOpen, "cannot-open"},
        {ErrorKind::PortGone, "port-gone"},
        {ErrorKind::NoDiveComputer, "no-dive-computer"},
        {ErrorKind::NoAnswer, "no-answer"},
        {ErrorKind::DamagedReply, "damaged-reply"},
        {ErrorKind::LineErrors, "line-errors"},
        {ErrorKind::IdentityMismatch, "identity-mismatch"},
        {ErrorKind::WriteMismatch, "write-mismatch"},
        {ErrorKind::FileError, "file-error"},
        {ErrorKind::BadBackup, "bad-backup"},
        {ErrorKind::DestinationExists, "destination-exists"},
        {ErrorKind::OutOfMemory, "out-of-memory"},
    };
    ASSERT_EQ(names.size(), static_cast<std::size_t>(ErrorKind::OutOfMemory) + 1) << "a kind without its name here";
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(names[i].first), i) << names[i].second;
        EXPECT_EQ(tool::ErrorKindName(names[i].first), names[i].second);
        expected.push_back(names[i].second);
    }

    // The manual's list: a tagged paragraph (.TP, then .B and the name) for
    // each kind, from "The kinds never change meaning:" to the next paragraph.
    std::ifstream manual(VANTREL_TOOL_MANUAL);
    ASSERT_TRUE(manual) << VANTREL_TOOL_MANUAL;
    std::vector<std::string> listed;
    std::string line;
    bool inList = false;
    bool tag = false;
    while (std::getline(manual, line)) {
        if (!inList) {
            inList = line.find("The kinds never change meaning:") != std::string::npos;
            continue;
        }
        if (line.rfind(".PP", 0) == 0) break;
        if (tag && line.rfind(".B ", 0) == 0) {
            std::string name = line.substr(3);
            for (std::size_t at; (at = name.find("\\-")) != std::string::npos;) name.erase(at, 1);
            listed.push_back(name);
        }
        tag = line == ".TP";
    }
    std::sort(expected.begin(), expected.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, expected);
}

// ---- several ports at once ------------------------------------------------------

// Four ports, one job each on its own thread: three computers are backed up
// byte for byte under their default names; the port with nothing on it fails
// alone, and the run's status says so.
TEST(SeveralPorts, OneFailingPortAmongGoodOnes) {
    Rigs rigs({{"COM5", sim::Computer::D9},
               {"COM6", sim::Computer::Cobra2},
               {"COM7", sim::Computer::None},
               {"COM8", sim::Computer::D6}});
    TempFolder folder;
    const std::string into = folder.File("");
    ASSERT_EQ(rigs.env.Run({"backup", "COM5", "COM6", "COM7", "COM8", "--into", into}), 1) << rigs.env.err;
    std::vector<std::string> names;
    for (std::size_t i : {0u, 1u, 3u}) {
        const std::uint32_t size = rigs[i].computer->Model() == sim::Computer::Cobra2 ? 32760 : 32767;
        // The one file whose name begins with this computer's type and identity.
        bool found = false;
        for (const std::string& name : folder.Names()) {
            const tool::Backup backup = tool::DecodeBackup(ReadBytes(folder.File(name)));
            if (backup.memory != rigs[i].Memory(size)) continue;
            EXPECT_EQ(name, tool::DefaultBackupName(backup.header.identity, rigs.env.utc));
            found = true;
        }
        EXPECT_TRUE(found) << rigs[i].port;
        rigs[i].ExpectPutBack();
    }
    EXPECT_EQ(folder.Names().size(), 3u);
    // The summary, one line per port in the order given; the error on stderr.
    const std::string& out = rigs.env.out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4);
    EXPECT_EQ(out.find("COM5: backed up 32767 bytes to " + into), 0u) << out;
    EXPECT_NE(out.find("\nCOM6: backed up 32760 bytes to " + into), std::string::npos) << out;
    EXPECT_NE(out.find("\nCOM7: failed: no dive computer answered (D-type and C2/V2-type interfaces tried)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(rigs.env.err.find("vantrel-tool: COM7: no dive computer answered"), std::string::npos);
    // Plain progress lines carry their port.
    EXPECT_NE(rigs.env.err.find("COM8: backup: 50% ("), std::string::npos);
    EXPECT_NE(rigs.env.err.find("COM7: C2/V2-type interface: attempt 4 of 4\n"), std::string::npos);
}

TEST(SeveralPorts, JsonHasOneResultPerPort) {
    Rigs rigs({{"COM5", sim::Computer::Vyper2}, {"COM6", sim::Computer::None}});
    EXPECT_EQ(rigs.env.Run({"identify", "COM5", "COM6", "--json", "--interface", "c2v2"}), 1);
    const auto json = nlohmann::json::parse(rigs.env.out);
    ASSERT_EQ(json["ports"].size(), 2u);
    EXPECT_EQ(json["ports"][0]["port"], "COM5");
    EXPECT_EQ(json["ports"][0]["interface"], "C2/V2-type");
    EXPECT_EQ(json["ports"][1]["error"]["kind"], "no-dive-computer");
    EXPECT_EQ(json["ports"][1]["error"]["port"], "COM6");
}

// verify --from: each computer against its own newest backup in the folder,
// whatever else the folder holds.
TEST(SeveralPorts, VerifyFindsEachComputersNewestBackup) {
    Rigs rigs({{"COM5", sim::Computer::D9}, {"COM6", sim::Computer::Vyper2}});
    TempFolder folder;
    ASSERT_EQ(rigs.env.Run({"backup", "COM5", "COM6", "--into", folder.File(""), "--quiet"}), 0) << rigs.env.err;
    // An older backup of COM5's computer with other bytes, and files that are no backups.
    const tool::Backup newest = tool::DecodeBackup(ReadBytes(folder.File(folder.Names()[0])));
    std::vector<std::uint8_t> older = newest.memory;
    older[100] ^= 0xFF;
    WriteBytes(folder.File("old.vantrel"), tool::EncodeBackup(newest.header.identity, rigs.env.utc - 3600, older));
    WriteBytes(folder.File("notes.txt"), {'h', 'i'});
    rigs[1].computer->Memory()[0x20] ^= 1;  // COM6's computer changed since
    rigs.env.out.clear();
    EXPECT_EQ(rigs.env.Run({"verify", "COM5", "COM6", "--from", folder.File(""), "--quiet"}), 1) << rigs.env.err;
    const std::string& out = rigs.env.out;
    EXPECT_EQ(out.rfind("COM5: identical (" + folder.File("d-type-"), 0), 0u) << out;
    EXPECT_NE(out.find("\nCOM6: 1 byte differs (" + folder.File("c2v2-type-")), std::string::npos) << out;
    // A computer without a backup there: could not compare.
    Rigs other({{"COM7", sim::Computer::Cobra2}});
    EXPECT_EQ(other.env.Run({"verify", "COM7", "--from", folder.File(""), "--json"}), 2);
    EXPECT_EQ(nlohmann::json::parse(other.env.out)["error"]["kind"], "identity-mismatch");
}

// --all: every port the list gives.
TEST(SeveralPorts, AllIsEveryListedPort) {
    Rigs rigs({{"COM5", sim::Computer::D9}, {"COM6", sim::Computer::Cobra2}});
    for (const char* name : {"COM5", "COM6"}) {
        platform::SerialPortInfo info;
        info.path = name;
        rigs.env.ports.push_back(info);
    }
    EXPECT_EQ(rigs.env.Run({"identify", "--all", "--quiet"}), 0) << rigs.env.err;
    // --quiet: the summary on stdout, nothing on stderr.
    EXPECT_EQ(rigs.env.out.rfind("COM5: D-type (D9 or D6), model code 2, identity ", 0), 0u) << rigs.env.out;
    EXPECT_NE(rigs.env.out.find("\nCOM6: C2/V2-type (Cobra2 or Vyper2), model code 4, identity "), std::string::npos);
    EXPECT_EQ(rigs.env.err, "");
    FakeEnvironment empty(rigs.none);
    EXPECT_EQ(empty.Run({"identify", "--all"}), 1);
    EXPECT_EQ(empty.err, "vantrel-tool: no serial ports found (--all)\n");
}

// The output's shape is the command's and --all's: --all that finds one port
// gives the list of results and the summary, as with several, and so does
// `ports`. (One port named gives its result alone.)
TEST(SeveralPorts, AllGivesTheSameShapeForOnePort) {
    struct Case {
        std::vector<std::string> args;
        const char* key;  // what names the port in each element of "ports"
    };
    TempFolder folder;
    const std::string dir = folder.File("");
    const Case cases[] = {
        {{"identify", "--all"}, "port"},
        {{"backup", "--all", "--into", dir}, "port"},
        {{"verify", "--all", "--from", dir}, "port"},
        {{"restore", "--all", "--from", dir, "--dry-run"}, "port"},
        {{"ports"}, "path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Rigs rigs({{"COM5", sim::Computer::D9}});
        platform::SerialPortInfo info;
        info.path = "COM5";
        rigs.env.ports.push_back(info);
        std::vector<std::string> args = c.args;
        args.push_back("--json");
        EXPECT_EQ(rigs.env.Run(args), 0) << rigs.env.err;
        const auto json = nlohmann::json::parse(rigs.env.out);
        ASSERT_EQ(json.size(), 1u) << rigs.env.out;
        ASSERT_EQ(json["ports"].size(), 1u) << rigs.env.out;
        EXPECT_EQ(json["ports"][0][c.key], "COM5") << rigs.env.out;
        if (c.args[0] == "ports") continue;
        rigs.env.out.clear();
        EXPECT_EQ(rigs.env.Run(c.args), 0) << rigs.env.err;
        EXPECT_EQ(rigs.env.out.rfind("COM5: ", 0), 0u) << rigs.env.out;
    }
}

// A cancel (Ctrl-C) reaches every job: each ends after the exchange under way,
// its port put back, no file left behind; the run says "cancelled" with 130.
TEST(SeveralPorts, ACancelStopsEveryJob) {
    Rigs rigs({{"COM5", sim::Computer::D9}, {"COM6", sim::Computer::D9}, {"COM7", sim::Computer::Vyper2}});
    // Each job waits at its 20th request until all have reached theirs; then
    // the first asks to stop while the others wait for it: so each job is
    // half-way when the cancel comes, whatever the threads' order.
    Latch halfWay(3);
    Latch asked(1);
    for (std::size_t i = 0; i < 3; ++i) {
        rigs[i].onRequest = [&rigs, &halfWay, &asked, i](int n) {
            if (n != 20) return;
            halfWay.ArriveAndWait();
            if (i == 0) {
                rigs.env.cancel = 1;
                asked.CountDown();
            }
            asked.Wait();
        };
    }
    TempFolder folder;
    EXPECT_EQ(rigs.env.Run({"backup", "COM5", "COM6", "COM7", "--into", folder.File("")}), 130);
    EXPECT_TRUE(folder.Names().empty());
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rigs[i].requests, 20) << rigs[i].port;  // no request after the one under way
        rigs[i].ExpectPutBack();
        EXPECT_NE(rigs.env.out.find(rigs[i].port + ": failed: cancelled\n"), std::string::npos) << rigs.env.out;
    }
}

// One job's own cancel stops it alone.
TEST(SeveralPorts, OneJobsCancelStopsItAlone) {
    Rigs rigs({{"COM5", sim::Computer::D9}, {"COM6", sim::Computer::D9}});
    Recorder recorder;
    tool::JobRequest request;
    request.kind = tool::JobKind::Backup;
    request.keepInMemory = true;
    request.port = "COM5";
    tool::Job first(request, rigs.env, recorder);
    request.port = "COM6";
    tool::Job second(request, rigs.env, recorder);
    rigs[0].onRequest = [&first](int n) {
        if (n == 30) first.Cancel();
    };
    tool::JobOutcome a;
    std::thread thread([&] { a = first.Run(); });
    const tool::JobOutcome b = second.Run();
    thread.join();
    EXPECT_EQ(a.status, 130);
    EXPECT_EQ(a.error->kind, tool::ErrorKind::Cancelled);
    EXPECT_EQ(rigs[0].requests, 30);
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(tool::DecodeBackup(b.fileBytes).memory, rigs[1].Memory(32767));
    EXPECT_EQ(recorder.Steps("COM5").back(), "failed cancelled");
    EXPECT_EQ(recorder.Steps("COM6").back(), "done");
}

// At a terminal, one status line per port, redrawn together under the
// cursor's movement; the lines stay at the end.
TEST(SeveralPorts, OneStatusLinePerPortAtATerminal) {
    // (A bare COM10 would be \\.\COM10 on Windows: a name of another kind.)
    Rigs rigs({{"COM5", sim::Computer::D9}, {"USB10", sim::Computer::None}});
    rigs.env.errTerminal = true;
    EXPECT_EQ(rigs.env.Run({"identify", "COM5", "USB10", "--interface", "d"}), 1);
    const std::string& err = rigs.env.err;
    EXPECT_NE(err.find("\x1b[2A"), std::string::npos);
    // The last block drawn: each port's name padded to the longest, then its status.
    const std::string last = err.substr(err.rfind("\x1b[2A") + 4);
    EXPECT_EQ(last.substr(0, last.find("vantrel-tool:")),
              "\rCOM5   found a D-type interface (D9 or D6)\x1b[K\n"
              "\rUSB10  failed: no dive computer answered (D-type interface tried)\x1b[K\n");
}

// ---- the reset as a job ------------------------------------------------------------

TEST(ResetJob, TheResetToolsSequenceWithItsLinesAndNoPause) {
    Rigs rigs({{"COM7", sim::Computer::Cobra2}});
    Recorder recorder;
    tool::JobRequest request;
    request.kind = tool::JobKind::Reset;
    request.port = "COM7";
    const tool::JobOutcome outcome = RunOne(request, rigs.env, recorder);
    EXPECT_EQ(outcome.status, 0);
    const std::vector<std::string> lines = {"Searching for D9/D6 Interface", "     D Model Not Found",
                                            "Searching for C2/V2 Interface", "Beginning Reset Proceedure", "Success"};
    EXPECT_EQ(outcome.lines, lines);
    EXPECT_EQ(outcome.result["lines"], lines);
    std::vector<std::string> steps;
    for (const std::string& line : lines) steps.push_back("line " + line);
    steps.push_back("done");
    EXPECT_EQ(recorder.Steps("COM7"), steps);
    EXPECT_EQ(rigs[0].computer->Resets(), 3);
    // Nothing on the console, no pause, and the process's interruptions left alone.
    sim::VirtualWorld& world = rigs[0].world;
    EXPECT_EQ(world.Console(), "");
    EXPECT_EQ(world.Pauses(), 0);
    EXPECT_FALSE(world.Handling().has_value());
    rigs[0].ExpectPutBack();
}

TEST(ResetJob, ACancelDuringTheSearchSendsNoReset) {
    sim::Faults faults;
    faults.silentIdentifications = 6;  // the D-type search finds nothing for a while
    Rigs rigs({});
    PortRig& rig = rigs.Add("COM7", sim::Computer::D9, faults);
    Recorder recorder;
    tool::JobRequest request;
    request.kind = tool::JobKind::Reset;
    request.port = "COM7";
    tool::Job job(request, rigs.env, recorder);
    rig.onRequest = [&job](int n) {
        if (n == 3) job.Cancel();
    };
    const tool::JobOutcome outcome = job.Run();
    EXPECT_EQ(outcome.status, 130);
    EXPECT_EQ(rig.computer->Resets(), 0);
    EXPECT_EQ(rig.requests, 3);
    EXPECT_EQ(recorder.Steps("COM7").back(), "failed cancelled");
    rig.ExpectPutBack();
}

// The page's Cancel while the three reset commands go out waits for the last
// of them: the computer never gets part of a reset, and the job ends as done.
TEST(ResetJob, ACancelDuringTheResetCommandsWaitsForAllThree) {
    // D-type: the identification and the read of the identity find the
    // computer, the next three requests are the resets.
    for (const int at : {3, 4, 5}) {
        SCOPED_TRACE(at);
        Rigs rigs({{"COM7", sim::Computer::D9}});
        PortRig& rig = rigs[0];
        Recorder recorder;
        tool::JobRequest request;
        request.kind = tool::JobKind::Reset;
        request.port = "COM7";
        tool::Job job(request, rigs.env, recorder);
        rig.onRequest = [&job, at](int n) {
            if (n == at) job.Cancel();
        };
        const tool::JobOutcome outcome = job.Run();
        EXPECT_EQ(rig.computer->Resets(), 3);
        EXPECT_EQ(rig.requests, 5);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.lines,
                  (std::vector<std::string>{"Searching for D9/D6 Interface", "Beginning Reset Proceedure", "Success"}));
        rig.ExpectPutBack();
    }
}

// A cancel that comes with the identity block's reply, the last exchange of a
// detection that succeeds, is still before the reset: none is sent.
TEST(ResetJob, ACancelOnceTheComputerAnsweredSendsNoReset) {
    Rigs rigs({{"COM7", sim::Computer::D9}});
    class CancelAtIdentityReply final : public tool::EventSink {
    public:
        void Deliver(const tool::Event& e) override {
            // Only that reply is longer than a request frame: 6 bytes, 40 of the block, the checksum.
            if (e.kind == tool::EventKind::Exchange && !e.request && e.text.size() == 47 * 3 - 1) job->Cancel();
            steps.push_back(std::string(tool::EventKindName(e.kind)));
        }
        tool::Job* job = nullptr;
        std::vector<std::string> steps;
    } sink;
    tool::JobRequest request;
    request.kind = tool::JobKind::Reset;
    request.port = "COM7";
    request.verbose = true;  // the exchanges, to hear the reply come
    tool::Job job(request, rigs.env, sink);
    sink.job = &job;
    const tool::JobOutcome outcome = job.Run();
    EXPECT_EQ(outcome.status, 130);
    EXPECT_EQ(rigs[0].computer->Resets(), 0);
    EXPECT_EQ(rigs[0].requests, 2);
    EXPECT_EQ(outcome.lines, std::vector<std::string>{"Searching for D9/D6 Interface"});
    EXPECT_EQ(sink.steps.back(), "failed");
    rigs[0].ExpectPutBack();
}

// A reset that was not made: the kind says why (nothing answered, or the reset
// failed), and the reset tool's last line is kept.
TEST(ResetJob, WithoutAResetTheKindSaysWhy) {
    struct Case {
        const char* name;
        sim::Computer model;
        std::function<void(PortRig&)> arrange;
        tool::ErrorKind kind;
        std::string message;
        std::string lastLine;
    };
    const Case cases[] = {
        {"nothing answers", sim::Computer::None, [](PortRig&) {}, tool::ErrorKind::NoDiveComputer,
         "no dive computer answered (D-type and C2/V2-type interfaces tried)", "     No Device Found"},
        {"the first reset cannot be sent", sim::Computer::D9,
         [](PortRig& r) { r.world.FailCall(sim::Call::WriteFile, 3, platform::ERROR_GEN_FAILURE, 4); },
         tool::ErrorKind::Failed, "the reset failed (An Error has Occurred!)", "An Error has Occurred!"},
        {"a break floods the line", sim::Computer::D9,
         [](PortRig& r) {
             for (Time t = 0ms; t < 200s; t += 4ms)
                 r.world.LineError(r.port16, platform::CE_BREAK | platform::CE_FRAME, t);
         },
         tool::ErrorKind::LineErrors,
         "no dive computer answered: the line reported framing and break errors (D-type and C2/V2-type interfaces "
         "tried)",
         "     No Device Found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rigs rigs({{"COM7", c.model}});
        c.arrange(rigs[0]);
        Recorder recorder;
        tool::JobRequest request;
        request.kind = tool::JobKind::Reset;
        request.port = "COM7";
        const tool::JobOutcome outcome = RunOne(request, rigs.env, recorder);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.error->kind, c.kind);
        EXPECT_EQ(outcome.error->message, c.message);
        EXPECT_EQ(outcome.lines.back(), c.lastLine);
        EXPECT_EQ(rigs[0].world.Pauses(), 0);
        if (rigs[0].computer) {
            EXPECT_EQ(rigs[0].computer->Resets(), 0);
        }
        rigs[0].ExpectPutBack();
    }
}

// ---- exit statuses ----------------------------------------------------------------

// verify and restore --dry-run answer as cmp: 0 identical, 1 different, 2
// trouble; 130 cancelled; the other commands 0 done, 1 failed, 2 usage.
TEST(ExitStatus, AsCmpForCompares) {
    TempFolder folder;
    const std::string file = folder.File("d9.vantrel");
    {
        ToolBench bench(sim::Computer::D9);
        ASSERT_EQ(bench.env.Run({"backup", kPort, file}), 0);
    }
    struct Case {
        const char* name;
        std::function<void(ToolBench&)> arrange;
        std::vector<std::string> args;
        int status;
    };
    const std::vector<Case> cases = {
        {"identical", [](ToolBench&) {}, {"verify", kPort, file}, 0},
        {"different", [](ToolBench& b) { b.computer.Memory()[5] ^= 1; }, {"verify", kPort, file}, 1},
        {"no computer", [](ToolBench& b) { b.world.Unplug(kPort16); }, {"verify", kPort, file}, 2},
        {"damaged file", [](ToolBench&) {}, {"verify", kPort, folder.File("none")}, 2},
        {"cancelled", [](ToolBench& b) { b.cancelAtRequest = 10; }, {"verify", kPort, file}, 130},
        {"usage", [](ToolBench&) {}, {"verify", kPort}, 2},
        {"dry run identical", [](ToolBench&) {}, {"restore", kPort, file, "--dry-run"}, 0},
        {"dry run different",
         [](ToolBench& b) { b.computer.Memory()[5] ^= 1; },
         {"restore", kPort, file, "--dry-run"},
         1},
        {"dry run no computer",
         [](ToolBench& b) { b.world.Unplug(kPort16); },
         {"restore", kPort, file, "--dry-run"},
         2},
        {"dry run damaged file", [](ToolBench&) {}, {"restore", kPort, folder.File("none"), "--dry-run"}, 2},
        {"identify failed", [](ToolBench& b) { b.world.Unplug(kPort16); }, {"identify", kPort}, 1},
        {"backup cancelled", [](ToolBench& b) { b.cancelAtRequest = 10; }, {"backup", kPort, folder.File("x")}, 130},
        {"backup exists", [](ToolBench&) {}, {"backup", kPort, file}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToolBench bench(sim::Computer::D9);
        c.arrange(bench);
        EXPECT_EQ(bench.env.Run(c.args), c.status) << bench.env.err;
    }
}

// With several ports: cancelled over everything, then the worst of the ports.
TEST(ExitStatus, SeveralPortsCombine) {
    const auto outcome = [](int status) {
        tool::JobOutcome o;
        o.status = status;
        return o;
    };
    struct Case {
        std::vector<int> statuses;
        int combined;
    };
    for (const Case& c :
         std::vector<Case>{{{0, 0, 0}, 0}, {{0, 1, 0}, 1}, {{1, 2, 0}, 2}, {{2, 130, 0}, 130}, {{}, 0}}) {
        std::vector<tool::JobOutcome> outcomes;
        for (int s : c.statuses) outcomes.push_back(outcome(s));
        EXPECT_EQ(tool::CombinedStatus(outcomes), c.combined);
    }
}

// ---- default names ------------------------------------------------------------------

TEST(BackupNames, TypeIdentityAndTime) {
    tool::Identity identity;
    identity.type = tool::InterfaceKind::C2V2;
    identity.record = {0x12, 0x34, 0x56, 0x78, 0x0902, 0x1A2B, 0x3C4D, 0x0902, 0x5E6F};
    EXPECT_EQ(tool::DefaultBackupName(identity, 1'797'000'000),
              "c2v2-type-12345678-0902-1a2b-3c4d-0902-5e6f-20261211T144000Z.vantrel");
    // A name taken on the disk, or by another job of this process, gets a number.
    TempFolder folder;
    sim::VirtualWorld world;
    FakeEnvironment env(world);
    WriteBytes(folder.File("a.vantrel"), {1});
    const tool::ReservedPath first(env, folder.File(""), "a.vantrel");
    const tool::ReservedPath second(env, folder.File(""), "a.vantrel");
    EXPECT_EQ(first.Path(), folder.File("a-2.vantrel"));
    EXPECT_EQ(second.Path(), folder.File("a-3.vantrel"));
}

}  // namespace
