// Vantrel.exe as a user meets it on Windows: started from a console, its
// transcript and exit code for each outcome and the pause that waits for a key;
// and, when live-run has put a simulated dive computer on a COM port, the whole
// reset. The tool's output goes through the C runtime's text mode, so every
// line break reaches the console as CR LF.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "platform/windows/LeanWindows.h"
#include "sim/WireLog.h"
#include "tests/support/Text.h"
#include "tests/support/Transcript.h"

namespace windows_tests {
namespace {

const test_support::Transcript kOut("\r\n");

using test_support::Narrow;

const std::wstring& ResetToolPath() {
    static const std::wstring kPath = ProgramPath(Widen(VANTREL_RESET_TOOL_EXE));
    return kPath;
}

bool DosDeviceExists(const std::wstring& name) {
    wchar_t target[1024];
    return ::QueryDosDeviceW(name.c_str(), target, 1024) != 0;
}

// What the command interpreter's PAUSE writes: its prompt, and whatever it
// adds once the key has come. Its own text, so it is asked, not assumed.
struct InterpreterPause {
    std::string prompt;
    std::string full;
};

const InterpreterPause& Pause() {
    static const InterpreterPause kPause = [] {
        InterpreterPause p;
        ChildProcess cmd(L"", L"cmd.exe /c PAUSE");
        if (!cmd.Started()) return p;
        // The prompt is complete when nothing more comes for a while.
        std::string last;
        cmd.WaitForOutput([](const std::string& text) { return !text.empty(); }, Ms{20'000});
        do {
            last = cmd.Output();
            std::this_thread::sleep_for(Ms{300});
        } while (cmd.Output() != last);
        p.prompt = last;
        cmd.Type("k");
        cmd.Wait(Ms{10'000});
        cmd.WaitForOutputClosed(Ms{10'000});
        p.full = cmd.Output();
        return p;
    }();
    return kPause;
}

// Files and folders of the test's own in the temporary folder.
class Scratch {
public:
    Scratch() {
        wchar_t folder[MAX_PATH + 1];
        ::GetTempPathW(MAX_PATH + 1, folder);
        wchar_t name[MAX_PATH + 1];
        ::GetTempFileNameW(folder, L"vtl", 0, name);  // creates the file
        file_ = name;
        std::ofstream(std::filesystem::path(file_), std::ios::binary) << "not a serial port\n";
        folder_ = file_ + L".d";
        ::CreateDirectoryW(folder_.c_str(), nullptr);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
        ::DeleteFileW(file_.c_str());
        ::RemoveDirectoryW(folder_.c_str());
    }
    const std::wstring& File() const { return file_; }
    const std::wstring& Folder() const { return folder_; }

private:
    std::wstring file_;
    std::wstring folder_;
};

std::wstring CommandLine(const std::vector<std::wstring>& arguments) {
    std::wstring line = Quoted(ResetToolPath());
    for (const std::wstring& argument : arguments) line += L" " + Quoted(argument);
    return line;
}

class ResetToolAtAConsole : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(Pause().prompt.empty()) << "the command interpreter's PAUSE wrote no prompt"; }
};

struct Outcome {
    std::string name;
    std::vector<std::wstring> arguments;
    std::string transcript;  // up to the pause
    unsigned long exitCode;
};

// Every outcome without a dive computer: the transcript, one pause, exit code 1.
// The key is there before the pause asks for it.
TEST_F(ResetToolAtAConsole, OutcomesWithoutADiveComputer) {
    Scratch scratch;
    const std::string failed = kOut.banner + kOut.searchingD + kOut.error;
    const std::vector<Outcome> outcomes = {
        {"no port", {}, kOut.banner + kOut.usage, 1},
        {"COM9, with no port behind it", {L"COM9"}, failed, 1},
        {"\\\\.\\COM250, with no port behind it", {L"\\\\.\\COM250"}, failed, 1},
        {"an ordinary file", {scratch.File()}, failed, 1},
        {"a folder", {scratch.Folder()}, failed, 1},
        {"an empty name", {L""}, failed, 1},
        {"COM9 and more arguments, which are ignored", {L"COM9", scratch.File(), L"COM10"}, failed, 1},
    };
    for (const Outcome& outcome : outcomes) {
        SCOPED_TRACE(outcome.name);
        if (!outcome.arguments.empty() && outcome.arguments[0].find(L"COM") != std::wstring::npos) {
            const std::wstring& port = outcome.arguments[0];
            const std::wstring device = port.rfind(L"\\\\.\\", 0) == 0 ? port.substr(4) : port;
            if (DosDeviceExists(device)) {
                std::printf("note: this machine has a port %s; not opened, case not run\n", Narrow(port).c_str());
                continue;
            }
        }
        // Standard error into the same pipe: the console's texts are all, on both.
        ChildProcess tool(L"", CommandLine(outcome.arguments), true);
        ASSERT_TRUE(tool.Started()) << "CreateProcessW: error " << tool.StartError();
        tool.Type("k");
        EXPECT_EQ(tool.Wait(Ms{30'000}), outcome.exitCode);
        EXPECT_TRUE(tool.WaitForOutputClosed(Ms{10'000}));
        EXPECT_EQ(kOut.WithAttributionMarked(tool.Output()), outcome.transcript + Pause().full);
    }
}

// The pause holds the run until a key comes, and the run ends right after it
// without another word.
TEST_F(ResetToolAtAConsole, ThePauseWaitsForAKey) {
    ChildProcess tool(L"", CommandLine({}));
    ASSERT_TRUE(tool.Started()) << "CreateProcessW: error " << tool.StartError();
    const std::string atPause = kOut.banner + kOut.usage + Pause().prompt;
    ASSERT_TRUE(tool.WaitForOutput([&](const std::string& text) { return kOut.WithAttributionMarked(text) == atPause; },
                                   Ms{30'000}))
        << "no pause; so far:\n"
        << tool.Output();

    std::this_thread::sleep_for(Ms{700});
    EXPECT_TRUE(tool.Running()) << "the run ended without a key";
    EXPECT_EQ(kOut.WithAttributionMarked(tool.Output()), atPause) << "wrote on during the pause";

    tool.Type("k");
    EXPECT_EQ(tool.Wait(Ms{10'000}), 1ul) << "the key did not end the pause";
    EXPECT_TRUE(tool.WaitForOutputClosed(Ms{10'000}));
    EXPECT_EQ(kOut.WithAttributionMarked(tool.Output()), kOut.banner + kOut.usage + Pause().full);
}

// ---- with a simulated dive computer (tests/e2e/windows/live-run) ------------------------

// The simulator's wire log, from the Windows path live-run gives.
std::vector<sim::WireEvent> ReadWireLog(const std::wstring& path) {
    std::ifstream in{std::filesystem::path(path), std::ios::binary};
    std::ostringstream text;
    text << in.rdbuf();
    return sim::ParseWireLog(text.str());
}

// The frames as runs of the same frame, with their lengths.
std::vector<std::pair<std::string, std::size_t>> Runs(const std::vector<std::string>& frames) {
    std::vector<std::pair<std::string, std::size_t>> runs;
    for (const auto& f : frames) {
        if (runs.empty() || runs.back().first != f) {
            runs.emplace_back(f, 1);
        } else {
            ++runs.back().second;
        }
    }
    return runs;
}

TEST(ResetToolLive, ResetsTheDiveComputerOnTheComPort) {
    const auto port = Environment(L"VANTREL_E2E_PORT");
    const auto wirePath = Environment(L"VANTREL_E2E_WIRE_LOG");
    const auto computer = Environment(L"VANTREL_E2E_COMPUTER");
    if (!port || !wirePath || !computer) GTEST_SKIP() << "run by live-run, with a simulated dive computer";
    ASSERT_FALSE(Pause().prompt.empty());

    const bool dType = *computer == L"D9" || *computer == L"D6";
    // The D-type search on a C2/V2-type interface gives up after 4 attempts of 4
    // exchanges, each waiting out its read time-outs.
    const Ms timeout = dType ? Ms{30'000} : Ms{150'000};
    const std::string transcript =
        kOut.banner + kOut.searchingD + (dType ? "" : kOut.dNotFound + kOut.searchingC2V2) + kOut.reset;

    ChildProcess tool(L"", CommandLine({*port}), true);
    ASSERT_TRUE(tool.Started()) << "CreateProcessW: error " << tool.StartError();
    ASSERT_TRUE(tool.WaitForOutput(
        [&](const std::string& text) { return kOut.WithAttributionMarked(text) == transcript + Pause().prompt; },
        timeout))
        << "no reset; so far:\n"
        << tool.Output();

    // At the pause the port has been put back and closed: both lines are down,
    // and the frames were the search's identifications, the identity read and
    // three resets.
    const auto log = ReadWireLog(*wirePath);
    const sim::WireEvent* lastLines = nullptr;
    std::vector<std::string> hostFrames;
    for (const auto& e : log) {
        if (e.kind == sim::WireEvent::Kind::Lines) lastLines = &e;
        if (e.kind == sim::WireEvent::Kind::Host) hostFrames.push_back(sim::Hex(e.bytes));
    }
    ASSERT_NE(lastLines, nullptr);
    EXPECT_FALSE(lastLines->dtr || lastLines->rts) << lastLines->text;
    // A loaded machine may make the link take another attempt at an exchange
    // (the simulator's log then shows the reply that came too late); the frames
    // are still the search's identifications, the identity read and exactly
    // three resets, in that order, each within its attempts.
    const auto runs = Runs(hostFrames);
    ASSERT_EQ(runs.size(), 3u) << ::testing::PrintToString(hostFrames);
    const std::size_t leastPings = dType ? 1 : 17;  // the D-type search's 16 before the C2/V2-type's first
    EXPECT_EQ(runs[0].first, "0F 00 00 0F");
    EXPECT_GE(runs[0].second, leastPings);
    EXPECT_LE(runs[0].second, leastPings + 15);
    EXPECT_EQ(runs[1].first, "05 00 03 01 90 28 BF");
    EXPECT_LE(runs[1].second, 4u);
    EXPECT_EQ(runs[2], (std::pair<std::string, std::size_t>{"0B 00 00 0B", 3}));

    tool.Type("k");
    EXPECT_EQ(tool.Wait(Ms{10'000}), 0ul);
    EXPECT_TRUE(tool.WaitForOutputClosed(Ms{10'000}));
    EXPECT_EQ(kOut.WithAttributionMarked(tool.Output()), transcript + Pause().full);
}

}  // namespace
}  // namespace windows_tests
