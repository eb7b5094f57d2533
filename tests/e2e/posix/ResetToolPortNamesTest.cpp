// The real vantrel on port names that try to fool it: too long, or not UTF-8.
// Each run checks that the port was left as it was found.
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>

#include "Live.h"

namespace e2e {
namespace {

const std::string kSearchingD = "\nSearching for D9/D6 Interface\n";
const std::string kError = "\nAn Error has Occurred!\n";
const std::string kReset = "\nBeginning Reset Proceedure\nSuccess\n";

void Symlink(const std::string& target, const std::string& link) {
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link << ": " << std::strerror(errno);
}

// A name of 255 characters opens as it is; one more character and the whole
// name is refused, though its first 255 name a D9: nothing is opened.
TEST(LiveResetToolPortNames, ANameOver255CharactersIsRefusedNotCut) {
    Simulator sim({"--computer", "D9"});
    TempDir dir;
    std::string name = dir.Path() + "/";
    name += std::string(255 - name.size(), 'n');
    ASSERT_EQ(name.size(), 255u);
    ASSERT_NO_FATAL_FAILURE(Symlink(sim.Port(), name));
    const termios before = SettingsOf(sim.Port());

    Process tooLong({kResetTool, name + std::string(45, 'x')}, sim.Env());
    EXPECT_EQ(KeyAtPause(tooLong, Ms{30'000}), 1);
    EXPECT_NE(tooLong.Stdout().find(kSearchingD + kError), std::string::npos) << tooLong.Stdout();
    EXPECT_EQ(tooLong.Stderr(), "");
    EXPECT_TRUE(HostFrames(ParseWireLog(sim.Log())).empty()) << sim.Log();
    ExpectSameSettings(before, SettingsOf(sim.Port()));

    Process exact({kResetTool, name}, sim.Env());
    EXPECT_EQ(KeyAtPause(exact, Ms{60'000}), 0) << exact.Stdout() << exact.Stderr();
    EXPECT_NE(exact.Stdout().find(kReset), std::string::npos) << exact.Stdout();
    EXPECT_EQ(ResetFrames(sim), 3);
    EXPECT_EQ(exact.Stderr(), "");
    ExpectSameSettings(before, SettingsOf(sim.Port()));
    ExpectReleased(sim);
}

// "port\xFF" opens exactly that name, not "port" + U+FFFD, which names another D9.
TEST(LiveResetToolPortNames, ANameThatIsNotUtf8OpensExactlyItsBytes) {
    Simulator wanted({"--computer", "D9"});
    Simulator other({"--computer", "D9"});
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(Symlink(wanted.Port(), dir.File("port\xFF")));
    ASSERT_NO_FATAL_FAILURE(Symlink(other.Port(), dir.File("port\xEF\xBF\xBD")));
    const termios before = SettingsOf(wanted.Port());

    Process tool({kResetTool, dir.File("port\xFF")}, wanted.Env());
    EXPECT_EQ(KeyAtPause(tool, Ms{60'000}), 0) << tool.Stdout() << tool.Stderr();
    EXPECT_EQ(ResetFrames(wanted), 3);
    EXPECT_TRUE(HostFrames(ParseWireLog(other.Log())).empty()) << other.Log();
    ExpectSameSettings(before, SettingsOf(wanted.Port()));
    ExpectReleased(wanted);

    // And a missing name of that kind is an error like any other, with nothing
    // on the error stream.
    Process missing({kResetTool, dir.File("gone\xFF")});
    EXPECT_EQ(KeyAtPause(missing, Ms{30'000}), 1);
    EXPECT_NE(missing.Stdout().find(kSearchingD + kError), std::string::npos) << missing.Stdout();
    EXPECT_EQ(missing.Stderr(), "");
}

}  // namespace
}  // namespace e2e
