// The private sound servers come up with the test devices, on both server kinds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "eventually.hpp"

#include "platform/audio_system.hpp"
#include "pulse_harness.hpp"
#include "prerequisite.hpp"

using namespace virel::testing;

class PulseHarnessTest : public ::testing::TestWithParam<SoundServer> {};

TEST_P(PulseHarnessTest, DevicesAndDefaults) {
  if (!PulseHarness::installed(GetParam())) VIREL_MISSING_PREREQUISITE() << sound_server_name(GetParam()) << " is not installed";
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

// Playback through the sound-system layer is heard on the output's monitor.
TEST_P(PulseHarnessTest, PlaybackReachesTheMonitor) {
  if (!PulseHarness::installed(GetParam())) VIREL_MISSING_PREREQUISITE() << sound_server_name(GetParam()) << " is not installed";
  auto server = PulseHarness::start(GetParam());
  ASSERT_TRUE(server) << server.error();
  auto system = virel::platform::make_pulse_audio_system();
  auto config = system->default_output_config("Test Speaker 44");
  ASSERT_TRUE(config) << config.error();
  // Its own file: both server kinds run at once, and so may other runs on the same machine.
  const std::string path = ::testing::TempDir() + "/virel-monitor-" + sound_server_name(GetParam()) + "-" +
                           std::to_string(::getpid()) + ".raw";
  auto recorder = (*server)->spawn({"parec", "-d", "spk44.monitor", "--format=float32le", "--channels=1", "--rate=48000",
                                    "--raw", path});
  ASSERT_TRUE(recorder);
  auto stream = system->build_output_stream(
      "Test Speaker 44", *config,
      [channels = config->channels](void* data, std::size_t frames) {
        std::fill_n(static_cast<float*>(data), frames * channels, 0.25f);
      },
      [](const std::string&) {});
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  auto recorded_peak = [&path] {
    float peak = 0, x = 0;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
      while (std::fread(&x, sizeof x, 1, f) == 1) peak = std::max(peak, std::fabs(x));
      std::fclose(f);
    }
    return peak;
  };
  // An idle monitor can start delivering a few seconds late on a busy machine.
  const bool heard = eventually([&] { return recorded_peak() > 0.2f; }, std::chrono::seconds(20));
  (*server)->finish(*recorder, true);
  EXPECT_TRUE(heard) << "peak " << recorded_peak();
  std::remove(path.c_str());
}
