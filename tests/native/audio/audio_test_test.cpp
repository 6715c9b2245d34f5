// The test chime (tone, envelope, failures, hand-over, 30 s end) and the level test (scale,
// event order, final event, refusals) on the scripted sound system.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "eventually.hpp"
#include "audio/audio_test.hpp"
#include "log_capture.hpp"
#include "platform/audio_fake.hpp"
#include "scoped_env.hpp"

using namespace virel;
using namespace virel::audio;
using platform::AudioDirection;
using namespace std::chrono_literals;

namespace {

using virel::testing::eventually;

// Everything a chime or level test needs, with scripted sound systems in place of real devices.
// The level callback holds a pointer to the rig, so a rig must stay where it was built while a
// test is running.
struct Rig {
  std::shared_ptr<core::AppState> state = std::make_shared<core::AppState>();
  std::shared_ptr<runtime::ManualClock> manual = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<platform::FakeAudioSystem> system = std::make_shared<platform::FakeAudioSystem>();
  std::shared_ptr<platform::FakeFallbackAudio> fallback = std::make_shared<platform::FakeFallbackAudio>();
  virel::testing::ScopedEnv env;
  std::mutex mutex;
  std::vector<nlohmann::ordered_json> levels;

  Rig() {
    env.set("VIREL_ASSISTANT_NATIVE_WINDOWS_AUDIO", std::nullopt);
    system->set_outputs({"Speakers", "Headphones"}, "Speakers");
    system->set_endpoints(AudioDirection::capture, {{"Mic", "mic"}}, "mic");
    system->set_endpoints(AudioDirection::render, {{"Speakers", "spk"}}, "spk");
    system->set_format("mic", {48000, 1});
  }
  ChimeContext chime(bool manual_clock = false) {
    // Both arms of the conditional must have one type, so the manual clock is first converted to a
    // pointer to its base class.
    return ChimeContext{state, system, manual_clock ? std::shared_ptr<runtime::Clock>(manual) : runtime::real_clock()};
  }
  LevelTestContext level() {
    return LevelTestContext{state, AudioBackends{system, fallback, runtime::real_clock()},
                            [this](const std::string& event, const nlohmann::ordered_json& payload) {
                              // Events may arrive on another thread than the one that reads them,
                              // so the list is guarded. Other event names are ignored.
                              std::lock_guard lock(mutex);
                              if (event == "audio-test-level") levels.push_back(payload);
                            }};
  }
  std::vector<nlohmann::ordered_json> events() {
    // Callers get a copy made under the lock, so they can walk it while new events are still being
    // added.
    std::lock_guard lock(mutex);
    return levels;
  }
};

}  // namespace

TEST(Chime, ToneNotesEnvelopeAndPeak) {
  ChimeTone tone;
  tone.channels = 1;
  tone.rate = 48000.0f;
  // 48000 × 1.32 = 63360 frames. With one channel the frame count and the sample count are the
  // same.
  std::vector<std::int16_t> samples(static_cast<std::size_t>(48000 * 1.32));
  fill_chime(tone, platform::OutputSampleFormat::i16, samples.data(), samples.size());
  int peak = 0;
  for (auto s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
  EXPECT_NEAR(peak, 3932, 4);  // 0.12 × 32767
  EXPECT_EQ(samples[0], 0);    // each note fades in from zero
  // The middle of the first note is loud, its edges quiet (Hann per note).
  EXPECT_LT(std::abs(samples[10]), 10);
  int mid = 0;
  // Samples 5180 to 5379 lie around 5280, which is 110 ms at 48 kHz. A single sample could fall
  // near a zero crossing of the tone, so the loudest of 200 is compared with a bound just under
  // the 3932 peak.
  for (std::size_t i = 5180; i < 5380; ++i) mid = std::max(mid, std::abs(static_cast<int>(samples[i])));
  EXPECT_GT(mid, 3800);
  // Two channels carry the same sample.
  ChimeTone stereo;
  // The count given to fill_chime is in frames, not samples: 4800 stereo frames need room for 9600
  // interleaved floats.
  std::vector<float> pair(2 * 4800);
  fill_chime(stereo, platform::OutputSampleFormat::f32, pair.data(), 4800);
  for (std::size_t i = 0; i < 4800; ++i) ASSERT_EQ(pair[2 * i], pair[2 * i + 1]);
  // Silent warm-up: zeros.
  ChimeTone silent;
  silent.amplitude = 0.0f;
  std::vector<float> zeros(2 * 4800);
  fill_chime(silent, platform::OutputSampleFormat::f32, zeros.data(), 4800);
  EXPECT_TRUE(std::all_of(zeros.begin(), zeros.end(), [](float x) { return x == 0.0f; }));
}

TEST(Chime, FailureTexts) {
  struct Case {
    const char* name;
    std::function<void(platform::FakeAudioSystem&)> script;
    std::optional<std::string> device;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"listing", [](auto& s) { s.fail_output_listing("gone"); }, "Speakers", "устройства вывода недоступны: gone"},
      {"no default", [](auto& s) { s.set_outputs({}, std::nullopt); }, std::nullopt, "в системе нет устройств вывода звука"},
      {"config", [](auto& s) { s.set_output_config("Speakers", fail("busy")); }, std::nullopt, "конфиг вывода: busy"},
      {"format",
       [](auto& s) { s.set_output_config("Speakers", platform::OutputConfig{2, 48000, platform::OutputSampleFormat::other, "i24"}); },
       std::nullopt, "формат вывода не поддержан: i24"},
      {"build", [](auto& s) { s.fail_build_output("bad"); }, std::nullopt, "поток вывода: bad"},
      {"play", [](auto& s) { s.fail_play("busy"); }, std::nullopt, "старт вывода: busy"},
  };
  for (const auto& c : cases) {
    // A new rig for each row, so that a scripted failure cannot leak into the next one.
    Rig rig;
    c.script(*rig.system);
    auto r = play_test_chime_body(rig.chime(), c.device, false, true);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(Chime, NamedDefaultAndRefusalDuringACapture) {
  Rig rig;
  virel::testing::LogCapture logs;
  ASSERT_TRUE(play_test_chime_body(rig.chime(), std::string("Headphones"), false, true));
  // Output streams are numbered from 1 in the order they were opened. The numbers below therefore
  // also show that a refused chime opened none: the warm-up after the refusal is number 4.
  auto first = rig.system->wait_output(1);
  EXPECT_EQ(first->device, "Headphones");
  EXPECT_TRUE(first->playing());
  // A second chime stops the first.
  ASSERT_TRUE(play_test_chime_body(rig.chime(), std::string("HDMI"), false, true));
  auto second = rig.system->wait_output(2);
  EXPECT_EQ(second->device, "Speakers");
  EXPECT_EQ(logs.with_message("chime: устройство не найдено, беру дефолт").size(), 1u);
  EXPECT_TRUE(eventually([&] { return first->closed(); }, 1000ms));
  // A stream error stops it.
  second->raise_error("device gone");
  EXPECT_TRUE(eventually([&] { return second->closed(); }, 1000ms));
  EXPECT_EQ(logs.with_message("chime stream err").size(), 1u);
  // An empty name is the default, without a warning.
  ASSERT_TRUE(play_test_chime_body(rig.chime(), std::string(""), false, true));
  EXPECT_EQ(rig.system->wait_output(3)->device, "Speakers");
  EXPECT_EQ(logs.with_message("chime: устройство не найдено, беру дефолт").size(), 1u);
  // Marks a capture as running by hand. The audible chime is then refused, while the silent one,
  // started with the two flags the other way round, still plays.
  rig.state->with([](core::AppStateFields& f) { f.running = true; });
  EXPECT_EQ(play_test_chime_body(rig.chime(), std::nullopt, false, true).error(), kMeetingRunning);
  ASSERT_TRUE(play_test_chime_body(rig.chime(), std::nullopt, true, false));  // the capture's warm-up
  auto warm = rig.system->wait_output(4);
  auto samples = warm->pull(480);
  EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float x) { return x == 0.0f; }));
  // Takes the stop flag out of the state and raises it, which is how the owner of a chime ends it
  // early.
  rig.state->with([](core::AppStateFields& f) { take_chime_flag(f)->store(true); });
}

TEST(Chime, PlaysThroughItsThirtiethSecond) {
  struct Case {
    std::chrono::milliseconds elapsed;
    bool up;
  };
  const Case cases[] = {{0ms, false}, {29000ms, false}, {29050ms, false}, {29999ms, false}, {30000ms, true},
                        {31000ms, true}};
  for (const auto& c : cases) EXPECT_EQ(chime_time_up(c.elapsed), c.up) << c.elapsed.count() << " ms";
}

TEST(Chime, EndsAboutThirtySecondsAfterItStarted) {
  Rig rig;
  ASSERT_TRUE(play_test_chime_body(rig.chime(true), std::nullopt, false, true));
  auto out = rig.system->wait_output(1);
  // Time is read from the clock, not counted in naps, so one long jump stands for many 50 ms waits.
  ASSERT_TRUE(rig.manual->wait_for_waiters(1, 3000ms));
  // The chime is known to be waiting on the clock before the jump. These 29950 ms and the 50 ms
  // below add up to exactly 30000 ms, the first moment that counts as up.
  rig.manual->advance(29950ms);
  ASSERT_TRUE(rig.manual->wait_for_waiters(1, 3000ms));
  rig.manual->advance(50ms);
  EXPECT_TRUE(eventually([&] { return out->closed(); }, 2000ms));
}

TEST(LevelTest, Scale) {
  EXPECT_EQ(audio_test_level(0.0f), 0.0f);
  EXPECT_EQ(audio_test_level(0.000001f), 0.0f);
  // The scale is linear in decibels from −60 dBFS (0.001) to −6 dBFS (0.501187) and clamped
  // outside that range. For 0.0316228 this gives (−30 + 60) / 54 = 0.5556.
  EXPECT_NEAR(audio_test_level(0.001f), 0.0f, 1e-5);
  EXPECT_NEAR(audio_test_level(0.501187f), 1.0f, 1e-4);
  EXPECT_NEAR(audio_test_level(0.0316228f), 0.5556f, 1e-3);  // −30 dBFS
  EXPECT_EQ(audio_test_level(2.0f), 1.0f);
  EXPECT_EQ(audio_test_level(std::nanf("")), 0.0f);
}

TEST(LevelTest, EventsThenAFinalDoneWhenStopped) {
  Rig rig;
  ASSERT_TRUE(start_audio_level_test(rig.level(), "mic", std::nullopt));
  ASSERT_TRUE(eventually([&] { return !rig.events().empty(); }));
  auto first = rig.events().front();
  // The first event goes out before any packet was pushed. The whole text is compared, so the
  // order of the keys is checked too.
  EXPECT_EQ(first.dump(), R"({"kind":"mic","level":0.0,"frames_seen":false,"done":false})");
  auto mic = rig.system->wait_capture(1);
  platform::CapturePacket p;
  // At 48 kHz mono, 480 samples are 10 ms. This value reads as 0.5556 on the level scale, just
  // above the 0.5 that the wait below looks for.
  p.samples.assign(480, 0.0316228f);
  p.device_instant = std::chrono::steady_clock::now();
  mic->push(std::move(p));
  ASSERT_TRUE(eventually([&] {
    // All events are searched, not just the last one, because newer ones may have followed the
    // match.
    for (const auto& e : rig.events())
      if (e["frames_seen"] == true && e["level"].get<float>() > 0.5f) return true;
    return false;
  }));
  stop_audio_level_test(*rig.state);
  ASSERT_TRUE(eventually([&] { return rig.events().back()["done"] == true; }, 1000ms));
  auto last = rig.events().back();
  // The final event reports zero rather than the last measured level, but it keeps frames_seen, so
  // a listener can still tell whether the device ever delivered.
  EXPECT_EQ(last["level"], 0.0);
  EXPECT_EQ(last["frames_seen"], true);
  EXPECT_TRUE(eventually([&] { return mic->closed(); }));
  std::size_t done = 0;
  for (const auto& e : rig.events()) done += e["done"] == true;
  EXPECT_EQ(done, 1u);
}

TEST(LevelTest, RefusalsUnknownKindAndDeviceLoss) {
  Rig rig;
  rig.state->with([](core::AppStateFields& f) { f.running = true; });
  EXPECT_EQ(start_audio_level_test(rig.level(), "mic", std::nullopt).error(), kMeetingRunning);
  rig.state->with([](core::AppStateFields& f) { f.running = false; });
  // A running test and its chime are stopped by any new start, even a refused kind.
  ASSERT_TRUE(start_audio_level_test(rig.level(), "system", std::nullopt));
  ASSERT_TRUE(play_test_chime_body(rig.chime(), std::nullopt, false, true));
  auto chime = rig.system->wait_output(1);
  EXPECT_EQ(start_audio_level_test(rig.level(), "speakers", std::nullopt).error(), "неизвестный вид проверки: speakers");
  EXPECT_TRUE(eventually([&] { return chime->closed(); }));
  ASSERT_TRUE(eventually([&] {
    // One copy serves all the checks, so they look at the same last event.
    auto events = rig.events();
    return !events.empty() && events.back()["done"] == true && events.back()["kind"] == "system";
  }));
  rig.state->with([](core::AppStateFields& f) { EXPECT_FALSE(f.audio_test_flag); });
  // A device that stops delivering ends the test.
  ASSERT_TRUE(start_audio_level_test(rig.level(), "mic", std::string("")));
  // This is capture number 2, since the system test above opened the first and the refused starts
  // opened none.
  auto mic = rig.system->wait_capture(2);
  mic->fail("Entity killed");
  ASSERT_TRUE(eventually([&] {
    auto events = rig.events();
    // The kind has to be checked as well: until the new test sends its first event, the last one
    // is still the final event of the system test.
    return events.back()["done"] == true && events.back()["kind"] == "mic";
  }));
  // Each layer puts its own prefix before the cause, so the expected text runs from the level test
  // through the loopback setup down to the scripted word.
  rig.system->fail_connect("refused");
  EXPECT_EQ(start_audio_level_test(rig.level(), "system", std::nullopt).error(),
            "захват системного звука не запустился: loopback setup failed: DeviceEnumerator::new: refused");
}
