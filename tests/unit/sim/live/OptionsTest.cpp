// vantrel-sim's command line: what each option sets, the command after "--",
// the port put into it, and the refusals with their reasons.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/live/Command.h"
#include "sim/live/Options.h"

namespace {

using live::Options;
using Args = std::vector<std::string>;

// Parses a command line that must be accepted. help starts out true, so the check below also
// proves that the parser clears it. If the parse fails, the reason is added to the test's output
// and the defaults are returned, which lets the caller's checks run on.
Options Parse(const Args& args) {
    std::string error;
    bool help = true;
    auto options = live::ParseOptions(args, error, help);
    EXPECT_TRUE(options) << error;
    EXPECT_FALSE(help);
    return options.value_or(Options{});
}

TEST(SimOptions, TheDefaultsAreAD9OnItsOwnInterfaceWithoutFaults) {
    const Options o = Parse({});
    EXPECT_EQ(o.computer, sim::Computer::D9);
    // The interface stays empty unless it is named, so a choice made with --interface can be told
    // from none.
    EXPECT_FALSE(o.interface);
    EXPECT_EQ(o.faults.silentIdentifications, 0);
    EXPECT_EQ(o.faults.badChecksumReplies, 0);
    EXPECT_EQ(o.faults.partialReplies, 0);
    EXPECT_EQ(o.faults.unplugAfterRequests, 0);
    EXPECT_FALSE(o.faults.autoDirection);
    EXPECT_EQ(o.faults.lateReply, 0);
    EXPECT_EQ(o.faults.strayByteAfterReply, 0);
    EXPECT_EQ(o.faults.duplicatedReply, 0);
    EXPECT_EQ(o.faults.tricklingReply, 0);
    EXPECT_FALSE(o.breakFlood);
    EXPECT_TRUE(o.logPath.empty());
    EXPECT_TRUE(o.linkPath.empty());
    EXPECT_FALSE(o.expectResets);
    EXPECT_TRUE(o.command.empty());
}

TEST(SimOptions, EveryOptionSetsItsOwnSetting) {
    // Many options share one command line, which also shows that they do not disturb one another.
    // --bad-checksum, --break-flood and --auto-direction take no value and must leave the argument
    // after them alone: were --bad-checksum to swallow one, --partial-reply would be lost and its
    // 3 left over.
    const Options o = Parse({"--computer",
                             "Vyper2",
                             "--interface",
                             "d",
                             "--silent-identifications",
                             "5",
                             "--bad-checksum",
                             "--partial-reply",
                             "3",
                             "--unplug-after",
                             "2",
                             "--break-flood",
                             "--log",
                             "w.log",
                             "--link",
                             "com7",
                             "--expect-resets",
                             "3",
                             "--late-reply",
                             "4:50",
                             "--stray-byte",
                             "5",
                             "--auto-direction",
                             "--duplicate-reply",
                             "6",
                             "--trickle-reply",
                             "7:12",
                             "--save-memory",
                             "after.bin",
                             "--unplug-at-write",
                             "4"});
    EXPECT_EQ(o.computer, sim::Computer::Vyper2);
    EXPECT_EQ(o.interface, sim::InterfaceType::D);
    EXPECT_EQ(o.faults.silentIdentifications, 5);
    // --bad-checksum has no count to give, so it stands for kEvery.
    EXPECT_EQ(o.faults.badChecksumReplies, sim::Faults::kEvery);
    // The 3 given to --partial-reply is the length of the cut reply, not a number of replies; how
    // many are cut is again kEvery.
    EXPECT_EQ(o.faults.partialReplies, sim::Faults::kEvery);
    EXPECT_EQ(o.faults.partialReplyLength, 3u);
    EXPECT_EQ(o.faults.unplugAfterRequests, 2);
    EXPECT_TRUE(o.breakFlood);
    EXPECT_EQ(o.logPath, "w.log");
    EXPECT_EQ(o.linkPath, "com7");
    EXPECT_EQ(o.expectResets, 3);
    EXPECT_TRUE(o.faults.autoDirection);
    // "4:50" is split at the colon: the fault falls on reply 4, and the delay is 50 milliseconds.
    // --trickle-reply takes its "7:12" apart in the same way, with 12 milliseconds as the gap.
    EXPECT_EQ(o.faults.lateReply, 4);
    EXPECT_EQ(o.faults.lateReplyBy, std::chrono::milliseconds(50));
    EXPECT_EQ(o.faults.strayByteAfterReply, 5);
    EXPECT_EQ(o.faults.duplicatedReply, 6);
    EXPECT_EQ(o.faults.tricklingReply, 7);
    EXPECT_EQ(o.faults.trickleGap, std::chrono::milliseconds(12));
    EXPECT_EQ(o.saveMemoryPath, "after.bin");
    EXPECT_EQ(o.faults.unplugAtWrite, 4);
}

TEST(SimOptions, NamesOfComputersAndInterfaces) {
    const std::pair<const char*, sim::Computer> computers[] = {
        {"D9", sim::Computer::D9},         {"D6", sim::Computer::D6},     {"Cobra2", sim::Computer::Cobra2},
        {"Vyper2", sim::Computer::Vyper2}, {"none", sim::Computer::None},
    };
    for (const auto& [name, computer] : computers) EXPECT_EQ(Parse({"--computer", name}).computer, computer) << name;
    // Interface names are accepted in lower and in upper case, and both spellings must give the
    // same type.
    const std::pair<const char*, sim::InterfaceType> interfaces[] = {
        {"d", sim::InterfaceType::D},
        {"D", sim::InterfaceType::D},
        {"c2v2", sim::InterfaceType::C2V2},
        {"C2V2", sim::InterfaceType::C2V2},
    };
    for (const auto& [name, type] : interfaces) EXPECT_EQ(Parse({"--interface", name}).interface, type) << name;
}

TEST(SimOptions, EverythingAfterTheDashesIsTheCommandEvenOptions) {
    // The first "--" ends the options. The second --computer belongs to the command, so the
    // computer stays D6, and the last "--" is handed on as an ordinary argument. "{port}" is still
    // untouched at this stage; SubstitutePort replaces it in a separate step.
    const Options o = Parse({"--computer", "D6", "--", "vantrel", "--computer", "{port}", "--"});
    EXPECT_EQ(o.computer, sim::Computer::D6);
    EXPECT_EQ(o.command, (Args{"vantrel", "--computer", "{port}", "--"}));
}

TEST(SimOptions, HelpAndVersionStopTheParseWhereverTheyStand) {
    // The last case puts an unknown option after --version. It would be refused if the parse went
    // on, so its success shows that the parse stops there, while the D6 before it does no harm.
    for (const Args& args : {Args{"--version"}, Args{"-V"}, Args{"--computer", "D6", "--version", "--frobnicate"}}) {
        std::string error;
        // Starts at the opposite of what is expected, so a parser that left help alone would fail;
        // the loop for --help below starts it at false for the same reason.
        bool help = true;
        const auto options = live::ParseOptions(args, error, help);
        ASSERT_TRUE(options) << args.back() << ": " << error;
        EXPECT_TRUE(options->version) << args.back();
        EXPECT_FALSE(help) << args.back();
    }
    EXPECT_FALSE(Parse({}).version);
    for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"--computer", "D6", "-h", "--frobnicate"}}) {
        std::string error;
        bool help = false;
        EXPECT_TRUE(live::ParseOptions(args, error, help)) << args.back();
        EXPECT_TRUE(help) << args.back();
    }
}

TEST(SimOptions, RefusalsSayWhy) {
    // Each row pairs a command line with its whole message. "-1" is taken as the option's value in
    // spite of its dash, so the complaint is about the count and not about an unknown option. "2x"
    // shows that digits followed by something else are no count, and an empty value leaves the
    // message ending in a space. "0:50" is refused because replies are numbered from 1.
    const struct {
        Args args;
        const char* error;
    } cases[] = {
        {{"--frobnicate"}, "unknown option --frobnicate"},
        {{"-x"}, "unknown option -x"},
        {{"--computer", "D10"}, "unknown computer D10 (D9, D6, Cobra2, Vyper2 or none)"},
        {{"--interface", "x"}, "unknown interface x (d or c2v2)"},
        {{"--log"}, "--log needs a value"},
        {{"--memory"}, "--memory needs a value"},
        {{"--computer"}, "--computer needs a value"},
        {{"--unplug-after", "-1"}, "--unplug-after needs a count, not -1"},
        {{"--silent-identifications", "2x"}, "--silent-identifications needs a count, not 2x"},
        {{"--partial-reply", ""}, "--partial-reply needs a count, not "},
        {{"--expect-resets", "three"}, "--expect-resets needs a count, not three"},
        {{"--late-reply", "4"}, "--late-reply needs N:MS (a reply from 1, milliseconds), not 4"},
        {{"--late-reply", "0:50"}, "--late-reply needs N:MS (a reply from 1, milliseconds), not 0:50"},
        {{"--trickle-reply", "2:x"}, "--trickle-reply needs N:MS (a reply from 1, milliseconds), not 2:x"},
        {{"--stray-byte", "-2"}, "--stray-byte needs a count, not -2"},
        {{"--duplicate-reply", "one"}, "--duplicate-reply needs a count, not one"},
        {{"--"}, "no command after --"},
        {{"--computer", "D6", "--"}, "no command after --"},
    };
    for (const auto& c : cases) {
        // A new string for each case, so that a message left from the one before cannot pass for
        // this one's.
        std::string error;
        bool help = false;
        EXPECT_FALSE(live::ParseOptions(c.args, error, help)) << c.error;
        EXPECT_EQ(error, c.error);
        // A refusal must not look like a request for help, or the caller could not tell the two
        // apart.
        EXPECT_FALSE(help);
    }
}

TEST(SimOptions, EveryOptionIsInTheUsage) {
    // A new option has to be added to this list by hand; nothing here derives the names from the
    // parser.
    for (const char* name :
         {"--computer", "--interface", "--silent-identifications", "--bad-checksum", "--partial-reply",
          "--unplug-after", "--unplug-at-write", "--auto-direction", "--late-reply", "--stray-byte",
          "--duplicate-reply", "--trickle-reply", "--memory", "--save-memory", "--log", "--link", "--expect-resets"}) {
        // Looks for the option in its bracketed form, as in "[--log".
        EXPECT_NE(std::string(live::kUsage).find(std::string("[") + name), std::string::npos) << name;
        // Looks for the option's own entry, set off by two spaces. The space after the name keeps
        // a longer option that begins with the same letters from being counted.
        EXPECT_NE(std::string(live::kUsage).find(std::string("  ") + name + " "), std::string::npos) << name;
    }
}

TEST(SimCommand, ThePortGoesWhereverThePlaceholderStandsElseAtTheEnd) {
    // The port replaces the placeholder inside an argument too, as in "P={port}", and as often as
    // it occurs. It is appended at the end when no argument holds the placeholder. "{port" lacks
    // its closing brace and so does not count: it stays as it is, and the port is appended.
    const struct {
        Args command;
        Args expected;
    } cases[] = {
        {{"vantrel", "{port}"}, {"vantrel", "/dev/pts/7"}},
        {{"vantrel"}, {"vantrel", "/dev/pts/7"}},
        {{"sh", "-c", "x {port} {port}", "{port}"}, {"sh", "-c", "x /dev/pts/7 /dev/pts/7", "/dev/pts/7"}},
        {{"env", "P={port}", "run"}, {"env", "P=/dev/pts/7", "run"}},
        {{"a", "{port"}, {"a", "{port", "/dev/pts/7"}},
    };
    for (const auto& c : cases) EXPECT_EQ(live::SubstitutePort(c.command, "/dev/pts/7"), c.expected);
    // A port whose name holds the placeholder is put in once, not again and again.
    EXPECT_EQ(live::SubstitutePort({"{port}"}, "/x/{port}"), (Args{"/x/{port}"}));
}

}  // namespace
