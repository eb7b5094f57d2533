// vantrel-tool.exe as a Windows user runs it (under Wine when cross-built):
// `ports` from the system's device map, `show` on backup files, `identify` on
// names without a device; and, when live-run has put a simulated dive
// computer on a COM port, `identify` and a whole `backup` on it.
// The tool's headers bring the seam's names, which <windows.h> would make macros.
#include "sim/Models.h"
#include "tool/BackupFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "platform/windows/LeanWindows.h"
#include "tests/support/IdentityBlock.h"
#include "tests/support/Text.h"

namespace windows_tests {
namespace {

using test_support::Narrow;

const std::wstring& CompanionPath() {
    static const std::wstring kPath = ProgramPath(Widen(VANTREL_COMPANION_EXE));
    return kPath;
}

// What one run printed (stdout and stderr together, as a console shows them),
// with CR LF turned into LF once each line is checked to end in CR LF.
struct CompanionRun {
    std::optional<unsigned long> status;
    std::string output;
    bool crLf = true;
};

CompanionRun RunCompanion(const std::wstring& arguments, Ms timeout = Ms{30'000}) {
    ChildProcess tool(CompanionPath(), Quoted(CompanionPath()) + L" " + arguments, true);
    CompanionRun run;
    if (!tool.Started()) {
        ADD_FAILURE() << "cannot start " << Narrow(CompanionPath()) << ": error " << tool.StartError();
        return run;
    }
    tool.CloseInput();
    run.status = tool.Wait(timeout);
    tool.WaitForOutputClosed(Ms{10'000});
    const std::string raw = tool.Output();
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
        if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r')) run.crLf = false;
        run.output.push_back(raw[i]);
    }
    return run;
}

bool DosDeviceExists(const std::wstring& name) {
    wchar_t target[1024];
    return ::QueryDosDeviceW(name.c_str(), target, 1024) != 0;
}

// A file name of the test's own in the temporary folder, removed at the end.
class ScratchFile {
public:
    explicit ScratchFile(const wchar_t* suffix) {
        wchar_t folder[MAX_PATH + 1];
        ::GetTempPathW(MAX_PATH + 1, folder);
        path_ = std::wstring(folder) + L"vantrel-tool-" + std::to_wstring(::GetCurrentProcessId()) + suffix;
        ::DeleteFileW(path_.c_str());
    }
    ~ScratchFile() { ::DeleteFileW(path_.c_str()); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    const std::wstring& Path() const { return path_; }
    std::string Narrowed() const { return Narrow(path_); }
    void Write(const std::vector<std::uint8_t>& bytes) const {
        std::ofstream out(std::filesystem::path(path_), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::vector<std::uint8_t> Read() const {
        std::ifstream in(std::filesystem::path(path_), std::ios::binary);
        return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    std::wstring path_;
};

// ---- ports ------------------------------------------------------------------------

// Values of the test's own in the system's device map (the key is volatile, as
// Windows keeps it; the values go again at the end).
class SystemDeviceMap {
public:
    SystemDeviceMap() {
        status_ = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr,
                                    REG_OPTION_VOLATILE, KEY_SET_VALUE, nullptr, &key_, nullptr);
    }
    ~SystemDeviceMap() {
        for (const auto& name : names_) ::RegDeleteValueW(key_, name.c_str());
        if (key_ != nullptr) ::RegCloseKey(key_);
    }
    SystemDeviceMap(const SystemDeviceMap&) = delete;
    SystemDeviceMap& operator=(const SystemDeviceMap&) = delete;
    LSTATUS Status() const { return status_; }
    void Add(const std::wstring& device, const std::wstring& com) {
        ASSERT_EQ(::RegSetValueExW(key_, device.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(com.c_str()),
                                   static_cast<DWORD>((com.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        names_.push_back(device);
    }

private:
    HKEY key_ = nullptr;
    LSTATUS status_ = ERROR_SUCCESS;
    std::vector<std::wstring> names_;
};

TEST(CompanionPorts, ListsTheComPortsOfTheDeviceMapInOrder) {
    SystemDeviceMap map;
    if (map.Status() == ERROR_ACCESS_DENIED) GTEST_SKIP() << "the device map needs administrator rights here";
    ASSERT_EQ(map.Status(), ERROR_SUCCESS);
    const std::wstring tag = L"\\Device\\VantrelTest" + std::to_wstring(::GetCurrentProcessId()) + L"_";
    ASSERT_NO_FATAL_FAILURE(map.Add(tag + L"b", L"COM31"));
    ASSERT_NO_FATAL_FAILURE(map.Add(tag + L"a", L"COM120"));
    ASSERT_NO_FATAL_FAILURE(map.Add(tag + L"c", L"COM6"));

    const CompanionRun text = RunCompanion(L"ports");
    EXPECT_EQ(text.status, 0u) << text.output;
    EXPECT_TRUE(text.crLf) << text.output;
    const std::string narrowTag = Narrow(tag);
    const auto com6 = text.output.find("COM6  " + narrowTag + "c\n");
    const auto com31 = text.output.find("COM31  " + narrowTag + "b\n");
    const auto com120 = text.output.find("COM120  " + narrowTag + "a\n");
    ASSERT_NE(com6, std::string::npos) << text.output;
    ASSERT_NE(com31, std::string::npos) << text.output;
    ASSERT_NE(com120, std::string::npos) << text.output;
    EXPECT_LT(com6, com31);
    EXPECT_LT(com31, com120);

    const CompanionRun json = RunCompanion(L"ports --json");
    EXPECT_EQ(json.status, 0u) << json.output;
    EXPECT_EQ(json.output.rfind("{\"ports\":[", 0), 0u) << json.output;
    std::string jsonTag;
    for (char c : narrowTag) jsonTag += c == '\\' ? std::string("\\\\") : std::string(1, c);
    EXPECT_NE(
        json.output.find("{\"path\":\"COM31\",\"name\":\"" + jsonTag + "b\",\"usb_vendor\":null,\"usb_product\":null,"),
        std::string::npos)
        << json.output;
}

// ---- show -------------------------------------------------------------------------

tool::Identity SomeIdentity() {
    tool::Identity identity;
    identity.type = tool::InterfaceKind::D;
    identity.modelCode = 2;
    identity.record.IdentityByte1 = 0x1D;
    identity.record.IdentityByte2 = 0x09;
    identity.record.IdentityByte3 = 0x02;
    identity.record.IdentityByte4 = 0x11;
    identity.record.IdentityWord1 = 0x01D9;
    identity.record.IdentityWord2 = 0x0D09;
    identity.record.IdentityWord3 = 0xA595;
    identity.record.IdentityWord4 = 0x01D9;
    identity.record.IdentityWord5 = 0x0211;
    return identity;
}

// A memory of SomeIdentity's computer: its identity block holds the words.
std::vector<std::uint8_t> SomeMemory(std::size_t size) {
    std::vector<std::uint8_t> memory(size);
    for (std::size_t i = 0; i < size; ++i) memory[i] = static_cast<std::uint8_t>((i * 7 + 3) & 0xFF);
    test_support::PutIdentityWords(SomeIdentity().record, memory);
    return memory;
}

TEST(CompanionShow, PrintsTheHeaderOfABackupFile) {
    ScratchFile file(L".vbk");
    // 2026-12-11T14:40:00Z
    file.Write(tool::EncodeBackup(SomeIdentity(), 1'797'000'000, SomeMemory(32767)));
    const CompanionRun run = RunCompanion(L"show " + Quoted(file.Path()));
    EXPECT_EQ(run.status, 0u) << run.output;
    EXPECT_TRUE(run.crLf);
    for (const std::string& line :
         {"file:            " + file.Narrowed() + "\n", std::string("interface:       D-type (D9 or D6)\n"),
          std::string("model code:      2\n"), std::string("identity word 3: 0xA595 (42389)\n"),
          std::string("memory size:     32767 bytes\n"), std::string(" (checked)\n")}) {
        EXPECT_NE(run.output.find(line), std::string::npos) << line << "in:\n" << run.output;
    }

    const CompanionRun json = RunCompanion(L"show " + Quoted(file.Path()) + L" --json");
    EXPECT_EQ(json.status, 0u) << json.output;
    EXPECT_NE(json.output.find("\"memory_size\":32767"), std::string::npos) << json.output;
    EXPECT_NE(json.output.find("\"interface\":\"D-type\""), std::string::npos) << json.output;
}

TEST(CompanionShow, ADamagedFileIsAnErrorThatNamesIt) {
    ScratchFile file(L".vbk");
    std::vector<std::uint8_t> bytes = tool::EncodeBackup(SomeIdentity(), 1'797'000'000, SomeMemory(32767));
    bytes.resize(40);  // cut inside the header
    file.Write(bytes);
    const CompanionRun run = RunCompanion(L"show " + Quoted(file.Path()));
    EXPECT_EQ(run.status, 1u) << run.output;
    EXPECT_EQ(run.output.rfind("vantrel-tool: " + file.Narrowed() + ": ", 0), 0u) << run.output;
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
}

// ---- identify, without a device -----------------------------------------------------

TEST(CompanionIdentify, AComPortThatDoesNotExistIsAnErrorThatNamesIt) {
    const std::wstring port = L"COM251";
    ASSERT_FALSE(DosDeviceExists(port)) << "COM251 must not exist for this test";
    const CompanionRun run = RunCompanion(L"identify " + port);
    EXPECT_EQ(run.status, 1u) << run.output;
    EXPECT_EQ(run.output.rfind("vantrel-tool: COM251: no such port (", 0), 0u) << run.output;
    const std::string hint = ", error 2); vantrel-tool ports lists the serial ports of this computer\n";
    ASSERT_GT(run.output.size(), hint.size()) << run.output;
    EXPECT_EQ(run.output.substr(run.output.size() - hint.size()), hint) << run.output;
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
}

// ---- restore, without a device -------------------------------------------------------

// Nobody at a console could confirm the writes: refused before the port is
// looked at (COM251 does not exist, and opening it would be another error).
TEST(CompanionRestore, WithoutAConsoleOrYesItRefusesBeforeOpeningThePort) {
    ASSERT_FALSE(DosDeviceExists(L"COM251")) << "COM251 must not exist for this test";
    ScratchFile file(L".vbk");
    file.Write(tool::EncodeBackup(SomeIdentity(), 1'797'000'000, SomeMemory(32767)));
    const CompanionRun run = RunCompanion(L"restore COM251 " + Quoted(file.Path()));
    EXPECT_EQ(run.status, 2u) << run.output;
    EXPECT_EQ(run.output,
              "vantrel-tool: standard input is not a terminal, so the writes cannot be confirmed: give "
              "--yes to write without asking, or --dry-run to see the plan (see: vantrel-tool restore "
              "--help)\n");
}

// A file opens on Windows, a folder is refused as "access denied" (as a held
// port is): both are said to be no serial port.
TEST(CompanionIdentify, AFileOrAFolderIsNoSerialPort) {
    ScratchFile file(L".bin");
    file.Write({1, 2, 3});
    ScratchFile folder(L".folder");
    ASSERT_TRUE(::CreateDirectoryW(folder.Path().c_str(), nullptr));
    for (const auto& [path, what] : {std::pair{&file, "; it is a file\n"}, std::pair{&folder, "; it is a folder\n"}}) {
        const CompanionRun run = RunCompanion(L"identify " + Quoted(path->Path()));
        EXPECT_EQ(run.status, 1u) << run.output;
        EXPECT_EQ(run.output.rfind("vantrel-tool: " + path->Narrowed() + ": not a serial port (", 0), 0u) << run.output;
        const std::string end = what;
        ASSERT_GT(run.output.size(), end.size()) << run.output;
        EXPECT_EQ(run.output.substr(run.output.size() - end.size()), end) << run.output;
    }
    ::RemoveDirectoryW(folder.Path().c_str());
}

// ---- live, on the COM port of live-run -----------------------------------------------

struct LivePort {
    std::wstring port;
    std::string computer;
};

std::optional<LivePort> FromLiveRun() {
    const auto port = Environment(L"VANTREL_E2E_PORT");
    const auto computer = Environment(L"VANTREL_E2E_COMPUTER");
    if (!port || !computer) return std::nullopt;
    return LivePort{*port, Narrow(*computer)};
}

bool CTypeComputer(const std::string& computer) { return computer == "Cobra2" || computer == "Vyper2"; }

TEST(CompanionLive, IdentifiesTheDiveComputerOnTheComPort) {
    const auto live = FromLiveRun();
    if (!live) GTEST_SKIP() << "run by live-run, with a simulated dive computer";
    // --quiet: the search's lines stay off the output that is looked at here.
    const CompanionRun run = RunCompanion(L"identify " + live->port + L" --quiet", Ms{240'000});
    EXPECT_EQ(run.status, 0u) << run.output;
    EXPECT_TRUE(run.crLf);
    EXPECT_EQ(run.output.rfind("port:            " + Narrow(live->port) + "\n", 0), 0u) << run.output;
    const std::string type = CTypeComputer(live->computer) ? "C2/V2-type" : "D-type";
    EXPECT_NE(run.output.find("interface:       " + type + " ("), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("identity word 5: "), std::string::npos) << run.output;

    const CompanionRun json = RunCompanion(L"identify " + live->port + L" --json --quiet", Ms{240'000});
    EXPECT_EQ(json.status, 0u) << json.output;
    EXPECT_EQ(json.output.rfind("{\"port\":\"" + Narrow(live->port) + "\",\"interface\":\"" + type + "\"", 0), 0u)
        << json.output;
}

// The whole memory, about three minutes at the device's pace: the file is
// complete, its header and CRC check out, and it holds the simulator's memory
// byte for byte.
TEST(CompanionLiveBackup, BacksUpTheWholeMemoryFromTheComPort) {
    const auto live = FromLiveRun();
    if (!live) GTEST_SKIP() << "run by live-run, with a simulated dive computer";
    ScratchFile file(L".vbk");
    const CompanionRun run = RunCompanion(L"backup " + live->port + L" " + Quoted(file.Path()), Ms{330'000});
    ASSERT_EQ(run.status, 0u) << run.output;
    EXPECT_TRUE(run.crLf);
    // stderr is no terminal here: one plain line per tenth, then what was done.
    EXPECT_NE(run.output.find("100%"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("backed up "), std::string::npos) << run.output;

    const std::uint32_t size = CTypeComputer(live->computer) ? 32760 : 32767;
    const std::vector<std::uint8_t> bytes = file.Read();
    ASSERT_EQ(bytes.size(), tool::backup_format::kHeaderSize + size);
    const tool::Backup backup = tool::DecodeBackup(bytes);  // throws on a damaged file
    EXPECT_EQ(backup.header.memorySize, size);
    EXPECT_EQ(backup.header.identity.type,
              CTypeComputer(live->computer) ? tool::InterfaceKind::C2V2 : tool::InterfaceKind::D);

    // vantrel-sim serves its default memory, the same pattern as the models here.
    const auto model = sim::ParseComputer(live->computer);
    ASSERT_TRUE(model) << live->computer;
    const sim::DiveComputer computer(*model);
    const auto memory = computer.Memory();
    EXPECT_TRUE(std::equal(backup.memory.begin(), backup.memory.end(), memory.begin()))
        << "the backup differs from the simulator's memory";

    const CompanionRun show = RunCompanion(L"show " + Quoted(file.Path()));
    EXPECT_EQ(show.status, 0u) << show.output;
    EXPECT_NE(show.output.find("memory size:     " + std::to_string(size) + " bytes\n"), std::string::npos)
        << show.output;

    // No temporary file is left beside it.
    const std::filesystem::path folder = std::filesystem::path(file.Path()).parent_path();
    const std::string stem = std::filesystem::path(file.Path()).filename().string();
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name != stem && name.rfind(stem, 0) == 0) << "left behind: " << name;
    }
}

// A backup of the simulator's computer as a reset leaves it, put onto its
// default memory: restore reads the whole memory (about three minutes), writes
// the blocks that differ and reads each back, on a COM port above COM9.
TEST(CompanionLiveRestore, PutsABackupBackOnTheComPort) {
    const auto live = FromLiveRun();
    if (!live) GTEST_SKIP() << "run by live-run, with a simulated dive computer";
    const auto model = sim::ParseComputer(live->computer);
    ASSERT_TRUE(model) << live->computer;
    const bool c2v2 = CTypeComputer(live->computer);
    const std::uint32_t size = c2v2 ? 32760 : 32767;
    sim::DiveComputer computer(*model);
    computer.Answer(std::vector<std::uint8_t>{0x0B, 0x00, 0x00, 0x0B});  // the reset
    const std::vector<std::uint8_t> reset(computer.Memory().begin(), computer.Memory().begin() + size);

    tool::Identity identity;
    identity.type = c2v2 ? tool::InterfaceKind::C2V2 : tool::InterfaceKind::D;
    identity.modelCode = tool::ModelCodeOf(identity.type);
    const auto id = sim::DiveComputer::IdentifyBytes(*model);
    const auto block = sim::DiveComputer::IdentityBlock(*model);
    const auto word = [&](int low) { return static_cast<std::uint16_t>(block[low] | (block[low + 1] << 8)); };
    identity.record = {id[0], id[1], id[2], id[3], word(6), word(0), word(4), word(6), word(2)};
    ScratchFile file(L".vbk");
    file.Write(tool::EncodeBackup(identity, 1'797'000'000, reset));

    const CompanionRun run =
        RunCompanion(L"restore " + live->port + L" " + Quoted(file.Path()) + L" --yes", Ms{330'000});
    ASSERT_EQ(run.status, 0u) << run.output;
    EXPECT_TRUE(run.crLf);
    EXPECT_NE(run.output.find("542 bytes differ, in 4 ranges:\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("restore (writing): 100% ("), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("restored: 6 blocks, "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(" computer on " + Narrow(live->port) + ", each read back equal\n"), std::string::npos)
        << run.output;
}

}  // namespace
}  // namespace windows_tests
