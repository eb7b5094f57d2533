#include <gtest/gtest.h>

#include "sim/ScriptedPeer.h"
#include "sim/VirtualWorld.h"

namespace {
using namespace std::chrono_literals;
using platform::DWORD;

TEST(VirtualWorldSmoke, EchoAndAnswer) {
    sim::VirtualWorld world;
    world.AddPort(u"COM7");
    sim::ScriptedPeer peer;
    peer.Echo().Answer(4, {1, 2, 3});
    world.Attach(u"COM7", peer);
    platform::HANDLE h = world.CreateFileW(u"COM7", 0, 0, nullptr, platform::OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, platform::INVALID_HANDLE_VALUE);
    platform::DCB dcb{};
    ASSERT_TRUE(world.GetCommState(h, &dcb));
    dcb.BaudRate = 9600;
    ASSERT_TRUE(world.SetCommState(h, &dcb));
    platform::COMMTIMEOUTS t{0, 0, 1100, 0, 1000};
    ASSERT_TRUE(world.SetCommTimeouts(h, &t));
    const std::uint8_t req[4] = {0x0F, 0, 0, 0x0F};
    DWORD n = 0;
    ASSERT_TRUE(world.WriteFile(h, req, 4, &n, nullptr));
    EXPECT_EQ(n, 4u);
    std::uint8_t buf[16];
    ASSERT_TRUE(world.ReadFile(h, buf, 4, &n, nullptr));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(world.Now(), sim::kByteTime9600 * 4);
    ASSERT_TRUE(world.ReadFile(h, buf, 3, &n, nullptr));
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(world.Now(), sim::kByteTime9600 * 7);
    ASSERT_TRUE(world.CloseHandle(h));
}
}  // namespace
