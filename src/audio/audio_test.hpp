// The settings page's sound checks: the test chime (a six-note melody on an output, thread
// "test-chime") and the live level test (a microphone or an output's monitor, an
// audio-test-level event every 120 ms, 30 s at most, a final event with done true).
//
// AppState keeps the stop flag of the chime that plays now and the stop flag and capture stop of
// the running level test; every new chime or test stops the one before, and a capture start
// stops both.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/app_state.hpp"
#include "audio/capture_handle.hpp"
#include "audio/capture_status.hpp"

namespace virel::audio {

inline constexpr std::string_view kAudioTestLogTarget = "virel_assistant_lib::audio_test";
inline constexpr const char* kMeetingRunning = "Идёт встреча. Остановите её, чтобы проверить звук.";

// ---- chime ------------------------------------------------------------------------------------

inline constexpr float kChimeNotes[6] = {523.25f, 659.25f, 783.99f, 880.0f, 783.99f, 659.25f};

// The tone of the chime's stream callback; one sample per output frame, the same on every channel.
struct ChimeTone {
  std::uint16_t channels = 2;
  std::uint64_t frame = 0;
  float rate = 48000.0f;
  float cycle = 6.0f * 0.22f;
  float amplitude = 0.12f;  // 0.0 for the silent warm-up
  float next_sample();
};
// Fills `frames` frames of f32 or i16 samples.
void fill_chime(ChimeTone& tone, platform::OutputSampleFormat format, void* data, std::size_t frames);

struct ChimeContext {
  std::shared_ptr<core::AppState> state;
  std::shared_ptr<platform::AudioSystem> system;
  std::shared_ptr<runtime::Clock> clock = runtime::real_clock();
};

// Whether a chime that has played for `elapsed` has run its course: it plays on until more than
// 29 whole seconds have passed, i.e. through its 30th second.
bool chime_time_up(std::chrono::nanoseconds elapsed);

// Starts the chime and returns once it plays (the melody goes on in the background).
Status play_test_chime_body(const ChimeContext& ctx, std::optional<std::string> device, bool from_capture,
                            bool audible);

// Takes the chime's stop flag out of AppState (lock held).
std::shared_ptr<std::atomic<bool>> take_chime_flag(core::AppStateFields& fields);

// ---- level test -------------------------------------------------------------------------------

// What stop_audio_test took under the lock; fire() after unlocking sends the capture's stop.
struct AudioTestStops {
  core::StopAction capture_stop;
  void fire() {
    if (auto stop = std::exchange(capture_stop, nullptr)) stop();
  }
};
// With the lock held: raises the test's and the chime's stop flags, takes the capture stop.
AudioTestStops stop_audio_test(core::AppStateFields& fields);

struct LevelTestContext {
  std::shared_ptr<core::AppState> state;
  AudioBackends audio;
  EventEmitter emit;
  std::chrono::milliseconds interval{120};
  std::chrono::seconds limit{30};
};

// The level of the loudest frame since the last event: 0 at or below 1e-6, else
// (20·log10(rms) + 60) / 54 clamped to 0..1.
float audio_test_level(float level_max);

Status start_audio_level_test(const LevelTestContext& ctx, const std::string& kind, std::optional<std::string> device);
void stop_audio_level_test(core::AppState& state);

}  // namespace virel::audio
