// vantrel-tool live, on a simulator's pty reached by other names: links to it
// given beside it (one port twice: refused before anything is opened), and a
// link whose name holds a byte that is not UTF-8 (that very link is opened,
// and its name is shown escaped).
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Live.h"

namespace e2e {
namespace {

TEST(LiveCompanionPortNames, OnePortByTwoNamesIsAUsageError) {
    Simulator sim({"--computer", "D9"});
    TempDir dir;
    const std::string byId = dir.File("by-id");
    const std::string again = dir.File("again");
    ASSERT_EQ(::symlink(sim.Port().c_str(), byId.c_str()), 0);
    ASSERT_EQ(::symlink(byId.c_str(), again.c_str()), 0);
    struct Case {
        std::vector<std::string> ports;
        std::string error;
    };
    for (const Case& c : {Case{{byId, sim.Port()}, byId + " and " + sim.Port() + " are the same port"},
                          Case{{again, byId}, again + " and " + byId + " are the same port"}}) {
        std::vector<std::string> argv = {kCompanion, "identify"};
        argv.insert(argv.end(), c.ports.begin(), c.ports.end());
        Process run(argv, sim.Env());
        EXPECT_EQ(run.Wait(Ms{30'000}), 2);
        EXPECT_EQ(run.Stderr(), "vantrel-tool: " + c.error + " (see: vantrel-tool identify --help)\n");
    }
    EXPECT_TRUE(HostFrames(ParseWireLog(sim.Log())).empty()) << sim.Log();
    ExpectReleased(sim);
}

TEST(LiveCompanionPortNames, ALinkWhoseNameIsNotUtf8IsThePortOpened) {
    Simulator sim({"--computer", "D9"});
    TempDir dir;
    const std::string link = dir.File("port\xFF");
    ASSERT_EQ(::symlink(sim.Port().c_str(), link.c_str()), 0);
    Process text({kCompanion, "identify", link, "--interface", "d"}, sim.Env());
    EXPECT_EQ(text.Wait(Ms{30'000}), 0) << text.Stderr();
    EXPECT_EQ(text.Stdout().rfind("port:            '" + dir.Path() + "/port'$'\\377'\ninterface:       D-type", 0), 0u)
        << text.Stdout();
    Process json({kCompanion, "identify", link, "--interface", "d", "--json"}, sim.Env());
    EXPECT_EQ(json.Wait(Ms{30'000}), 0) << json.Stderr();
    EXPECT_EQ(nlohmann::json::parse(json.Stdout())["interface"], "D-type") << json.Stdout();
    ExpectReleased(sim);
}

}  // namespace
}  // namespace e2e
