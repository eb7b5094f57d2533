// The backup file's layout byte by byte, and `show` on sound and damaged files.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "ToolTestSupport.h"
#include "support/IdentityBlock.h"
#include "tool/BackupFile.h"
#include "tool/Command.h"
#include "tool/Failure.h"
#include "tool/Output.h"

namespace {

using namespace tool_test;
using tool::Backup;
using tool::DecodeBackup;
using tool::EncodeBackup;
using tool::Identity;
using tool::InterfaceKind;

// Model code 2 is the one that belongs to a D-type interface, so this identity passes the header
// checks as it stands. A test that switches the type to C2V2 must set the code to 4 as well and
// use a 32760-byte memory.
Identity SampleIdentity() {
    Identity id;
    id.type = InterfaceKind::D;
    id.modelCode = 2;
    // Words 1 and 4 are equal on purpose: both stand for the same two memory bytes, 0x0196-0x0197,
    // and a file where they differ is refused. Otherwise the bytes differ from one another, so a
    // swapped field or byte order shows up in the layout test.
    id.record = {0x11, 0x22, 0x33, 0x44, 0x5566, 0x7788, 0x99AA, 0x5566, 0xBBCC};
    return id;
}

// A memory of SampleIdentity's computer: its identity block holds the words.
std::vector<std::uint8_t> SampleMemory(std::size_t size) {
    // The fill comes first and the identity words second, because the fill would overwrite them.
    // Without the words the memory would contradict the header, and `show` would refuse even the
    // undamaged file. Multiplying by 7 makes neighbouring bytes differ, so a shift by one byte is
    // noticed: the memory starts 3, 10, 17.
    std::vector<std::uint8_t> memory(size);
    for (std::size_t i = 0; i < size; ++i) memory[i] = static_cast<std::uint8_t>(i * 7 + 3);
    test_support::PutIdentityWords(SampleIdentity().record, memory);
    return memory;
}

// A file whose header and identity block are changed by `change`.
std::vector<std::uint8_t> Changed(const std::function<void(Identity&, std::vector<std::uint8_t>&)>& change) {
    // The change is made before encoding, so both CRCs are computed over the changed data and
    // match. That leaves the comparison of the header's words with the memory's identity block as
    // the check that has to catch it.
    Identity id = SampleIdentity();
    std::vector<std::uint8_t> memory = SampleMemory(32767);
    change(id, memory);
    return EncodeBackup(id, 1'797'000'000, memory);
}

// Reads four bytes, lowest first: FF 7F 00 00 gives 0x7FFF, 32767. The caller must make sure that
// at + 3 is inside the vector. The top byte is widened to unsigned before its shift, since a value
// from 0x80 up would otherwise reach the sign bit of an int.
std::uint32_t Le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Rewrites the header's own CRC after a test changed a header field.
void Reseal(std::vector<std::uint8_t>& file) {
    // The CRC covers bytes 0 to 59 and is stored in 60 to 63, lowest byte first, so it never
    // covers itself. A case that changes a field and skips this step leaves two things wrong, and
    // could not show that the field's own check works.
    const std::uint32_t crc = tool::Crc32({file.data(), 60});
    for (int i = 0; i < 4; ++i) file[60 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

// 0xCBF43926 is the published check value of the CRC-32 used by zlib and PNG for these nine
// digits. The length is given as 9 so that the string's closing zero is left out. Empty input must
// give 0, as the initial and the final inversion cancel out.
TEST(BackupFile, Crc32IsTheCommonOne) {
    const char* text = "123456789";
    EXPECT_EQ(tool::Crc32({reinterpret_cast<const std::uint8_t*>(text), 9}), 0xCBF43926u);
    EXPECT_EQ(tool::Crc32({}), 0u);
}

// Pins the format against fixed bytes rather than against the decoder, since a mistake made alike
// in encoder and decoder would pass a round trip. The time has eight different bytes, so each
// one's position is checked.
TEST(BackupFile, HeaderLayoutByteByByte) {
    const auto memory = SampleMemory(32767);
    const auto file = EncodeBackup(SampleIdentity(), 0x0102030405060708LL, memory);
    ASSERT_EQ(file.size(), 64u + 32767u);
    // Only the first 60 bytes are compared with the table; the last four of the 64 are the
    // header's own CRC, checked separately below.
    const std::vector<std::uint8_t> header(file.begin(), file.begin() + 60);
    const std::vector<std::uint8_t> expected = {
        'V',  'A',  'N',  'T',  'R',  'E',  'L',  0x1A,              // magic
        0x01, 0x00,                                                  // format version 1
        0x40, 0x00,                                                  // header size 64
        0x01, 0x00, 0x00, 0x00,                                      // D-type, reserved
        0x02, 0x00, 0x00, 0x00,                                      // model code 2
        0x11, 0x22, 0x33, 0x44,                                      // identity bytes
        0x66, 0x55, 0x88, 0x77, 0xAA, 0x99, 0x66, 0x55, 0xCC, 0xBB,  // identity words
        0x00, 0x00,                                                  // reserved
        0xFF, 0x7F, 0x00, 0x00,                                      // memory size 32767
        0,    0,    0,    0,                                         // memory CRC (checked below)
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,              // time
        0,    0,    0,    0,    0,    0,    0,    0,                 // reserved
    };
    // The memory CRC at bytes 40 to 43 depends on the sample memory, so it is zeroed in a copy to
    // match the table's zeros. The file itself keeps it, and it must, because the header CRC
    // checked below is taken over those bytes too.
    std::vector<std::uint8_t> masked = header;
    std::memset(masked.data() + 40, 0, 4);
    EXPECT_EQ(masked, expected);
    EXPECT_EQ(Le32(file, 40), tool::Crc32(memory));
    EXPECT_EQ(Le32(file, 60), tool::Crc32({file.data(), 60}));
    EXPECT_TRUE(std::equal(memory.begin(), memory.end(), file.begin() + 64));
}

// Covers the other interface type, with its own model code and memory size, and a time before
// 1970: -5 comes back as -5 only if the seconds stay signed all the way.
TEST(BackupFile, DecodesWhatItEncodes) {
    Identity id = SampleIdentity();
    id.type = InterfaceKind::C2V2;
    id.modelCode = 4;
    const auto memory = SampleMemory(32760);
    const Backup backup = DecodeBackup(EncodeBackup(id, -5, memory));
    EXPECT_EQ(backup.header.identity.type, InterfaceKind::C2V2);
    EXPECT_EQ(backup.header.identity.modelCode, 4);
    EXPECT_EQ(backup.header.identity.record.IdentityWord5, 0xBBCC);
    EXPECT_EQ(backup.header.memorySize, 32760u);
    EXPECT_EQ(backup.header.utcSeconds, -5);
    EXPECT_EQ(backup.memory, memory);
}

// `show` on files damaged in each way the format can tell: exit 1 and one line
// on stderr that names the file and what is wrong; nothing on stdout.
TEST(Show, DamagedFilesAreErrorsThatSayWhatIsWrong) {
    // Each case damages its own copy of this one sound file, so no damage carries over to the next
    // case.
    const auto good = EncodeBackup(SampleIdentity(), 1'797'000'000, SampleMemory(32767));
    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        const char* message;
    };
    // The expected messages also fix the order of the checks. The cases that change a header field
    // reseal the header so that its CRC is right again; the header CRC case leaves it stale on
    // purpose.
    const std::vector<Case> cases = {
        {"empty", [](auto& f) { f.clear(); }, "not a backup file (it does not start with the backup magic)"},
        {"bad magic", [](auto& f) { f[3] = 'X'; }, "not a backup file (it does not start with the backup magic)"},
        {"bad magic, last byte", [](auto& f) { f[7] = 0x1B; },
         "not a backup file (it does not start with the backup magic)"},
        {"truncated header", [](auto& f) { f.resize(30); }, "truncated header (30 bytes, the header has 64)"},
        {"version",
         [](auto& f) {
             // Byte 8 is the low byte of the version; its high byte stays 0, so the field reads 2.
             f[8] = 2;
             Reseal(f);
         },
         "format version 2 is not known (this tool reads version 1)"},
        {"version 0",
         [](auto& f) {
             f[8] = 0;
             Reseal(f);
         },
         "format version 0 is not known (this tool reads version 1)"},
        {"header size",
         [](auto& f) {
             // Bytes 10 and 11 hold the header size: 0x40 becomes 65 while the real header keeps
             // its 64 bytes.
             f[10] = 65;
             Reseal(f);
         },
         "header size 65 is wrong (version 1 has 64)"},
        {"header CRC", [](auto& f) { f[21] ^= 1; }, "header CRC mismatch (stored 0x"},
        {"interface",
         [](auto& f) {
             f[12] = 3;
             Reseal(f);
         },
         "unknown interface type 3"},
        {"model code",
         [](auto& f) {
             // 4 is a valid code, but for the C2/V2-type. The interface stays D, so it is the
             // pairing that is refused, not the number.
             f[16] = 4;
             Reseal(f);
         },
         "model code 4 does not belong to a D-type interface (2)"},
        {"wrong size",
         [](auto& f) {
             // The size field was FF 7F 00 00; changing its low byte gives 0x7FF8, 32760. That is
             // the right size for the other interface type, so the check has to go by the type in
             // the header.
             f[36] = 0xF8;
             Reseal(f);
         },
         "wrong memory size 32760 (a D-type backup has 32767 bytes)"},
        {"truncated memory", [](auto& f) { f.resize(64 + 1000); }, "truncated memory (1000 of 32767 bytes)"},
        // Beyond the largest backup, the file is not even read.
        {"trailing bytes",
         [](auto& f) {
             // The largest backup is 64 + 32767 = 32831 bytes, so two more make 32833 and the size
             // limit refuses the file before its contents are looked at.
             f.push_back(0);
             f.push_back(0);
         },
         "not a backup file (32833 bytes, the largest backup has 32831)"},
        {"trailing bytes, C2/V2-type",
         [](auto& f) {
             // A C2/V2-type backup is shorter: 64 + 32760 + 2 = 32826 bytes, still under the 32831
             // limit. The file is therefore read, and the surplus is found by comparing it with
             // the memory size in its header.
             Identity id = SampleIdentity();
             id.type = InterfaceKind::C2V2;
             id.modelCode = 4;
             f = EncodeBackup(id, 1'797'000'000, SampleMemory(32760));
             f.push_back(0);
             f.push_back(0);
         },
         "2 bytes beyond the memory's 32760"},
        {"memory CRC", [](auto& f) { f[64 + 20000] ^= 0x80; }, "memory CRC mismatch (stored 0x"},
        // Sound CRCs, but the header's identity is not the one the memory holds.
        {"the identity block's word 3",
         [](auto& f) { f = Changed([](Identity&, auto& memory) { memory[0x194] ^= 0x01; }); },
         "the header's identity word 3, 0x99AA (39338), is not what the memory's identity block holds at "
         "0x0194-0x0195, 0x99AB (39339): the file disagrees with itself"},
        {"the header's word 2",
         [](auto& f) { f = Changed([](Identity& id, auto&) { id.record.IdentityWord2 = 0x7789; }); },
         "the header's identity word 2, 0x7789 (30601), is not what the memory's identity block holds at "
         "0x0190-0x0191, 0x7788 (30600): the file disagrees with itself"},
        // Words 1 and 4 are the same bytes: a header where they differ cannot agree.
        {"the header's word 4 alone",
         [](auto& f) { f = Changed([](Identity& id, auto&) { id.record.IdentityWord4 = 0x5567; }); },
         "the header's identity word 4, 0x5567 (21863), is not what the memory's identity block holds at "
         "0x0196-0x0197, 0x5566 (21862): the file disagrees with itself"},
        {"the header's word 5, C2/V2-type",
         [](auto& f) {
             // Only the header's word 5 is cleared. SampleMemory takes its words from a fresh
             // SampleIdentity, so the memory still holds 0xBBCC and the two disagree.
             Identity id = SampleIdentity();
             id.type = InterfaceKind::C2V2;
             id.modelCode = 4;
             id.record.IdentityWord5 = 0;
             f = EncodeBackup(id, 1'797'000'000, SampleMemory(32760));
         },
         "the header's identity word 5, 0x0000 (0), is not what the memory's identity block holds at "
         "0x0192-0x0193, 0xBBCC (48076): the file disagrees with itself"},
    };
    TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = good;
        c.damage(file);
        const std::string path = folder.File("damaged.vbk");
        WriteBytes(path, file);
        // The world gets no port: `show` works from the file alone.
        sim::VirtualWorld world;
        FakeEnvironment env(world);
        EXPECT_EQ(env.Run({"show", path}), 1);
        EXPECT_EQ(env.out, "");
        // rfind with position 0 finds the text only at the very start, so this is a prefix test.
        // The CRC cases need it, as their messages go on with values that the table leaves out.
        EXPECT_EQ(env.err.rfind("vantrel-tool: " + path + ": " + c.message, 0), 0u) << env.err;
        EXPECT_EQ(std::count(env.err.begin(), env.err.end(), '\n'), 1);
    }
}

// Compares the whole output, in text and in JSON, so a renamed label, a changed order or a
// different number format fails here.
TEST(Show, PrintsTheHeaderOfASoundFile) {
    TempFolder folder;
    const std::string path = folder.File("d9.vbk");
    const auto memory = SampleMemory(32767);
    WriteBytes(path, EncodeBackup(SampleIdentity(), 1'797'000'000, memory));
    sim::VirtualWorld world;
    FakeEnvironment env(world);
    ASSERT_EQ(env.Run({"show", path}), 0) << env.err;
    // Ten characters and the closing zero fit in the 16. The CRC is computed from the memory, not
    // read from the file, so the output is checked against an independent value.
    char crc[16];
    std::snprintf(crc, sizeof crc, "0x%08X", tool::Crc32(memory));
    EXPECT_EQ(env.out, "file:            " + path +
                           "\n"
                           "format version:  1\n"
                           "interface:       D-type (D9 or D6)\n"
                           "model code:      2\n"
                           "identity byte 1: 0x11 (17)\n"
                           "identity byte 2: 0x22 (34)\n"
                           "identity byte 3: 0x33 (51)\n"
                           "identity byte 4: 0x44 (68)\n"
                           "identity word 1: 0x5566 (21862)\n"
                           "identity word 2: 0x7788 (30600)\n"
                           "identity word 3: 0x99AA (39338)\n"
                           "identity word 4: 0x5566 (21862)\n"
                           "identity word 5: 0xBBCC (48076)\n"
                           "memory size:     32767 bytes\n"
                           "memory CRC-32:   " +
                           std::string(crc) +
                           " (checked)\n"
                           "backed up:       2026-12-11T14:40:00Z\n");
    EXPECT_EQ(env.err, "");

    // A second environment keeps the JSON apart from the text already collected in the first one's
    // output.
    FakeEnvironment json(world);
    ASSERT_EQ(json.Run({"show", path, "--json"}), 0);
    // The path goes through the JSON writer because a temporary path may contain characters that
    // need escaping, such as backslashes. The numbers are decimal here: 0x5566 appears as 21862.
    EXPECT_EQ(json.out, "{\"file\":" + tool::JsonText(tool::Json(path)) +
                            ",\"format_version\":1,\"interface\":\"D-type\",\"model_code\":2,"
                            "\"identity_byte_1\":17,\"identity_byte_2\":34,\"identity_byte_3\":51,"
                            "\"identity_byte_4\":68,\"identity_word_1\":21862,\"identity_word_2\":30600,"
                            "\"identity_word_3\":39338,\"identity_word_4\":21862,\"identity_word_5\":48076,"
                            "\"memory_size\":32767,\"memory_crc32\":" +
                            std::to_string(tool::Crc32(memory)) +
                            ",\"time\":\"2026-12-11T14:40:00Z\",\"utc_seconds\":1797000000}\n");
}

// What cannot be read is a file error; what is read and is no backup, a bad
// backup. Neither reads more than the largest backup.
TEST(Show, EachRefusalHasItsKind) {
    TempFolder folder;
    const std::string sound = folder.File("sound.vbk");
    WriteBytes(sound, EncodeBackup(SampleIdentity(), 0, SampleMemory(32767)));
    const std::string big = folder.File("big.vbk");
    // A megabyte of zeros has no magic either, yet the expected message is about the size: the
    // size check comes first.
    WriteBytes(big, std::vector<std::uint8_t>(1 << 20));
    const std::string damaged = folder.File("damaged.vbk");
    // Three bytes are too few for the magic, so the message is the magic's and not the one for a
    // truncated header, which needs the magic to be whole.
    WriteBytes(damaged, {'V', 'A', 'N'});
    struct Case {
        std::string path;
        tool::ErrorKind kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {folder.File("none.vbk"), tool::ErrorKind::FileError, "cannot open: "},
        {folder.File(""), tool::ErrorKind::FileError, "is a folder, not a file"},
        {big, tool::ErrorKind::BadBackup, "not a backup file (1048576 bytes, the largest backup has 32831)"},
        {damaged, tool::ErrorKind::BadBackup, "not a backup file (it does not start with the backup magic)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        sim::VirtualWorld world;
        FakeEnvironment env(world);
        // Calls the reader directly, because the kind is carried by the exception. Reaching the
        // line after the call means that nothing was thrown, which is recorded as a failure while
        // the remaining cases still run.
        try {
            tool::ReadBackupFile(env, c.path);
            ADD_FAILURE() << "read";
        } catch (const tool::Failure& e) {
            EXPECT_EQ(e.Kind(), c.kind);
            EXPECT_EQ(e.Message().rfind(c.message, 0), 0u) << e.Message();
        }
    }
    sim::VirtualWorld world;
    FakeEnvironment env(world);
    // A reader that refused everything would pass the cases above, so a sound file must also come
    // back with its memory intact.
    EXPECT_EQ(tool::ReadBackupFile(env, sound).memory, SampleMemory(32767));
}

// A header whose time is no date from 1970 to 9999 (only a damaged or made-up
// file has one) shows its seconds, marked; the JSON time is null then.
TEST(Show, ATimeOutsideTheCalendarShowsAsSeconds) {
    struct Case {
        std::int64_t seconds;
        std::string text;
        std::string json;
    };
    const std::string out = " seconds since 1970-01-01T00:00:00Z (out of range)";
    // The lowest 64-bit value, the last second before 1970 and the last second of 9999. The third
    // is still in range and must print as a date, which fixes the upper limit as inclusive.
    const std::vector<Case> cases = {
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808" + out,
         "\"time\":null,\"utc_seconds\":-9223372036854775808}"},
        {-1, "-1" + out, "\"time\":null,\"utc_seconds\":-1}"},
        {253'402'300'799, "9999-12-31T23:59:59Z", "\"time\":\"9999-12-31T23:59:59Z\",\"utc_seconds\":253402300799}"},
    };
    TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        const std::string path = folder.File("t.vbk");
        WriteBytes(path, EncodeBackup(SampleIdentity(), c.seconds, SampleMemory(32767)));
        sim::VirtualWorld world;
        FakeEnvironment env(world);
        ASSERT_EQ(env.Run({"show", path}), 0) << env.err;
        // The line breaks on both sides make this match the whole line, so extra text after the
        // time would fail.
        EXPECT_NE(env.out.find("\nbacked up:       " + c.text + "\n"), std::string::npos) << env.out;
        FakeEnvironment json(world);
        ASSERT_EQ(json.Run({"show", path, "--json"}), 0) << json.err;
        // The leading comma and the closing brace with its line break show that the time and the
        // seconds are the last two members of the object.
        EXPECT_NE(json.out.find("," + c.json + "\n"), std::string::npos) << json.out;
    }
}

TEST(Show, AMissingFileNamesTheFile) {
    sim::VirtualWorld world;
    FakeEnvironment env(world);
    EXPECT_EQ(env.Run({"show", "/nonexistent/x.vbk"}), 1);
    // The reason is the system's own text.
    EXPECT_EQ(env.err.rfind("vantrel-tool: /nonexistent/x.vbk: cannot open: ", 0), 0u) << env.err;
    // The system's text is not compared, but it must not add a line: the whole error stays on one.
    EXPECT_EQ(std::count(env.err.begin(), env.err.end(), '\n'), 1);
}

}  // namespace
