// The voice-activity gate of one capture channel. It runs a voice-activity model on the
// channel's 16 kHz mono audio in windows of 512 samples (32 ms) and keeps a speaking state
// with a hang-over, so that short pauses inside speech still count as speech. The gate only
// labels audio: it never removes any.
//
// Without a model the gate is in passthrough: it evaluates nothing and never reports speech.
// The Silero model is loaded with load_vad_blocking, off the audio path (a blocking-pool job);
// it is fed 576 samples per window: the last 64 samples of the previous window, then the new
// 512. Tests and benchmarks may put any VadModel in the gate.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace virel::audio {

inline constexpr std::string_view kVadLogTarget = "virel_assistant_lib::audio::vad";
inline constexpr std::string_view kCommandsLogTarget = "virel_assistant_lib::commands";
inline constexpr std::size_t kVadWindow = 512;
inline constexpr std::size_t kVadContext = 64;

// A model that scores one window of 512 samples with a speech probability. It keeps whatever
// recurrent state and context it needs between windows; a failed window leaves them as they were.
class VadModel {
 public:
  virtual ~VadModel() = default;
  virtual Result<float> predict(std::span<const float> window) = 0;
  // Back to the state of a freshly loaded model (zero state, zero context).
  virtual void reset() = 0;
};

// Loads the Silero model: nullptr when the file does not exist (logged), an error when the
// runtime cannot build a session from it. Blocks; never call it on the audio path.
// intra_op_threads 0 runs the model on the calling thread alone (no pool, no busy-waiting workers).
Result<std::unique_ptr<VadModel>> load_vad_blocking(const std::filesystem::path& model_path, int intra_op_threads = 0);

struct Vad {
  std::vector<float> pending;          // samples not yet forming a full window
  std::unique_ptr<VadModel> model;     // null: passthrough
  float speech_threshold = 0.3f;       // a window at or above it is speech
  std::uint32_t hangover_windows = 16;
  std::uint32_t hangover_left = 0;
  bool speaking = false;
  // Statistics since the last report.
  std::uint64_t frames = 0;
  std::uint64_t speech_frames = 0;
  std::uint64_t predict_errors = 0;
  float max_prob = 0.0f;
  float prob_sum = 0.0f;
  float max_abs_amp = 0.0f;
};

Vad new_vad_gate(std::unique_ptr<VadModel> model);

// Feeds 16 kHz mono samples and evaluates every complete window; afterwards `speaking` is the
// state after the last complete window. Allocation-free once pending has its reserve.
void vad_process(Vad& gate, std::span<const float> samples);

// At a mute boundary: empties pending, resets the model's state and context, clears speaking
// and the hang-over. The statistics are kept.
void vad_reset(Vad& gate);

// Writes INFO "vad stats" for the channel and resets the statistics.
void report_vad_stats(Vad& gate, std::string_view speaker);

}  // namespace virel::audio
