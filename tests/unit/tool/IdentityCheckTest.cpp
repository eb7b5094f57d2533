// What the tool takes for a dive computer's identity, and what it compares:
// a cancel during the identification that succeeds, every field of a backup's
// identity against the computer's.
#include <gtest/gtest.h>

#include "ToolTestSupport.h"
#include "tool/BackupFile.h"

namespace {

using namespace tool_test;

// The identify exchange and the identity block are requests 1 and 2 of the
// identification that succeeds: a cancel that comes with either is honoured,
// though the device, whose attempt succeeded, never looks at the flag.
TEST(CancelDuringIdentification, EndsEveryCommandWithCancelled) {
    TempFolder folder;
    std::string backup;
    {
        ToolBench bench(sim::Computer::D9);
        backup = folder.File("d9.vbk");
        ASSERT_EQ(bench.env.Run({"backup", kPort, backup}), 0) << bench.env.err;
    }
    const std::vector<std::vector<std::string>> commands = {
        {"identify", kPort}, {"identify", kPort, "--json"}, {"backup", kPort, folder.File("new.vbk")},
        {"verify", kPort, backup}};
    for (const auto& args : commands) {
        for (int at : {1, 2}) {
            SCOPED_TRACE(args[0] + (args.size() > 2 ? " " + args[2] : "") + ", request " + std::to_string(at));
            ToolBench bench(sim::Computer::D9);
            bench.cancelAtRequest = at;
            EXPECT_EQ(bench.env.Run(args), 130);
            EXPECT_EQ(bench.env.out, "");
            EXPECT_EQ(bench.env.err, "vantrel-tool: cancelled\n");
            EXPECT_EQ(bench.requests.size(), 2u);  // nothing after the identification
            bench.ExpectPortPutBack();
        }
    }
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"d9.vbk"});
}

// verify refuses a backup of another computer: whichever one identity field
// differs, it is named with both values, and no memory is read.
TEST(VerifyIdentity, EveryFieldIsCompared) {
    TempFolder folder;
    ToolBench maker(sim::Computer::D9);
    const std::string file = folder.File("d9.vbk");
    ASSERT_EQ(maker.env.Run({"backup", kPort, file}), 0) << maker.env.err;
    const tool::Backup original = tool::DecodeBackup(ReadBytes(file));
    const tool::IdentityFields fields = tool::FieldsOf(original.header.identity.record);

    for (int i = 0; i < tool::kIdentityFieldCount; ++i) {
        const tool::IdentityField& f = fields.field[i];
        SCOPED_TRACE(std::string(f.name));
        tool::Identity changed = original.header.identity;
        // The fields in the order FieldsOf gives them.
        std::uint8_t* bytes[] = {&changed.record.IdentityByte1, &changed.record.IdentityByte2,
                                 &changed.record.IdentityByte3, &changed.record.IdentityByte4};
        std::uint16_t* words[] = {&changed.record.IdentityWord1, &changed.record.IdentityWord2,
                                  &changed.record.IdentityWord3, &changed.record.IdentityWord4,
                                  &changed.record.IdentityWord5};
        const std::uint32_t other = f.value ^ 0x01u;
        if (i < 4) {
            *bytes[i] = static_cast<std::uint8_t>(other);
        } else {
            *words[i - 4] = static_cast<std::uint16_t>(other);
        }
        ASSERT_EQ(tool::FieldsOf(changed.record).field[i].value, other);
        const std::string name = folder.File("changed.vbk");
        WriteBytes(name, tool::EncodeBackup(changed, original.header.utcSeconds, original.memory));

        ToolBench bench(sim::Computer::D9);
        EXPECT_EQ(bench.env.Run({"verify", kPort, name}), 1);
        EXPECT_EQ(bench.env.err, "vantrel-tool: " + name + ": " + std::string(f.name) + " differs (backup " +
                                     tool::HexAndDecimal(other, f.hexDigits) + ", COM7 " +
                                     tool::HexAndDecimal(f.value, f.hexDigits) + ")\n");
        EXPECT_EQ(bench.env.out, "");
        EXPECT_EQ(bench.requests.size(), 2u);  // identification only
    }
}

}  // namespace
