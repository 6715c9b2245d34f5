// The voice-activity gate: window cadence, threshold, hang-over, reset and statistics with a
// scripted model; and the Silero model itself on speech spoken by espeak-ng, on silence and on
// a plain tone, plus the passthrough when the model is missing or broken.
#include "audio/vad.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>
#include <vector>

#include "audio/audio_frame.hpp"
#include "audio/resample.hpp"
#include "log_capture.hpp"
#include "prerequisite.hpp"

// ONNX Runtime keeps one small allocation of its own without a pointer to it once a session has
// been made; that is the runtime's, not ours, so the leak checker leaves the library alone.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace virel::audio {
namespace {

// Returns the scripted probabilities in turn (0 once they run out); a NaN entry fails the window.
struct ScriptedModel final : VadModel {
  std::deque<float> script;
  int* resets = nullptr;
  std::size_t windows = 0;
  Result<float> predict(std::span<const float> window) override {
    EXPECT_EQ(window.size(), kVadWindow);
    ++windows;
    if (script.empty()) return 0.0f;
    const float p = script.front();
    script.pop_front();
    if (std::isnan(p)) return fail("scripted failure");
    return p;
  }
  void reset() override {
    if (resets) ++*resets;
  }
};

Vad scripted_gate(std::initializer_list<float> probs, ScriptedModel** handle = nullptr) {
  auto model = std::make_unique<ScriptedModel>();
  model->script.assign(probs.begin(), probs.end());
  if (handle) *handle = model.get();
  return new_vad_gate(std::move(model));
}

TEST(VadGate, WindowsCompleteEveryFiveHundredTwelveSamples) {
  ScriptedModel* model = nullptr;
  Vad gate = scripted_gate({0.9f, 0.9f, 0.9f, 0.9f, 0.9f}, &model);
  const std::vector<float> block(160, 0.01f);
  std::vector<int> completed_at;
  for (int b = 1; b <= 16; ++b) {
    const std::size_t before = model->windows;
    vad_process(gate, block);
    if (model->windows != before) completed_at.push_back(b);
  }
  EXPECT_EQ(completed_at, (std::vector<int>{4, 7, 10, 13, 16}));
  EXPECT_EQ(gate.frames, 5u);
  EXPECT_TRUE(gate.pending.empty());
}

TEST(VadGate, ThresholdAndHangover) {
  // A single window at 0.31, then silence: speaking for that window and the next 15, not the 16th.
  Vad gate = scripted_gate({0.31f});
  const std::vector<float> window(kVadWindow, 0.0f);
  vad_process(gate, window);
  EXPECT_TRUE(gate.speaking);
  for (int i = 1; i <= 15; ++i) {
    vad_process(gate, window);
    EXPECT_TRUE(gate.speaking) << "window " << i;
  }
  vad_process(gate, window);
  EXPECT_FALSE(gate.speaking);
  EXPECT_EQ(gate.speech_frames, 1u);

  // Exactly 0.3 is speech; a speech window inside the hang-over restarts it.
  Vad again = scripted_gate({0.3f, 0.0f, 0.0f, 0.5f});
  vad_process(again, std::vector<float>(4 * kVadWindow, 0.0f));
  EXPECT_TRUE(again.speaking);
  EXPECT_EQ(again.hangover_left, 16u);
  EXPECT_EQ(again.speech_frames, 2u);
  EXPECT_FLOAT_EQ(again.max_prob, 0.5f);
  EXPECT_FLOAT_EQ(again.prob_sum, 0.8f);

  // Below the threshold from the start: nothing changes.
  Vad quiet = scripted_gate({0.29f, 0.1f});
  vad_process(quiet, std::vector<float>(2 * kVadWindow, 0.0f));
  EXPECT_FALSE(quiet.speaking);
  EXPECT_EQ(quiet.hangover_left, 0u);
}

TEST(VadGate, PassthroughEvaluatesNothing) {
  Vad gate = new_vad_gate(nullptr);
  vad_process(gate, std::vector<float>(4096, 0.8f));
  EXPECT_FALSE(gate.speaking);
  EXPECT_EQ(gate.frames, 0u);
  EXPECT_EQ(gate.max_abs_amp, 0.0f);
  EXPECT_TRUE(gate.pending.empty());
}

TEST(VadGate, FailedWindowsCountAsZeroAndStatsReset) {
  Vad gate = scripted_gate({0.9f, NAN, 0.1f});
  std::vector<float> samples(3 * kVadWindow + 100, 0.25f);
  samples[5] = -0.75f;
  vad_process(gate, samples);
  EXPECT_EQ(gate.frames, 3u);
  EXPECT_EQ(gate.predict_errors, 1u);
  EXPECT_EQ(gate.speech_frames, 1u);
  EXPECT_FLOAT_EQ(gate.prob_sum, 1.0f);
  EXPECT_FLOAT_EQ(gate.max_abs_amp, 0.75f);
  EXPECT_EQ(gate.pending.size(), 100u);
  EXPECT_TRUE(gate.speaking);  // the failed window counts as 0.0: hang-over runs

  virel::testing::LogCapture logs;
  report_vad_stats(gate, "M");
  auto stats = logs.with_message("vad stats");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].target, "virel_assistant_lib::commands");
  EXPECT_EQ(stats[0].field("speaker"), "M");
  EXPECT_EQ(stats[0].field("frames"), "3");
  EXPECT_EQ(stats[0].field("speech_frames"), "1");
  EXPECT_EQ(stats[0].field("predict_errors"), "1");
  EXPECT_EQ(stats[0].field("max_abs_amp"), "0.75");
  EXPECT_EQ(gate.frames, 0u);
  EXPECT_EQ(gate.speech_frames, 0u);
  EXPECT_EQ(gate.predict_errors, 0u);
  EXPECT_EQ(gate.max_prob, 0.0f);
  EXPECT_EQ(gate.prob_sum, 0.0f);
  EXPECT_EQ(gate.max_abs_amp, 0.0f);
  EXPECT_TRUE(gate.speaking);  // the report touches only the statistics
  report_vad_stats(gate, "K");  // an interval without windows: frames 0, avg 0
  stats = logs.with_message("vad stats");
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[1].field("frames"), "0");
  EXPECT_EQ(stats[1].field("avg_prob"), "0");
}

TEST(VadGate, ResetClearsStateButKeepsCounters) {
  int resets = 0;
  ScriptedModel* model = nullptr;
  Vad gate = scripted_gate({0.9f}, &model);
  model->resets = &resets;
  vad_process(gate, std::vector<float>(kVadWindow + 10, 0.1f));
  ASSERT_TRUE(gate.speaking);
  vad_reset(gate);
  EXPECT_FALSE(gate.speaking);
  EXPECT_EQ(gate.hangover_left, 0u);
  EXPECT_TRUE(gate.pending.empty());
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(gate.frames, 1u);
  Vad passthrough = new_vad_gate(nullptr);
  vad_reset(passthrough);  // no model: nothing to reset
}

// ---- the Silero model -----------------------------------------------------------------------

const std::filesystem::path kModel = VIREL_VAD_MODEL_PATH;

// A temporary folder removed at the end of the test.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "virel-vad-XXXXXX").string();
    path = mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Reads a 16-bit PCM WAV file as mono floats.
bool read_wav(const std::filesystem::path& file, std::vector<float>& samples, std::uint32_t& rate) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return false;
  auto u32 = [&](std::size_t at) { return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | std::uint32_t(bytes[at + 3]) << 24; };
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8); };
  std::uint16_t channels = 0, bits = 0;
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const std::uint32_t size = u32(pos + 4);
    const std::size_t body = pos + 8;
    const std::size_t avail = std::min<std::size_t>(size, bytes.size() - body);
    if (std::memcmp(bytes.data() + pos, "fmt ", 4) == 0 && avail >= 16) {
      channels = u16(body + 2);
      rate = u32(body + 4);
      bits = u16(body + 14);
    } else if (std::memcmp(bytes.data() + pos, "data", 4) == 0) {
      if (channels != 1 || bits != 16) return false;
      samples = convert_wasapi_samples(std::span<const std::uint8_t>(bytes.data() + body, avail), SampleType::Int, 16);
      return true;
    }
    pos = body + size + (size & 1);
  }
  return false;
}

// Speech from espeak-ng, resampled to 16 kHz with the channel resampler in 10 ms frames.
std::vector<float> spoken_speech_16k(const std::filesystem::path& dir) {
  const auto wav = dir / "speech.wav";
  const std::string cmd = "espeak-ng -s 150 -w '" + wav.string() +
                          "' 'The meeting starts at nine. Please share the quarterly numbers with everyone, "
                          "and we will talk about the budget for the next release after that.' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  std::vector<float> samples;
  std::uint32_t rate = 0;
  if (!read_wav(wav, samples, rate) || rate == 0) return {};
  auto r = new_channel_resampler(rate, 1);
  std::vector<float> out;
  const std::size_t step = rate / 100;
  for (std::size_t pos = 0; pos < samples.size(); pos += step) {
    const std::size_t n = std::min(step, samples.size() - pos);
    auto got = resample_frame(r, std::span<const float>(samples.data() + pos, n));
    out.insert(out.end(), got.begin(), got.end());
  }
  auto tail = resample_chunk(r);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Passes windows to the Silero model and records each probability.
struct RecordingModel final : VadModel {
  std::unique_ptr<VadModel> inner;
  std::vector<float>* probs;
  Result<float> predict(std::span<const float> window) override {
    auto p = inner->predict(window);
    probs->push_back(p ? *p : -1.0f);
    return p;
  }
  void reset() override { inner->reset(); }
};

class SileroTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if !VIREL_HAVE_ORT
    VIREL_MISSING_PREREQUISITE() << "ONNX Runtime is not part of this build";
#endif
    if (!std::filesystem::exists(kModel)) VIREL_MISSING_PREREQUISITE() << "model missing: run scripts/setup.sh";
  }
  std::unique_ptr<VadModel> load() {
    auto model = load_vad_blocking(kModel);
    EXPECT_TRUE(model) << (model ? "" : model.error());
    if (!model || !*model) return nullptr;
    return std::move(*model);
  }
};

TEST_F(SileroTest, SpeechIsLabelledSpeechAndHangoverFollowsTheWindows) {
  TempDir dir;
  const auto speech = spoken_speech_16k(dir.path);
  if (speech.empty()) VIREL_MISSING_PREREQUISITE() << "espeak-ng is not available";
  ASSERT_GT(speech.size(), 16000u * 3);

  std::vector<float> probs;
  auto recording = std::make_unique<RecordingModel>();
  recording->inner = load();
  ASSERT_TRUE(recording->inner);
  recording->probs = &probs;
  Vad gate = new_vad_gate(std::move(recording));

  // Speech, then 1.5 s of silence; one window per call so the state can be read per window.
  std::vector<float> audio = speech;
  audio.resize(audio.size() + 24000, 0.0f);
  std::vector<bool> speaking;
  for (std::size_t pos = 0; pos + kVadWindow <= audio.size(); pos += kVadWindow) {
    vad_process(gate, std::span<const float>(audio.data() + pos, kVadWindow));
    speaking.push_back(gate.speaking);
  }
  ASSERT_EQ(probs.size(), speaking.size());
  EXPECT_EQ(gate.predict_errors, 0u);

  const std::size_t speech_windows = speech.size() / kVadWindow;
  std::size_t labelled = 0;
  for (std::size_t i = 0; i < speech_windows; ++i) labelled += speaking[i] ? 1 : 0;
  EXPECT_GT(static_cast<double>(labelled) / static_cast<double>(speech_windows), 0.8)
      << labelled << " of " << speech_windows << " speech windows labelled";

  // The speaking state follows the rule exactly: a window at or above 0.3 starts or renews
  // speech, which ends with the 16th consecutive window below it.
  std::optional<std::size_t> last_speech;
  for (std::size_t i = 0; i < probs.size(); ++i) {
    if (probs[i] >= 0.3f) last_speech = i;
    const bool expected = last_speech && i - *last_speech < 16;
    ASSERT_EQ(speaking[i], expected) << "window " << i << " prob " << probs[i];
  }
  // The trailing silence ends the speech.
  EXPECT_FALSE(speaking.back());
  EXPECT_LT(probs.back(), 0.1f);
}

TEST_F(SileroTest, SilenceAndAPlainToneAreNotSpeech) {
  struct Case {
    const char* name;
    double freq;       // 0: silence
    std::size_t settle_windows;  // windows at the onset the model may still find voice-like
  };
  // A 200 Hz buzz sits at a voice's fundamental: its onset scores up to ~0.8 for about 200 ms,
  // then it settles far below the threshold like any steady tone.
  const std::vector<Case> cases = {{"silence", 0.0, 0}, {"440 Hz tone", 440.0, 0}, {"1 kHz tone", 1000.0, 0},
                                   {"200 Hz buzz", 200.0, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> audio(16000 * 3);
    for (std::size_t i = 0; i < audio.size(); ++i)
      audio[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * c.freq * static_cast<double>(i) / 16000.0));
    std::vector<float> probs;
    auto recording = std::make_unique<RecordingModel>();
    recording->inner = load();
    ASSERT_TRUE(recording->inner);
    recording->probs = &probs;
    Vad gate = new_vad_gate(std::move(recording));
    for (std::size_t pos = 0; pos + 160 <= audio.size(); pos += 160)
      vad_process(gate, std::span<const float>(audio.data() + pos, 160));
    ASSERT_EQ(probs.size(), audio.size() / kVadWindow);
    for (std::size_t i = c.settle_windows; i < probs.size(); ++i) ASSERT_LT(probs[i], 0.3f) << "window " << i;
    if (c.settle_windows == 0) {
      EXPECT_EQ(gate.speech_frames, 0u);
    }
    EXPECT_FALSE(gate.speaking);
    EXPECT_EQ(gate.predict_errors, 0u);
  }
}

TEST_F(SileroTest, ResetGivesAFreshModelState) {
  TempDir dir;
  auto speech = spoken_speech_16k(dir.path);
  if (speech.empty()) VIREL_MISSING_PREREQUISITE() << "espeak-ng is not available";
  auto fresh = load();
  auto used = load();
  ASSERT_TRUE(fresh && used);
  const std::span<const float> probe(speech.data() + 16000, kVadWindow);
  for (std::size_t pos = 0; pos < 8; ++pos)
    ASSERT_TRUE(used->predict(std::span<const float>(speech.data() + pos * kVadWindow, kVadWindow)));
  used->reset();
  auto a = fresh->predict(probe);
  auto b = used->predict(probe);
  ASSERT_TRUE(a && b);
  EXPECT_FLOAT_EQ(*a, *b);
  EXPECT_FALSE(used->predict(std::vector<float>(100, 0.0f)));  // wrong window size refused
}

// Both channels of a capture load the model from one file at once and run it on their own threads.
// Each must score its own audio exactly as it would alone: nothing of one channel's state may reach
// the other's.
TEST_F(SileroTest, TwoModelsOfOneFileRunTogetherAsEachAlone) {
  TempDir dir;
  const auto speech = spoken_speech_16k(dir.path);
  if (speech.empty()) VIREL_MISSING_PREREQUISITE() << "espeak-ng is not available";
  const std::size_t windows = speech.size() / kVadWindow;
  std::vector<float> tone(windows * kVadWindow);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 200.0 * static_cast<double>(i) / 16000.0));

  const auto score = [&](VadModel& model, const std::vector<float>& audio) {
    std::vector<float> probs;
    for (std::size_t w = 0; w < windows; ++w) {
      auto p = model.predict(std::span<const float>(audio.data() + w * kVadWindow, kVadWindow));
      probs.push_back(p ? *p : -1.0f);
    }
    return probs;
  };
  std::vector<float> speech_alone, tone_alone;
  {
    auto alone = load();
    ASSERT_TRUE(alone);
    speech_alone = score(*alone, speech);
    alone->reset();
    tone_alone = score(*alone, tone);
  }

  std::unique_ptr<VadModel> mic, system;
  std::thread loading_mic([&] { mic = load(); });
  std::thread loading_system([&] { system = load(); });
  loading_mic.join();
  loading_system.join();
  ASSERT_TRUE(mic && system);
  std::vector<float> speech_together, tone_together;
  std::thread on_mic([&] { speech_together = score(*mic, speech); });
  std::thread on_system([&] { tone_together = score(*system, tone); });
  on_mic.join();
  on_system.join();
  EXPECT_EQ(speech_together, speech_alone);
  EXPECT_EQ(tone_together, tone_alone);
  EXPECT_EQ(std::count(speech_together.begin(), speech_together.end(), -1.0f), 0);
}

TEST(VadLoad, MissingModelGivesPassthrough) {
  virel::testing::LogCapture logs;
  auto model = load_vad_blocking("/nonexistent/folder/silero_vad.onnx");
  auto warned = logs.with_message("Silero VAD model not found, gating disabled");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "virel_assistant_lib::audio::vad");
  EXPECT_EQ(warned[0].field("model_path"), "/nonexistent/folder/silero_vad.onnx");
  ASSERT_TRUE(model);
  EXPECT_EQ(*model, nullptr);
  Vad gate = new_vad_gate(std::move(*model));
  vad_process(gate, std::vector<float>(2048, 0.5f));
  EXPECT_FALSE(gate.speaking);
  EXPECT_EQ(gate.frames, 0u);
}

TEST(VadLoad, BrokenModelFileIsAnError) {
  TempDir dir;
  const auto file = dir.path / "silero_vad.onnx";
  std::ofstream(file) << "this is not a model";
  auto model = load_vad_blocking(file);
  ASSERT_FALSE(model);
#if VIREL_HAVE_ORT
  EXPECT_NE(model.error().find("loading silero model from " + file.string()), std::string::npos) << model.error();
#endif
}

}  // namespace
}  // namespace virel::audio
