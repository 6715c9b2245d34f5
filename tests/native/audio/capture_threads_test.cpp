// Capture threads on the scripted sound system: device choice and its warnings, set-up failure
// texts, start time-outs, silence synthesis, overlap trimming, overflow, device failure, and the
// fallback back end's conversions and clock.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "audio/capture_handle.hpp"
#include "audio/capture_threads.hpp"
#include "audio/devices.hpp"
#include "log_capture.hpp"
#include "platform/audio_fake.hpp"
#include "scoped_env.hpp"

using namespace virel;
using namespace virel::audio;
using platform::AudioDirection;
using platform::CaptureStep;
using namespace std::chrono_literals;

namespace {

// Holds the scripted back ends that each case builds afresh, so that no script or endpoint list
// leaks from one case to the next. A test scripts the fakes, starts a capture through `audio`,
// then drives the opened stream through the control that `wait_capture` or `wait_input` returns,
// and reads frames and failure signals from the handle. Captures run on their own threads, so
// results are awaited with a deadline and not read at once. The manual clock always exists but
// drives the capture code only when the constructor gets true; otherwise time is real.
struct Rig {
  std::shared_ptr<runtime::ManualClock> manual = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<platform::FakeAudioSystem> system;
  std::shared_ptr<platform::FakeFallbackAudio> fallback = std::make_shared<platform::FakeFallbackAudio>();
  AudioBackends audio;
  virel::testing::ScopedEnv env;

  explicit Rig(bool manual_clock = false) {
    std::shared_ptr<runtime::Clock> clock = manual_clock ? std::shared_ptr<runtime::Clock>(manual) : runtime::real_clock();
    // The fake sound system and the back ends share one clock. With the manual clock, advancing it
    // therefore moves both device time and the capture code's own waits.
    system = std::make_shared<platform::FakeAudioSystem>(clock);
    audio = AudioBackends{system, fallback, clock};
    // Cleared first, so that a value set on the machine running the tests cannot choose the back
    // end. Tests of the switch set it again after building the rig.
    env.set("VIREL_ASSISTANT_NATIVE_WINDOWS_AUDIO", std::nullopt);
    system->set_endpoints(AudioDirection::capture, {{"Built-in Mic", "mic0"}, {"USB Mic", "mic1"}}, "mic0");
    system->set_endpoints(AudioDirection::render, {{"Speakers", "spk"}, {"Headphones", "hp"}}, "spk");
    system->set_format("mic0", {48000, 1});
    // The second device of each direction differs from the first in rate, so a test can tell from
    // the rate which one was opened: 44100 can only come from mic1 or hp.
    system->set_format("mic1", {44100, 2});
    system->set_format("spk", {48000, 2});
    system->set_format("hp", {44100, 2});
  }
};

// Builds a packet of constant samples, interleaved, so the buffer holds frames * channels values.
// The position counts frames, not samples: at 48 kHz, packets of 480 frames sit at 0, 480, 960 and
// are 10 ms apart. With no instant, the receiver has to work the time out from the position.
platform::CapturePacket packet(std::size_t frames, std::uint16_t channels, std::uint64_t position,
                               std::optional<Instant> instant = std::nullopt, float value = 0.25f) {
  platform::CapturePacket p;
  p.samples.assign(frames * channels, value);
  p.device_position = position;
  p.device_instant = instant;
  return p;
}

// Returns nullopt both on a time-out and on a closed channel, so callers cannot tell the two
// apart. The wait runs on the real clock even when the rig uses the manual one; otherwise it would
// not end until a test advanced time.
std::optional<AudioFrame> next_frame(FrameReceiver& frames, std::chrono::milliseconds wait = 3000ms) {
  auto got = frames.recv_until(*runtime::real_clock(), runtime::real_clock()->now_steady() + wait);
  if (got.status != runtime::RecvStatus::item) return std::nullopt;
  return std::move(got.value);
}

// Polls every 2 ms until the predicate holds. The predicate can run many times, and some callers
// pass one with side effects, such as `try_take` or draining a channel; that works because polling
// stops at the first true.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds wait = 3000ms) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the deadline catches a change that happened during the final sleep.
  return pred();
}

// Stops a capture and waits until its thread has let go of the frame channel: past that point it
// logs nothing more, so a per-case log capture can end safely.
template <class Handle>
void stop_and_wait_for_thread(Handle& handle) {
  handle.stop();
  EXPECT_TRUE(eventually([&] {
    bool closed = false;
    // Throws away frames still queued. The flag starts false on each poll, so the result reflects
    // the receive that ended this drain.
    while (handle.frames.try_recv(&closed)) {
    }
    return closed;
  }));
}

}  // namespace

TEST(MicCapture, DeviceChoiceAndFallbacks) {
  struct Case {
    const char* name;
    std::optional<std::string> preferred;
    bool drop_default;
    std::string opened;
    bool warns;
  };
  // The names and the order matter here: "usb mic" differs from "USB Mic" only in case and must
  // not match, and "Built-in Mic" comes first in the list, so it is the answer both as the default
  // and as the first device.
  const std::vector<Case> cases = {
      {"exact name", "USB Mic", false, "USB Mic", false},
      {"no name: default", std::nullopt, false, "Built-in Mic", false},
      {"unknown name: default after a warning", "usb mic", false, "Built-in Mic", true},
      {"unknown name, no default: first", "Nope", true, "Built-in Mic", true},
  };
  for (const auto& c : cases) {
    Rig rig;
    if (c.drop_default)
      rig.system->set_endpoints(AudioDirection::capture, {{"Built-in Mic", "mic0"}, {"USB Mic", "mic1"}}, std::nullopt);
    virel::testing::LogCapture logs;
    auto mic = start_mic_capture(rig.audio, c.preferred, std::nullopt);
    ASSERT_TRUE(mic) << c.name << ": " << mic.error();
    EXPECT_EQ(mic->device_name, c.opened) << c.name;
    // The value must be present and false. An empty one is what the fallback back end leaves, so
    // this also shows that the native path was taken.
    EXPECT_EQ(mic->native_agc, std::optional<bool>(false)) << c.name;
    auto warns = logs.with_message("WASAPI device not found, falling back to default");
    ASSERT_EQ(warns.size(), c.warns ? 1u : 0u) << c.name;
    if (c.warns) {
      // Dereferencing `preferred` is valid here because the cases that warn are those that ask for
      // a name.
      EXPECT_EQ(warns[0].field("name"), *c.preferred);
      EXPECT_EQ(warns[0].field("direction"), "capture");
    }
    stop_and_wait_for_thread(*mic);
  }
}

// A native failure does not reach the caller, since the start still succeeds through the fallback.
// The failed step can therefore be seen only in the `error` field of the warning, and that is
// where each case looks for it.
TEST(MicCapture, NativeSetupFailuresFallBackAndNameTheirStep) {
  struct Case {
    const char* name;
    std::function<void(platform::FakeAudioSystem&)> script;
    std::string native_error;
  };
  const std::vector<Case> cases = {
      {"connect", [](auto& s) { s.fail_connect("Connection refused"); }, "DeviceEnumerator::new: Connection refused"},
      {"no device", [](auto& s) { s.set_endpoints(AudioDirection::capture, {}, std::nullopt); },
       "no active WASAPI audio device: no device"},
      {"stream", [](auto& s) { s.fail_open(platform::CaptureOpenError{CaptureStep::create_stream, "x"}); },
       "get_iaudioclient: x"},
      {"format", [](auto& s) { s.fail_open(platform::CaptureOpenError{CaptureStep::read_format, "x"}); },
       "get_mixformat: x"},
      {"initialize", [](auto& s) { s.fail_open(platform::CaptureOpenError{CaptureStep::initialize, "x"}); },
       "initialize native mic client: x"},
      {"service", [](auto& s) { s.fail_open(platform::CaptureOpenError{CaptureStep::service, "x"}); },
       "get_audiocaptureclient: x"},
      {"start", [](auto& s) { s.fail_open(platform::CaptureOpenError{CaptureStep::start, "x"}); },
       "native mic start failed: x"},
  };
  for (const auto& c : cases) {
    Rig rig;
    c.script(*rig.system);
    // The default is the second entry on purpose: opening "default" shows that the default was
    // chosen and not merely the first device, "pulse".
    rig.fallback->set_devices({{0, "pulse"}, {1, "default"}}, 1);
    virel::testing::LogCapture logs;
    auto mic = start_mic_capture(rig.audio, std::nullopt, std::nullopt);
    ASSERT_TRUE(mic) << c.name << ": " << mic.error();
    EXPECT_EQ(mic->device_name, "default") << c.name;
    // Checks that the optional is empty, not that it holds false: the fallback makes no statement
    // about gain control.
    EXPECT_FALSE(mic->native_agc) << c.name;
    auto warns = logs.with_message("native Windows mic processing unavailable; using the fallback back end");
    ASSERT_EQ(warns.size(), 1u) << c.name;
    // A substring search, because this test fixes the step's text and not whatever may surround it
    // in the field.
    EXPECT_NE(warns[0].field("error").find(c.native_error), std::string::npos) << warns[0].field("error");
    stop_and_wait_for_thread(*mic);
  }
}

TEST(MicCapture, SwitchOffSelectsTheFallback) {
  // The spellings show that the value is trimmed and compared without regard to case: " OFF "
  // counts as off.
  for (const char* value : {" OFF ", "False", "0", "no"}) {
    Rig rig;
    rig.env.set("VIREL_ASSISTANT_NATIVE_WINDOWS_AUDIO", std::string(value));
    rig.fallback->set_devices({{0, "default"}}, 0);
    virel::testing::LogCapture logs;
    auto mic = start_mic_capture(rig.audio, std::nullopt, std::nullopt);
    ASSERT_TRUE(mic) << value;
    EXPECT_EQ(logs.with_message("native Windows mic processing disabled by environment").size(), 1u) << value;
    // No native stream was ever opened, as opposed to one being opened and then dropped in favour
    // of the fallback.
    EXPECT_TRUE(rig.system->captures().empty()) << value;
    stop_and_wait_for_thread(*mic);
  }
  // Values outside the recognised off words leave the native path on, even "disabled", which reads
  // like an off word.
  for (const char* value : {"1", "yes", "disabled"}) {
    Rig rig;
    rig.env.set("VIREL_ASSISTANT_NATIVE_WINDOWS_AUDIO", std::string(value));
    auto mic = start_mic_capture(rig.audio, std::nullopt, std::nullopt);
    ASSERT_TRUE(mic) << value;
    EXPECT_EQ(rig.system->captures().size(), 1u) << value;
    stop_and_wait_for_thread(*mic);
  }
}

TEST(MicCapture, NativeFramesFollowTheDeviceAndEndOnStop) {
  Rig rig;
  auto mic = start_mic_capture(rig.audio, std::nullopt, std::nullopt);
  ASSERT_TRUE(mic);
  auto control = rig.system->wait_capture(1);
  const Instant t0 = std::chrono::steady_clock::now();
  control->push(packet(480, 1, 0, t0));
  control->push(packet(480, 1, 480));  // no instant: follows the position
  auto a = next_frame(mic->frames);
  auto b = next_frame(mic->frames);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->samples.size(), 480u);
  // 480 frames at 48000 Hz last 10 ms, so the second frame is placed at t0 + 10 ms from its
  // position alone, however late it was really pushed.
  EXPECT_EQ(b->captured_at - a->captured_at, 10ms);
  mic->stop();
  // Waits for the device to be closed, since `stop` only asks the thread to end and the thread
  // closes the stream in its own time.
  EXPECT_TRUE(eventually([&] { return control->closed(); }));
}

TEST(MicCapture, DeviceFailureAndOverflowEndTheThread) {
  {
    Rig rig;
    auto mic = start_mic_capture(rig.audio, std::nullopt, std::nullopt);
    ASSERT_TRUE(mic);
    auto control = rig.system->wait_capture(1);
    control->fail("Entity killed");
    EXPECT_TRUE(mic->device_failed->wait_until(*runtime::real_clock(), runtime::real_clock()->now_steady() + 3s));
    EXPECT_TRUE(eventually([&] { return control->closed(); }));
  }
  {
    Rig rig;
    auto mic = start_mic_capture(rig.audio, std::nullopt, std::nullopt);
    ASSERT_TRUE(mic);
    auto control = rig.system->wait_capture(1);
    const Instant t0 = std::chrono::steady_clock::now();
    // Nobody reads, so the channel fills and the one packet beyond its capacity cannot be queued.
    // Only the first packet carries an instant; the others follow by position without gaps.
    for (std::uint64_t i = 0; i < kFrameChannelCapacity + 1; ++i) control->push(packet(480, 1, i * 480, i ? std::nullopt : std::optional(t0)));
    EXPECT_TRUE(mic->overflow->wait_until(*runtime::real_clock(), runtime::real_clock()->now_steady() + 3s));
    EXPECT_TRUE(eventually([&] { return control->closed(); }));
    // The frames queued before the overflow stay in the channel after the thread has ended; the
    // one that did not fit is not among them.
    EXPECT_EQ(mic->frames.size(), kFrameChannelCapacity);
  }
  {
    // Nobody reads any more: the device is closed too.
    Rig rig;
    auto mic = start_mic_capture(rig.audio, std::nullopt, std::nullopt);
    ASSERT_TRUE(mic);
    auto control = rig.system->wait_capture(1);
    mic->frames.close();
    // The packet gives the thread something to send, and so an occasion to find that the receiving
    // side is closed.
    control->push(packet(480, 1, 0, std::chrono::steady_clock::now()));
    EXPECT_TRUE(eventually([&] { return control->closed(); }));
  }
  {
    // Every stop sender gone.
    Rig rig;
    auto mic = start_mic_capture(rig.audio, std::nullopt, std::nullopt);
    ASSERT_TRUE(mic);
    auto control = rig.system->wait_capture(1);
    // Overwrites the handle's sender without calling `stop`, so the thread has to end on the loss
    // of its sender and not on a stop request.
    mic->stop_tx = StopSender();
    EXPECT_TRUE(eventually([&] { return control->closed(); }));
  }
}

// Unlike the microphone, loopback has no second back end to turn to, so each failure comes back to
// the caller as an error. The texts are compared in full: a common prefix, the step, then the
// cause given by the system.
TEST(Loopback, SetupFailureTexts) {
  struct Case {
    const char* name;
    std::function<void(platform::FakeAudioSystem&)> script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"connect", [](auto& s) { s.fail_connect("refused"); }, "loopback setup failed: DeviceEnumerator::new: refused"},
      {"no default", [](auto& s) { s.set_endpoints(AudioDirection::render, {}, std::nullopt); },
       "loopback setup failed: default render device: no default output"},
      {"stream", [](auto& s) { s.fail_open(platform::CaptureOpenError{CaptureStep::create_stream, "e"}); },
       "loopback setup failed: get_iaudioclient: e"},
      {"format", [](auto& s) { s.fail_open(platform::CaptureOpenError{CaptureStep::read_format, "e"}); },
       "loopback setup failed: get_mixformat: e"},
      {"initialize", [](auto& s) { s.fail_open(platform::CaptureOpenError{CaptureStep::initialize, "e"}); },
       "loopback setup failed: initialize loopback client: e"},
      {"service", [](auto& s) { s.fail_open(platform::CaptureOpenError{CaptureStep::service, "e"}); },
       "loopback setup failed: get_audiocaptureclient: e"},
      {"start", [](auto& s) { s.fail_open(platform::CaptureOpenError{CaptureStep::start, "e"}); },
       "loopback setup failed: loopback start failed: e"},
  };
  for (const auto& c : cases) {
    Rig rig;
    c.script(*rig.system);
    auto lb = start_loopback_capture(rig.audio, std::nullopt);
    ASSERT_FALSE(lb) << c.name;
    EXPECT_EQ(lb.error(), c.error) << c.name;
  }
}

TEST(Loopback, UnknownNameFallsBackToTheDefaultWithAWarning) {
  Rig rig;
  virel::testing::LogCapture logs;
  auto lb = start_loopback_capture(rig.audio, std::string("HDMI"));
  ASSERT_TRUE(lb);
  EXPECT_EQ(lb->device_name, "Speakers");
  auto warns = logs.with_message("loopback device not found, falling back to default");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].field("name"), "HDMI");
  stop_and_wait_for_thread(*lb);
  auto named = start_loopback_capture(rig.audio, std::string("Headphones"));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->device_name, "Headphones");
  // The rate comes from the format of the opened device: 44100 for Headphones, against 48000 for
  // the default Speakers.
  EXPECT_EQ(named->rate, 44100u);
  stop_and_wait_for_thread(*named);
}

TEST(Loopback, StartTimesOutAfterTenSecondsAndTheLateThreadStops) {
  Rig rig(true);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // Holds the capture thread just before it opens the stream, so the start can end only by its
  // time-out. The hook refers to locals of this test, which must outlive the thread's use of them.
  rig.system->before_open([&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
  });
  std::optional<Result<LoopbackCapture>> result;
  // The start blocks until the manual clock moves, so it needs a thread of its own while this one
  // advances the time.
  std::thread starter([&] { result = start_loopback_capture(rig.audio, std::nullopt); });
  // The clock may be moved only once the start is waiting on it. If it were advanced earlier, the
  // deadline would be reckoned from the later time and the steps below would no longer reach it.
  ASSERT_TRUE(rig.manual->wait_for_waiters(1, 3000ms));
  rig.manual->advance(9999ms);
  // A short real pause gives a start that gives up too early the chance to return and be noticed.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(result.has_value());
  // 9999 ms + 1 ms lands exactly on the ten-second limit, so the two checks together pin the
  // time-out to the millisecond.
  rig.manual->advance(1ms);
  starter.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error(), "loopback setup failed: loopback startup timed out");
  {
    // Set under the mutex, so the waiting thread cannot check the flag, miss the change and then
    // sleep through the notification.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  auto control = rig.system->wait_capture(1);
  ASSERT_TRUE(control);
  // The open succeeds after the caller has already been given an error, so nobody holds a handle
  // to stop it. The thread has to close the stream itself.
  EXPECT_TRUE(eventually([&] { return control->closed(); }));
}

TEST(Loopback, SilenceFillsGapsFromTheStartInstantAndLatePacketsAreTrimmed) {
  Rig rig(true);
  const Instant start = rig.manual->now_steady();
  std::optional<Result<LoopbackCapture>> lb;
  std::thread starter([&] { lb = start_loopback_capture(rig.audio, std::nullopt); });
  // The start waits on the clock while the thread opens the stream.
  auto control = rig.system->wait_capture(1);
  starter.join();
  ASSERT_TRUE(lb && *lb);
  auto& handle = **lb;
  // Nothing plays for 400 ms of device time: about 300 ms of silence (100 ms threshold) arrive.
  std::vector<AudioFrame> frames;
  for (int i = 0; i < 80; ++i) {
    // Each step waits until the capture thread is back in its clock wait. 80 steps of 5 ms make
    // 400 ms, and going one at a time lets the loop run as it would in real time instead of seeing
    // a single jump.
    ASSERT_TRUE(rig.manual->wait_for_waiters(1, 3000ms));
    rig.manual->advance(5ms);
  }
  while (auto f = next_frame(handle.frames, 200ms)) frames.push_back(std::move(*f));
  ASSERT_FALSE(frames.empty());
  // The first silent frame must start at the instant the capture began, and each later one exactly
  // where the previous ended, so a gap or an overlap fails the comparison in the loop.
  Instant expected = start;
  std::size_t total = 0;
  for (const auto& f : frames) {
    EXPECT_EQ(f.captured_at, expected);
    // 48000 / 20 = 2400 frames, or 50 ms, times two channels: no silent frame may hold more than
    // 4800 samples.
    EXPECT_LE(f.samples.size(), 48000u / 20 * 2);
    EXPECT_TRUE(std::all_of(f.samples.begin(), f.samples.end(), [](float x) { return x == 0.0f; }));
    expected += duration_from_frames(f.samples.size() / 2, 48000);
    total += f.samples.size() / 2;
  }
  // The loop looks at the clock at least every kCaptureIdleWait, so its last look may fall up
  // to that much before the 400 ms mark.
  EXPECT_GE(total, 48000u * (300 - kCaptureIdleWait.count()) / 1000);
  // The last 100 ms are held back because a packet for them might still come, which leaves at most
  // 300 ms, or 14400 frames.
  EXPECT_LE(total, 48000u * 300 / 1000);
  // A late packet covering [100 ms, 350 ms): its first 200 ms overlap silence already sent.
  control->push(packet(12000, 2, 0, start + 100ms, 0.5f));
  auto late = next_frame(handle.frames);
  ASSERT_TRUE(late);
  // The remainder starts where the silence ended, which keeps the timeline continuous. If 300 ms
  // of silence were sent, 9600 of the 12000 frames are cut and 2400 remain.
  EXPECT_EQ(late->captured_at, expected);
  // Only an upper bound, as the exact cut depends on how much silence had been sent.
  EXPECT_LT(late->samples.size(), 12000u * 2);
  handle.stop();
}

TEST(Loopback, DeviceLossAndOverflowEndTheThread) {
  {
    Rig rig;
    auto lb = start_loopback_capture(rig.audio, std::nullopt);
    ASSERT_TRUE(lb);
    auto control = rig.system->wait_capture(1);
    control->fail("Entity killed");
    EXPECT_TRUE(lb->device_failed->wait_until(*runtime::real_clock(), runtime::real_clock()->now_steady() + 3s));
    EXPECT_TRUE(eventually([&] { return control->closed(); }));
  }
  {
    Rig rig;
    auto lb = start_loopback_capture(rig.audio, std::nullopt);
    ASSERT_TRUE(lb);
    auto control = rig.system->wait_capture(1);
    const Instant t0 = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < kFrameChannelCapacity + 1; ++i)
      control->push(packet(480, 2, i * 480, i ? std::nullopt : std::optional(t0)));
    EXPECT_TRUE(lb->overflow->wait_until(*runtime::real_clock(), runtime::real_clock()->now_steady() + 3s));
    EXPECT_TRUE(eventually([&] { return control->closed(); }));
  }
}

TEST(FallbackMic, SampleConversion) {
  // Signed samples are divided by 32767, so full positive scale gives exactly 1.0 and the lowest
  // value falls slightly below -1.0.
  const std::int16_t i16[] = {-32768, 0, 32767};
  auto a = convert_fallback_samples(i16, 3, platform::InputSampleFormat::i16);
  EXPECT_FLOAT_EQ(a[0], -32768.0f / 32767.0f);
  EXPECT_FLOAT_EQ(a[1], 0.0f);
  EXPECT_FLOAT_EQ(a[2], 1.0f);
  // Unsigned samples are centred on 32768 and divided by 32768: 0 becomes -1.0, and 65535 becomes
  // 32767 / 32768, just under 1.0.
  const std::uint16_t u16[] = {0, 32768, 65535};
  auto b = convert_fallback_samples(u16, 3, platform::InputSampleFormat::u16);
  EXPECT_FLOAT_EQ(b[0], -1.0f);
  EXPECT_FLOAT_EQ(b[1], 0.0f);
  EXPECT_FLOAT_EQ(b[2], 32767.0f / 32768.0f);
  const float f32[] = {0.5f, -2.0f};
  auto c = convert_fallback_samples(f32, 2, platform::InputSampleFormat::f32);
  // Float input passes through unchanged; -2.0 shows that nothing is clamped.
  EXPECT_EQ(c, (std::vector<float>{0.5f, -2.0f}));
}

TEST(FallbackMic, StampsFollowTheStreamClockFromTheFirstCallback) {
  // Carries the pairing of stream time and local time from the first call to the later ones, so
  // the order of the calls below matters.
  ClockBaseState base;
  const Instant now = std::chrono::steady_clock::now();
  // First buffer: callback at 10.000 s, captured 20 ms earlier.
  auto first = stamp_capture_time({10s, 9980ms}, base, now);
  EXPECT_EQ(first, now - 20ms);
  // Later buffers follow the stream clock, whatever the local time of their callback.
  EXPECT_EQ(stamp_capture_time({10100ms, 10080ms}, base, now + 500ms), now + 80ms);
  // The capture time of 9.9 s is 80 ms before the first one of 9.98 s, which was placed at now -
  // 20 ms, so the result is now - 100 ms. The callback time of 9 s plays no part.
  EXPECT_EQ(stamp_capture_time({9s, 9900ms}, base, now), now - 100ms);
}

TEST(FallbackMic, DeviceChoiceFailuresAndStreamErrors) {
  // Shared by all the blocks of this test, so a message count covers everything logged up to that
  // point and not just the current block.
  virel::testing::LogCapture logs;
  {
    Rig rig;
    rig.fallback->set_devices({{0, "pulse"}, {1, std::nullopt}, {2, "default"}}, std::nullopt);
    auto mic = start_fallback_mic(rig.audio, std::string("Headset"));
    ASSERT_TRUE(mic);
    EXPECT_EQ(mic->device_name, "pulse");  // no default: the first input device
    EXPECT_EQ(logs.with_message("mic device not found, falling back to default").size(), 1u);
    stop_and_wait_for_thread(*mic);
  }
  {
    Rig rig;
    rig.fallback->set_devices({{1, std::nullopt}}, 1);
    auto mic = start_fallback_mic(rig.audio, std::nullopt);
    ASSERT_TRUE(mic);
    // A device without a name is still usable; it is reported under a fixed placeholder.
    EXPECT_EQ(mic->device_name, "<unnamed input>");
    stop_and_wait_for_thread(*mic);
  }
  struct Case {
    const char* name;
    std::function<void(platform::FakeFallbackAudio&)> script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no devices", [](auto&) {}, "no input devices on system (проверьте настройки ввода звука в системе)"},
      {"config", [](auto& f) { f.set_devices({{0, "default"}}, 0); f.set_config(0, fail("busy")); },
       "default_input_config: busy"},
      {"format", [](auto& f) {
         f.set_devices({{0, "default"}}, 0);
         // The sample format tag is what gets refused; the label "i24" serves to name it in the
         // error.
         f.set_config(0, platform::InputConfig{2, 48000, platform::InputSampleFormat::other, "i24"});
       },
       "unsupported mic sample format: i24"},
      {"build", [](auto& f) { f.set_devices({{0, "default"}}, 0); f.fail_build("bad"); }, "build_input_stream failed: bad"},
      {"play", [](auto& f) { f.set_devices({{0, "default"}}, 0); f.fail_play("busy"); }, "stream.play failed: busy"},
  };
  for (const auto& c : cases) {
    Rig rig;
    c.script(*rig.fallback);
    auto mic = start_fallback_mic(rig.audio, std::nullopt);
    ASSERT_FALSE(mic) << c.name;
    EXPECT_EQ(mic.error(), c.error) << c.name;
  }
  {
    Rig rig;
    rig.fallback->set_devices({{0, "default"}}, 0);
    rig.fallback->set_config(0, platform::InputConfig{1, 16000, platform::InputSampleFormat::i16, "i16"});
    auto mic = start_fallback_mic(rig.audio, std::nullopt);
    ASSERT_TRUE(mic);
    auto input = rig.fallback->wait_input(1);
    const std::int16_t data[] = {32767, 0};
    // Equal callback and capture times mean no delay between the two. The two values are two mono
    // frames, and 32767 must arrive as 1.0.
    input->deliver(data, 2, {1s, 1s});
    auto frame = next_frame(mic->frames);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->samples, (std::vector<float>{1.0f, 0.0f}));
    EXPECT_EQ(frame->discontinuity, 0);
    input->raise_error("device unplugged");
    // Taken at once, with no waiting: the signal has to be set by the time the error callback
    // returns.
    EXPECT_TRUE(mic->device_failed->try_take());
    EXPECT_EQ(logs.with_message("mic stream err").size(), 1u);
    stop_and_wait_for_thread(*mic);
    EXPECT_TRUE(eventually([&] { return input->closed(); }));
  }
}

// With the microphone gone the sound server's default input is an output's monitor: the fallback
// refuses it at every step of its choice and reports the microphone as lost, and a running
// stream that the server moves onto a monitor counts as the microphone lost too.
TEST(FallbackMic, AMonitorIsNeverTheMicrophone) {
  struct Case {
    const char* name;
    std::vector<platform::FallbackInputDevice> devices;
    std::optional<std::size_t> default_index;
    std::vector<std::size_t> monitors;
    std::optional<std::string> preferred;
    std::optional<std::string> opened;  // none: the start fails
  };
  // The cases cover each step of the choice: preferred name, default, then the remaining devices.
  // In the last one "pulse" is refused both as the preferred device and as the default (index 0),
  // and the search goes on to the hardware microphone at index 1.
  const std::vector<Case> cases = {
      {"default is a monitor", {{0, "default"}}, 0, {0}, std::nullopt, std::nullopt},
      {"every route is a monitor", {{0, "pulse"}, {1, "default"}}, 1, {0, 1}, std::nullopt, std::nullopt},
      {"preferred is a monitor", {{0, "pulse"}, {1, "default"}}, 1, {0, 1}, std::string("pulse"), std::nullopt},
      {"no default, first is a monitor", {{0, "pulse"}}, std::nullopt, {0}, std::nullopt, std::nullopt},
      {"a hardware mic remains", {{0, "pulse"}, {1, "USB Mic (hw:1,0)"}, {2, "default"}}, 2, {0, 2}, std::nullopt,
       std::string("USB Mic (hw:1,0)")},
      {"preferred monitor, hardware mic remains", {{0, "pulse"}, {1, "USB Mic (hw:1,0)"}}, 0, {0},
       std::string("pulse"), std::string("USB Mic (hw:1,0)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    virel::testing::LogCapture logs;
    Rig rig;
    rig.fallback->set_devices(c.devices, c.default_index);
    for (auto index : c.monitors) rig.fallback->set_monitor(index, true);
    auto mic = start_fallback_mic(rig.audio, c.preferred);
    // Checks for at least one refusal and not a fixed number, since one device can be met at more
    // than one step.
    EXPECT_FALSE(logs.with_message("mic device records an output's monitor, not a microphone; refused").empty());
    if (!c.opened) {
      ASSERT_FALSE(mic) << mic->device_name;
      EXPECT_EQ(mic.error(), kNoMicrophoneOnlyMonitor);
      EXPECT_TRUE(rig.fallback->inputs().empty());  // nothing was ever recorded
      auto lost = logs.with_message("MicCapture::start: no microphone left, only outputs' monitors (fallback)");
      ASSERT_EQ(lost.size(), 1u);
      EXPECT_EQ(lost[0].level, log::Level::error);
      continue;
    }
    ASSERT_TRUE(mic) << mic.error();
    EXPECT_EQ(mic->device_name, *c.opened);
    stop_and_wait_for_thread(*mic);
  }
  {
    // The whole start path with the native path unable to find a microphone (only monitors).
    virel::testing::LogCapture logs;
    Rig rig;
    // An empty native list sends the start to the fallback, whose own error must be the one the
    // caller sees, because it says that only monitors are left.
    rig.system->set_endpoints(AudioDirection::capture, {}, std::nullopt);
    rig.fallback->set_devices({{0, "default"}}, 0);
    rig.fallback->set_monitor(0, true);
    auto mic = start_mic_capture(rig.audio, std::nullopt, std::nullopt);
    ASSERT_FALSE(mic);
    EXPECT_EQ(mic.error(), kNoMicrophoneOnlyMonitor);
  }
  {
    virel::testing::LogCapture logs;
    Rig rig;
    rig.fallback->set_devices({{0, "default"}}, 0);
    auto mic = start_fallback_mic(rig.audio, std::nullopt);
    ASSERT_TRUE(mic);
    auto input = rig.fallback->wait_input(1);
    ASSERT_TRUE(input);
    // Nothing may be signalled while the stream still records a microphone; otherwise the later
    // check could pass on a stale signal.
    EXPECT_FALSE(mic->device_failed->try_take());
    rig.fallback->set_monitor(0, true);  // the server moved the stream onto a monitor
    // The test delivers no data and raises no stream error, so the loss has to be noticed from the
    // change of the monitor state alone.
    EXPECT_TRUE(eventually([&] { return input->closed(); }, 5000ms));
    // The loss is signalled after the stream is closed: wait for the signal itself.
    EXPECT_TRUE(eventually([&] { return mic->device_failed->try_take(); }));
    EXPECT_TRUE(eventually([&] {
      return logs.with_message("mic stream now records an output's monitor; the microphone is lost").size() == 1u;
    }));
    stop_and_wait_for_thread(*mic);
  }
}

TEST(Devices, ListMarksDefaultsAndNeverFails) {
  Rig rig;
  // Two outputs share the name "Speakers" and only "b" is the default, yet both are expected to be
  // marked: the default is matched by name, not by id.
  rig.system->set_endpoints(AudioDirection::render, {{"Speakers", "a"}, {"Speakers", "b"}, {"HDMI", "c"}}, "b");
  auto json = audio_devices_json(list_audio_devices(*rig.system));
  EXPECT_EQ(json.dump(),
            R"([{"name":"Built-in Mic","kind":"mic","is_default":true},{"name":"USB Mic","kind":"mic","is_default":false},)"
            R"({"name":"Speakers","kind":"loopback","is_default":true},{"name":"Speakers","kind":"loopback","is_default":true},)"
            R"({"name":"HDMI","kind":"loopback","is_default":false}])");
  // A direction that cannot be listed is left out, while the other is still reported. With no
  // default set, the one microphone is marked false.
  rig.system->fail_listing(AudioDirection::render, "gone");
  rig.system->set_endpoints(AudioDirection::capture, {{"Mic", "m"}}, std::nullopt);
  EXPECT_EQ(audio_devices_json(list_audio_devices(*rig.system)).dump(),
            R"([{"name":"Mic","kind":"mic","is_default":false}])");
  // With no connection at all the result is an empty list, not an error.
  rig.system->fail_connect("refused");
  EXPECT_EQ(audio_devices_json(list_audio_devices(*rig.system)).dump(), "[]");
}
