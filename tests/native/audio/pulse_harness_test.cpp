// The private sound servers come up with the test devices, on both server kinds.
#include <gtest/gtest.h>

#include "pulse_harness.hpp"

using namespace virel::testing;

class PulseHarnessTest : public ::testing::TestWithParam<SoundServer> {};

TEST_P(PulseHarnessTest, DevicesAndDefaults) {
  if (!PulseHarness::installed(GetParam())) GTEST_SKIP() << sound_server_name(GetParam()) << " is not installed";
  auto server = PulseHarness::start(GetParam());
  ASSERT_TRUE(server) << server.error();
  auto info = (*server)->pactl({"info"});
  ASSERT_TRUE(info) << info.error();
  EXPECT_NE(info->find("Default Sink: spk"), std::string::npos);
  EXPECT_NE(info->find("Default Source: mic"), std::string::npos);
  ASSERT_TRUE((*server)->unload("mic"));
  auto sources = (*server)->pactl({"list", "short", "sources"});
  ASSERT_TRUE(sources);
  EXPECT_EQ(sources->find("\tmic\t"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseHarnessTest, ::testing::Values(SoundServer::pulseaudio, SoundServer::pipewire),
                         [](const auto& info) { return std::string(sound_server_name(info.param)); });
