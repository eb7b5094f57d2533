// `verify`, `identify`, `ports` and the command line itself on the virtual world.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ToolTestSupport.h"
#include "support/IdentityBlock.h"
#include "tool/BackupFile.h"

namespace {

using namespace tool_test;

// A backup made by the tool itself of the computer on the bench.
std::string MakeBackup(ToolBench& bench, const TempFolder& folder, const std::string& name) {
    // MakeBackup runs the real `backup` command against the bench, so the tests compare with a
    // file in the tool's own format. It leaves the bench used: the frames and port openings of
    // that run stay recorded, and a test that counts them has to start from the count it finds
    // afterwards.
    std::string file = folder.File(name);
    // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and cannot stand
    // in a function that returns a string. A failed backup is reported here with its error text,
    // and the calling test still goes on.
    EXPECT_EQ(bench.env.Run({"backup", kPort, file}), 0) << bench.env.err;
    // Both streams only ever append, so the backup's text must go before the caller compares the
    // next command's output as a whole.
    bench.env.out.clear();
    bench.env.err.clear();
    return file;
}

TEST(Verify, AnEqualMemoryIsIdentical) {
    ToolBench bench(sim::Computer::D9);
    TempFolder folder;
    const std::string file = MakeBackup(bench, folder, "d9.vbk");
    // The backup has already put its own frames into `requests`; the difference from this count is
    // what `verify` alone sent.
    const std::size_t before = bench.requests.size();
    EXPECT_EQ(bench.env.Run({"verify", kPort, file}), 0) << bench.env.err;
    EXPECT_EQ(bench.env.out, "identical\n");
    // The same reads as a backup: identification and the whole plan, nothing written.
    EXPECT_EQ(bench.requests.size() - before, 2u + 274u);
    for (std::size_t i = before; i < bench.requests.size(); ++i) EXPECT_NE(bench.requests[i][0], 0x06);
    bench.ExpectPortPutBack();
}

// A result that did not reach a full disk is no result: the command fails
// (a compare could not compare), whatever it found.
TEST(Verify, AResultThatCouldNotBeWrittenIsTrouble) {
    ToolBench bench(sim::Computer::D9);
    TempFolder folder;
    const std::string file = MakeBackup(bench, folder, "d9.vbk");
    // The text is built from the same errno that the environment reports below, so the expectation
    // follows the system's own wording of ENOSPC.
    const std::string lost = "vantrel-tool: cannot write the output: " + std::string(std::strerror(ENOSPC)) + "\n";
    // The status depends on the command: `verify` gives 2, its status for a comparison that could
    // not be made, since 1 would say that the memories differ, while `show` gives its plain
    // failure, 1. `--quiet` keeps the attempt lines out of stderr, so the same single line can be
    // expected in all three cases.
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"verify", kPort, file, "--quiet"}, 2},
        {{"show", "--raw", file}, 1},
        {{"--json", "show", file}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        bench.env.err.clear();
        // Set after MakeBackup, which has to succeed first. The fake still collects the text in
        // `out`; only LostOutput tells the tool that it did not arrive, so the test looks at the
        // status and stderr and not at `out`.
        bench.env.lostOutput = ENOSPC;
        EXPECT_EQ(bench.env.Run(c.args), c.status);
        EXPECT_EQ(bench.env.err, lost);
    }
}

TEST(Verify, OneChangedByteIsCountedWithBothValues) {
    ToolBench bench(sim::Computer::Cobra2);
    TempFolder folder;
    const std::string file = MakeBackup(bench, folder, "c2.vbk");
    // Read before the change, since the report must show both values: the file keeps this one and
    // the device then answers with the flipped one.
    const std::uint8_t old = bench.computer.Memory()[0x1234];
    // Flipping all eight bits gives a different byte whatever the old value was, for example 0x3C
    // becomes 0xC3, so the test does not depend on what the model holds at this address.
    bench.computer.Memory()[0x1234] = static_cast<std::uint8_t>(old ^ 0xFF);
    EXPECT_EQ(bench.env.Run({"verify", kPort, file}), 1);
    // The text takes 51 characters and its terminator, well within 96. `old ^ 0xFF` is computed as
    // an int but stays within 0 to 255, so `%02X` prints exactly two digits for both values.
    char expected[96];
    std::snprintf(expected, sizeof expected, "1 byte differs:\n  0x1234: backup 0x%02X, device 0x%02X\n", old,
                  old ^ 0xFF);
    EXPECT_EQ(bench.env.out, expected);
}

TEST(Verify, ManyDifferencesListTheFirstTen) {
    ToolBench bench(sim::Computer::D9);
    TempFolder folder;
    const std::string file = MakeBackup(bench, folder, "d9.vbk");
    // Addresses 0x7000 to 0x7018 change, 25 bytes in a row. Flipping the lowest bit makes each of
    // them differ from the backup whatever it held.
    for (std::size_t a = 0x7000; a < 0x7000 + 25; ++a) bench.computer.Memory()[a] ^= 1;
    EXPECT_EQ(bench.env.Run({"verify", kPort, file}), 1);
    EXPECT_EQ(bench.env.out.substr(0, bench.env.out.find('\n')), "25 bytes differ (the first 10):");
    // Eleven line ends are the heading and ten entries. The heading gives the full count, 25,
    // though the list stops early.
    EXPECT_EQ(std::count(bench.env.out.begin(), bench.env.out.end(), '\n'), 11);
    // The tenth difference is at 0x7009 and the eleventh at 0x700A, so these two checks pin the
    // cut to the first ten in address order.
    EXPECT_NE(bench.env.out.find("  0x7009: "), std::string::npos);
    EXPECT_EQ(bench.env.out.find("  0x700A: "), std::string::npos);
}

TEST(Verify, AFileOfTheOtherTypeIsAnErrorBeforeAnyMemoryRead) {
    TempFolder folder;
    // Each bench has a world of its own, so both computers can sit on COM7. The file comes from
    // the Cobra2 and is then verified against the D9.
    ToolBench cobra(sim::Computer::Cobra2);
    const std::string file = MakeBackup(cobra, folder, "c2.vbk");
    ToolBench bench(sim::Computer::D9);
    // A comparison that cannot be made is trouble, as cmp has it.
    EXPECT_EQ(bench.env.Run({"verify", kPort, file}), 2);
    // The attempt line shows that the port was opened and the interface found first; the file's
    // type can be compared only once the device's type is known.
    EXPECT_EQ(bench.env.err, "D-type interface: attempt 1 of 4\nvantrel-tool: " + file +
                                 ": the backup is of a C2/V2-type interface, COM7 has a D-type one\n");
    EXPECT_EQ(bench.env.out, "");
    EXPECT_EQ(bench.requests.size(), 2u);  // identification only
    bench.ExpectPortPutBack();
}

TEST(Verify, AnIdentityFieldThatDiffersIsNamed) {
    ToolBench bench(sim::Computer::D9);
    TempFolder folder;
    const std::string file = MakeBackup(bench, folder, "d9.vbk");
    auto bytes = ReadBytes(file);
    tool::Backup backup = tool::DecodeBackup(bytes);
    // Kept before the change, because the device still answers with this value and the message
    // must name both.
    const std::uint16_t word = backup.header.identity.record.IdentityWord3;
    backup.header.identity.record.IdentityWord3 = static_cast<std::uint16_t>(word + 1);
    // The header's words are copied into the identity block of the memory too. With the header
    // alone changed, the file would disagree with itself and be refused before the port is opened,
    // and the comparison with the device would never be reached.
    test_support::PutIdentityWords(backup.header.identity.record, backup.memory);  // another computer's, whole
    WriteBytes(file, tool::EncodeBackup(backup.header.identity, backup.header.utcSeconds, backup.memory));
    // Another computer's backup gives 2, not 1: status 1 is for memories that were compared and
    // found to differ.
    EXPECT_EQ(bench.env.Run({"verify", kPort, file}), 2);
    EXPECT_EQ(bench.env.err, "D-type interface: attempt 1 of 4\nvantrel-tool: " + file +
                                 ": identity word 3 differs (backup " + tool::HexAndDecimal(word + 1u, 4) + ", COM7 " +
                                 tool::HexAndDecimal(word, 4) + ")\n");
}

// A damaged file, and one whose identity block holds another computer's words
// than its header (CRCs sound): both refused before the port is opened.
TEST(Verify, ADamagedFileIsRefusedBeforeThePortIsOpened) {
    TempFolder folder;
    ToolBench maker(sim::Computer::D9);
    const std::string sound = MakeBackup(maker, folder, "d9.vbk");
    tool::Backup disagreeing = tool::DecodeBackup(ReadBytes(sound));
    // The block starts at 0x190 and word 3 is stored low byte first at 0x194 and 0x195. Flipping
    // bit 4 of the low byte changes the word by the same mask, so 0x1234 would read as 0x1224; the
    // expected message therefore uses `word ^ 0x10u`. The header keeps the old word.
    disagreeing.memory[0x190 + 4] ^= 0x10;  // word 3's low byte
    const std::uint16_t word = disagreeing.header.identity.record.IdentityWord3;
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string message;
    };
    // The first file is ten bytes long, so it ends inside the 64-byte header. The second is
    // encoded anew from the altered memory, so it is well formed and fails only on the
    // contradiction between header and memory.
    const std::vector<Case> cases = {
        {{'V', 'A', 'N', 'T', 'R', 'E', 'L', 0x1A, 1, 0}, "truncated header (10 bytes, the header has 64)"},
        {tool::EncodeBackup(disagreeing.header.identity, 0, disagreeing.memory),
         "the header's identity word 3, " + tool::HexAndDecimal(word, 4) +
             ", is not what the memory's identity block holds at 0x0194-0x0195, " +
             tool::HexAndDecimal(word ^ 0x10u, 4) + ": the file disagrees with itself"},
    };
    for (const Case& c : cases) {
        // A new bench for each case, because the check below wants a world in which no port was
        // ever opened; the maker's world has the backup's opening in it.
        ToolBench bench(sim::Computer::D9);
        const std::string file = folder.File("bad.vbk");
        WriteBytes(file, c.bytes);
        EXPECT_EQ(bench.env.Run({"verify", kPort, file}), 2);
        // The whole of stderr is this one line: with no attempt line before it, no search for an
        // interface had begun.
        EXPECT_EQ(bench.env.err, "vantrel-tool: " + file + ": " + c.message + "\n");
        EXPECT_TRUE(bench.world.Opens().empty());
    }
}

// ---- identify -------------------------------------------------------------------

TEST(Identify, PrintsEveryIdentityFieldAndPutsThePortBack) {
    ToolBench bench(sim::Computer::Vyper2);
    ASSERT_EQ(bench.env.Run({"identify", kPort}), 0) << bench.env.err;
    const auto id = sim::DiveComputer::IdentifyBytes(sim::Computer::Vyper2);
    const auto block = sim::DiveComputer::IdentityBlock(sim::Computer::Vyper2);
    // Joins two bytes stored low byte first: 0x34 at `low` and 0x12 after it give 0x1234.
    const auto word = [&](int low) { return static_cast<unsigned>(block[low] | (block[low + 1] << 8)); };
    std::string expected =
        "port:            COM7\ninterface:       C2/V2-type (Cobra2 or Vyper2)\nmodel code:      4\n";
    for (int i = 0; i < 4; ++i) {
        expected += "identity byte " + std::to_string(i + 1) + ": " + tool::HexAndDecimal(id[i], 2) + "\n";
    }
    // Byte offsets in the identity block of words 1 to 5, which are not stored in the order of
    // their numbers. Words 1 and 4 are both expected from offset 6, so a change to those two bytes
    // changes two printed fields.
    const int words[5] = {6, 0, 4, 6, 2};
    for (int i = 0; i < 5; ++i) {
        expected += "identity word " + std::to_string(i + 1) + ": " + tool::HexAndDecimal(word(words[i]), 4) + "\n";
    }
    EXPECT_EQ(bench.env.out, expected);
    // Not a terminal: a line per attempt, the D-type search's four, then the first C2/V2-type one.
    EXPECT_EQ(bench.env.err,
              "D-type interface: attempt 1 of 4\nD-type interface: attempt 2 of 4\n"
              "D-type interface: attempt 3 of 4\nD-type interface: attempt 4 of 4\n"
              "C2/V2-type interface: attempt 1 of 4\n");
    bench.ExpectPortPutBack();

    FakeEnvironment& env = bench.env;
    // `err` keeps the first run's text, which does no harm as only stdout is compared from here
    // on.
    env.out.clear();
    ASSERT_EQ(env.Run({"identify", kPort, "--json"}), 0);
    std::string json = "{\"port\":\"COM7\",\"interface\":\"C2/V2-type\",\"model_code\":4";
    // JSON carries the same values as plain decimal numbers, not in the hexadecimal and decimal
    // form of the text output, and in the same order: the bytes, then the words.
    for (int i = 0; i < 4; ++i) json += ",\"identity_byte_" + std::to_string(i + 1) + "\":" + std::to_string(id[i]);
    for (int i = 0; i < 5; ++i) {
        json += ",\"identity_word_" + std::to_string(i + 1) + "\":" + std::to_string(word(words[i]));
    }
    EXPECT_EQ(env.out, json + "}\n");
}

TEST(Identify, NoComputerAndNoPortAreOneLineEach) {
    sim::VirtualWorld world;
    world.AddPort(kPort16);  // nothing on the cable
    FakeEnvironment env(world);
    // `--quiet` drops the attempt lines but not the error or the advice after it.
    EXPECT_EQ(env.Run({"identify", kPort, "--quiet"}), 1);
    // What to check comes after the error.
    EXPECT_EQ(env.err,
              "vantrel-tool: COM7: no dive computer answered (D-type and C2/V2-type interfaces tried)\n"
              "vantrel-tool: check the cable at both ends, that the dive computer is in its download "
              "mode, and that this is its port (vantrel-tool ports lists them; --interface d or c2v2 "
              "tries one type only)\n");

    // A second environment on the same world, since stderr accumulates. COM9 was never added to
    // that world, so this failure is of the port itself and not of a silent cable, and it gets a
    // different message with the same status.
    FakeEnvironment missing(world);
    EXPECT_EQ(missing.Run({"identify", "COM9"}), 1);
    EXPECT_EQ(missing.err,
              "vantrel-tool: COM9: no such port (system error 2); vantrel-tool ports lists the serial ports of "
              "this computer\n");
}

// ---- ports ------------------------------------------------------------------------

TEST(Ports, OneLinePerPortAndJson) {
    sim::VirtualWorld world;
    FakeEnvironment env(world);
    // The list comes from `env.ports` and not from the world, so no port needs to exist there.
    // This entry has the USB fields filled in, with quotation marks in the product name to test
    // the escaping.
    platform::SerialPortInfo usb;
    usb.path = "/dev/ttyGS0";
    usb.name = "ttyGS0";
    usb.usbVendor = 0x0403;
    usb.usbProduct = 0x6001;
    usb.manufacturer = "FTDI";
    usb.product = "FT232R \"USB\" UART";
    usb.serialNumber = "A1B2";
    usb.driver = "ftdi_sio";
    // Only the path and the name are set. The text output then falls back to the name, and in JSON
    // the unset USB numbers become null while the unset strings stay as empty strings, so each
    // port has the same keys.
    platform::SerialPortInfo com;
    com.path = "COM5";
    com.name = "\\Device\\Serial0";
    env.ports = {usb, com};
    ASSERT_EQ(env.Run({"ports"}), 0);
    EXPECT_EQ(env.out,
              "/dev/ttyGS0  USB 0403:6001, FTDI, FT232R \"USB\" UART, serial A1B2, driver ftdi_sio\n"
              "COM5  \\Device\\Serial0\n");
    env.out.clear();
    ASSERT_EQ(env.Run({"ports", "--json"}), 0);
    // The USB numbers are decimal here, 0x0403 as 1027 and 0x6001 as 24577, and quotation marks
    // and backslashes are escaped; the text output above prints them as they are.
    EXPECT_EQ(env.out,
              "{\"ports\":[{\"path\":\"/dev/ttyGS0\",\"name\":\"ttyGS0\",\"usb_vendor\":1027,\"usb_product\":24577,"
              "\"manufacturer\":\"FTDI\",\"product\":\"FT232R \\\"USB\\\" UART\",\"serial_number\":\"A1B2\","
              "\"driver\":\"ftdi_sio\",\"friendly_name\":\"\",\"by_id_path\":\"\",\"by_path_path\":\"\"},"
              "{\"path\":\"COM5\",\"name\":\"\\\\Device\\\\Serial0\",\"usb_vendor\":null,\"usb_product\":null,"
              "\"manufacturer\":\"\",\"product\":\"\",\"serial_number\":\"\",\"driver\":\"\",\"friendly_name\":\"\","
              "\"by_id_path\":\"\",\"by_path_path\":\"\"}]}\n");
}

// ---- the command line ---------------------------------------------------------------

TEST(CommandLine, UsageErrorsExitWith2AndSayWhere) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The help named at the end of each message is that of the command once one is known, else the
    // general one. In the last two cases `--frobnicate` is an option of no command and gets the
    // general help, while `--into` is one that `backup` takes: its value `dir` is passed over,
    // `identify` is found as the command, and the option is refused there.
    const std::vector<Case> cases = {
        {{}, "no command given (see: vantrel-tool --help)"},
        {{"reset", "COM7"}, "unknown command reset (see: vantrel-tool --help)"},
        {{"--frobnicate"}, "unknown option --frobnicate (see: vantrel-tool --help)"},
        {{"backup", "COM7", "COM8", "COM9"}, "several ports need --into DIR (see: vantrel-tool backup --help)"},
        {{"backup", "--all", "COM7"}, "--all takes every port: name none with it (see: vantrel-tool backup --help)"},
        {{"backup", "COM7", "--into"}, "--into needs DIR (see: vantrel-tool backup --help)"},
        {{"identify", "COM7", "--interface", "x"},
         "--interface takes d or c2v2, not x (see: vantrel-tool identify --help)"},
        {{"identify", "COM7", "--progress=text"},
         "--progress takes json, not text (see: vantrel-tool identify --help)"},
        {{"identify", "COM7", "--json=yes"}, "--json takes no value (see: vantrel-tool identify --help)"},
        {{"verify", "COM7"}, "missing FILE (see: vantrel-tool verify --help)"},
        {{"verify", "COM7", "COM8", "f"}, "several ports need --from DIR (see: vantrel-tool verify --help)"},
        {{"verify", "--all", "f"}, "--all needs --from DIR (see: vantrel-tool verify --help)"},
        {{"backup"}, "missing PORT (see: vantrel-tool backup --help)"},
        {{"show", "a", "b"}, "unexpected argument b (see: vantrel-tool show --help)"},
        {{"verify", "COM7", "f", "--force"}, "unknown option --force (see: vantrel-tool verify --help)"},
        {{"identify"}, "missing PORT (see: vantrel-tool identify --help)"},
        // Options before the command are checked as if they followed it.
        {{"--quiet", "--frobnicate", "ports"}, "unknown option --frobnicate (see: vantrel-tool --help)"},
        {{"--into", "dir", "identify", "COM9"}, "unknown option --into (see: vantrel-tool identify --help)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A world for each case, so that an empty list of openings speaks for this command line
        // alone: usage errors are found before any port is touched.
        sim::VirtualWorld world;
        FakeEnvironment env(world);
        EXPECT_EQ(env.Run(c.args), 2);
        EXPECT_EQ(env.err, "vantrel-tool: " + c.message + "\n");
        EXPECT_EQ(env.out, "");
        EXPECT_TRUE(world.Opens().empty());
    }
    // With --json the error is also the result, on stdout; with --progress=json
    // stderr has it as a JSON line only.
    sim::VirtualWorld world;
    FakeEnvironment json(world);
    EXPECT_EQ(json.Run({"identify", "--json"}), 2);
    // The message in the JSON leaves out the hint about the help, which the line on stderr keeps.
    EXPECT_EQ(json.out, "{\"error\":{\"kind\":\"usage\",\"port\":null,\"message\":\"missing PORT\"}}\n");
    EXPECT_EQ(json.err, "vantrel-tool: missing PORT (see: vantrel-tool identify --help)\n");
    FakeEnvironment events(world);
    EXPECT_EQ(events.Run({"backup", "--progress=json"}), 2);
    EXPECT_EQ(events.err,
              "{\"event\":\"failed\",\"port\":null,\"job\":\"backup\",\"error\":{\"kind\":\"usage\","
              "\"port\":null,\"message\":\"missing PORT\"}}\n");
    // `--progress=json` changes stderr only; without `--json` there is no result on stdout, even
    // for an error.
    EXPECT_EQ(events.out, "");
}

TEST(CommandLine, OptionsMayComeBeforeTheCommand) {
    sim::VirtualWorld world;
    // COM9 is not in this world, so both runs end in the same error without a device, and their
    // whole outputs can be compared.
    FakeEnvironment after(world), before(world);
    EXPECT_EQ(after.Run({"identify", "COM9", "--json", "--interface", "d"}), 1);
    EXPECT_EQ(before.Run({"--json", "--interface", "d", "identify", "COM9"}), 1);
    EXPECT_EQ(before.out, after.out);
    EXPECT_NE(before.out.find("\"kind\":\"no-such-port\",\"port\":\"COM9\""), std::string::npos) << before.out;

    // Checked by the command as if they followed it, and the job is the command.
    FakeEnvironment events(world);
    // The value of `--progress` stands as an argument of its own here, where the test above joins
    // it with an equals sign. `--quiet` does not suppress the failure event.
    EXPECT_EQ(events.Run({"--progress", "json", "--quiet", "backup"}), 2);
    EXPECT_EQ(events.err,
              "{\"event\":\"failed\",\"port\":null,\"job\":\"backup\",\"error\":{\"kind\":\"usage\","
              "\"port\":null,\"message\":\"missing PORT\"}}\n");
    // A world that no earlier command has used, so the check on its openings concerns this run
    // alone.
    sim::VirtualWorld untouched;
    FakeEnvironment alone(untouched);
    EXPECT_EQ(alone.Run({"--json"}), 2);
    EXPECT_EQ(alone.err, "vantrel-tool: no command given (see: vantrel-tool --help)\n");
    EXPECT_TRUE(untouched.Opens().empty());
}

TEST(CommandLine, HelpAndVersionGoToStdout) {
    sim::VirtualWorld world;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--help"},
                                                                                      {"-h"},
                                                                                      {"help"},
                                                                                      {"--version"},
                                                                                      {"backup", "--help"},
                                                                                      {"help", "verify"},
                                                                                      {"show", "x", "--help"}}) {
        FakeEnvironment env(world);
        EXPECT_EQ(env.Run(args), 0);
        EXPECT_EQ(env.err, "");
        EXPECT_FALSE(env.out.empty());
    }
    FakeEnvironment env(world);
    env.Run({"--version"});
    // `rfind` with position 0 can match only at the start, so this means "begins with". The
    // version after the name is left open, and a new version needs no change here.
    EXPECT_EQ(env.out.rfind("vantrel-tool ", 0), 0u);
    FakeEnvironment help(world);
    help.Run({"backup", "--help"});
    EXPECT_EQ(help.out.rfind("Usage: vantrel-tool backup PORT [FILE] [--force] [OPTIONS]\n", 0), 0u);
    // No line of any help is wider than a terminal of 80 columns.
    for (const char* command : {"ports", "identify", "backup", "verify", "show"}) {
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"--help"}, {std::string(command), "--help"}}) {
            FakeEnvironment text(world);
            text.Run(args);
            std::size_t start = 0;
            // `end` is the position of the line feed, so `end - start` is the line's length
            // without it: in "ab\ncde\n" the lines measure 2 - 0 = 2 and 6 - 3 = 3. Text after the
            // last line feed is not measured. The limit of 79 leaves the last of the 80 columns
            // free.
            for (std::size_t end; (end = text.out.find('\n', start)) != std::string::npos; start = end + 1) {
                EXPECT_LE(end - start, 79u) << text.out.substr(start, end - start);
            }
        }
    }
}

TEST(CommandLine, ColourOnlyWhereAllowed) {
    sim::VirtualWorld world;
    FakeEnvironment plain(world);
    // Any command that fails would do; this one needs neither a port nor a computer to produce an
    // error line.
    plain.Run({"show", "/nonexistent"});
    EXPECT_EQ(plain.err.find('\x1b'), std::string::npos);
    FakeEnvironment coloured(world);
    // `errTerminal` stays false in both runs, so what differs is the answer of Colour alone: the
    // tool goes by that and does not decide for itself from the terminal.
    coloured.colour = true;
    coloured.Run({"show", "/nonexistent"});
    // Bold red covers the program's name and colon only, and the reset comes before the path, so
    // the message itself stays plain. The comparison stops at "cannot open", which leaves the rest
    // of the wording open.
    EXPECT_EQ(coloured.err.rfind("\x1b[1;31mvantrel-tool:\x1b[0m /nonexistent: cannot open", 0), 0u);
}

}  // namespace
