// Voice-activity gate and the Silero model on ONNX Runtime (see vad.hpp).
#include "audio/vad.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "runtime/env.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"

#if VIREL_HAVE_ORT
#include <onnxruntime_cxx_api.h>
#endif

namespace virel::audio {

#if VIREL_HAVE_ORT
namespace {

OrtLoggingLevel ort_log_level() {
  const char* raw = std::getenv("ORT_LOG");
  const std::string value = raw ? env::trim(raw) : std::string();
  if (value == "verbose") return ORT_LOGGING_LEVEL_VERBOSE;
  if (value == "info") return ORT_LOGGING_LEVEL_INFO;
  if (value == "warning") return ORT_LOGGING_LEVEL_WARNING;
  if (value == "fatal") return ORT_LOGGING_LEVEL_FATAL;
  return ORT_LOGGING_LEVEL_ERROR;
}

// The process-wide runtime environment, made on first use and kept for the rest of the process
// (it is never destroyed, so no session can outlive it at exit).
Result<Ort::Env*> shared_ort_env() {
  static std::mutex lock;
  static Ort::Env* env = nullptr;
  std::lock_guard guard(lock);
  if (env != nullptr) return env;
  try {
    auto made = std::make_unique<Ort::Env>(ort_log_level(), "default");
    made->EnableTelemetryEvents();
    env = made.release();
    return env;
  } catch (const std::exception& e) {
    return fail(fmt::format("session builder: creating the ONNX Runtime environment failed: {}", e.what()));
  }
}

// A loaded session costs about 10 MB of heap, and both channels of a capture load the same file at
// the same time. The runtime lets several threads run one session at once (a run keeps nothing of
// its own in the session: the recurrent state is an input and an output), so the channels share it.
// Only a weak reference is kept here: the session goes with the last model that uses it, and the
// next capture loads the file again (it may have been replaced in between).
struct SessionKey {
  std::filesystem::path path;
  int intra_op_threads = 0;
  std::uintmax_t size = 0;
  std::filesystem::file_time_type written{};
  bool operator==(const SessionKey&) const = default;
};

// The session of `key` that a live model already uses, or one made by `make`. Loads wait for each
// other, so the second channel gets the first one's session.
template <typename Make>
std::shared_ptr<Ort::Session> shared_session(const SessionKey& key, Make&& make) {
  static std::mutex lock;
  static SessionKey last_key;
  static std::weak_ptr<Ort::Session> last;
  std::lock_guard guard(lock);
  if (last_key == key) {
    if (auto live = last.lock()) return live;
  }
  auto made = std::make_shared<Ort::Session>(make());
  last_key = key;
  last = made;
  return made;
}

// The Silero model with its recurrent state. The input tensors are views over this object's own
// buffers, made once, so a window copies only its 512 new samples into `input`.
class SileroModel final : public VadModel {
 public:
  static Result<std::unique_ptr<VadModel>> load(Ort::Env& env, const std::filesystem::path& path,
                                                 int intra_op_threads) {
    Ort::SessionOptions options{nullptr};
    try {
      options = Ort::SessionOptions();
      // The model is tiny (about 0.1 ms per window on one thread): a thread pool only adds its
      // workers' busy-waiting after every run, which kept most of a core busy while recording.
      options.SetIntraOpNumThreads(intra_op_threads > 0 ? intra_op_threads : 1);
      options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    } catch (const std::exception& e) {
      return fail(fmt::format("session builder: creating session options failed: {}", e.what()));
    }
    SessionKey key{path, intra_op_threads};
    std::error_code ec;
    key.size = std::filesystem::file_size(path, ec);
    key.written = std::filesystem::last_write_time(path, ec);
    try {
      auto model = std::unique_ptr<SileroModel>(new SileroModel());
      model->session_ = shared_session(key, [&] { return Ort::Session(env, path.c_str(), options); });
      model->memory_ = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
      model->bind_inputs();
      return std::unique_ptr<VadModel>(std::move(model));
    } catch (const std::exception& e) {
      return fail(fmt::format("loading silero model from {}: {}", utf8::lossy(path.string()), e.what()));
    }
  }

  Result<float> predict(std::span<const float> window) override {
    if (window.size() != kVadWindow) return fail("window must hold 512 samples");
    std::copy(window.begin(), window.end(), input_.begin() + kVadContext);
    try {
      // The outputs land in pre-made tensors over this object's buffers: a run allocates no
      // tensors of its own. The new state goes to a second buffer so a failed run keeps the old.
      session_->Run(Ort::RunOptions{nullptr}, kInputNames.data(), inputs_.data(), inputs_.size(), kOutputNames.data(),
                    outputs_.data(), outputs_.size());
    } catch (const std::exception& e) {
      return fail(e.what());
    }
    const float prob = output_[0];
    state_ = next_state_;
    // The window's last 64 samples are the next window's context.
    std::copy(input_.end() - kVadContext, input_.end(), input_.begin());
    return prob;
  }

  void reset() override {
    state_.fill(0.0f);
    next_state_.fill(0.0f);
    input_.fill(0.0f);
  }

 private:
  static constexpr std::array<const char*, 3> kInputNames{"input", "state", "sr"};
  static constexpr std::array<const char*, 2> kOutputNames{"output", "stateN"};

  SileroModel() = default;

  void bind_inputs() {
    static constexpr std::array<std::int64_t, 2> input_shape{1, kVadContext + kVadWindow};
    static constexpr std::array<std::int64_t, 3> state_shape{2, 1, 128};
    static constexpr std::array<std::int64_t, 1> rate_shape{1};
    inputs_.clear();
    inputs_.push_back(Ort::Value::CreateTensor<float>(memory_, input_.data(), input_.size(), input_shape.data(),
                                                      input_shape.size()));
    inputs_.push_back(Ort::Value::CreateTensor<float>(memory_, state_.data(), state_.size(), state_shape.data(),
                                                      state_shape.size()));
    inputs_.push_back(Ort::Value::CreateTensor<std::int64_t>(memory_, &sample_rate_, 1, rate_shape.data(),
                                                             rate_shape.size()));
    static constexpr std::array<std::int64_t, 2> output_shape{1, 1};
    outputs_.clear();
    outputs_.push_back(Ort::Value::CreateTensor<float>(memory_, output_.data(), output_.size(), output_shape.data(),
                                                       output_shape.size()));
    outputs_.push_back(Ort::Value::CreateTensor<float>(memory_, next_state_.data(), next_state_.size(),
                                                       state_shape.data(), state_shape.size()));
  }

  std::shared_ptr<Ort::Session> session_;
  Ort::MemoryInfo memory_{nullptr};
  std::array<float, 256> state_{};                           // 2 × 1 × 128
  std::array<float, kVadContext + kVadWindow> input_{};      // context, then the window
  std::int64_t sample_rate_ = 16000;
  std::vector<Ort::Value> inputs_;
  std::array<float, 1> output_{};                            // speech probability
  std::array<float, 256> next_state_{};                      // the run's new state
  std::vector<Ort::Value> outputs_;
};

}  // namespace
#endif

Result<std::unique_ptr<VadModel>> load_vad_blocking(const std::filesystem::path& model_path, int intra_op_threads) {
  std::error_code ec;
  (void)std::filesystem::status(model_path, ec);
  if (ec || !std::filesystem::exists(model_path, ec)) {
    log::emit_with(log::Level::warn, kVadLogTarget, {log::field("model_path", model_path.string())},
                   "Silero VAD model not found, gating disabled");
    return std::unique_ptr<VadModel>();
  }
#if VIREL_HAVE_ORT
  auto env = shared_ort_env();
  if (!env) return fail(env.error());
  return SileroModel::load(**env, model_path, intra_op_threads);
#else
  (void)intra_op_threads;
  return fail("session builder: ONNX Runtime is not part of this build");
#endif
}

Vad new_vad_gate(std::unique_ptr<VadModel> model) {
  Vad gate;
  gate.pending.reserve(2048);
  gate.model = std::move(model);
  return gate;
}

void vad_process(Vad& gate, std::span<const float> samples) {
  if (samples.empty() || !gate.model) return;
  for (float x : samples) gate.max_abs_amp = std::max(gate.max_abs_amp, std::abs(x));
  gate.pending.insert(gate.pending.end(), samples.begin(), samples.end());
  std::size_t offset = 0;
  while (gate.pending.size() - offset >= kVadWindow) {
    auto window = std::span<const float>(gate.pending.data() + offset, kVadWindow);
    offset += kVadWindow;
    auto scored = gate.model->predict(window);
    float prob = 0.0f;
    if (scored) {
      prob = *scored;
    } else {
      gate.predict_errors += 1;
    }
    gate.frames += 1;
    gate.prob_sum += prob;
    if (prob > gate.max_prob) gate.max_prob = prob;
    if (prob >= gate.speech_threshold) {
      gate.speech_frames += 1;
      gate.speaking = true;
      gate.hangover_left = gate.hangover_windows;
    } else if (gate.speaking && gate.hangover_left > 0) {
      gate.hangover_left -= 1;
      if (gate.hangover_left == 0) gate.speaking = false;
    }
  }
  if (offset > 0) gate.pending.erase(gate.pending.begin(), gate.pending.begin() + static_cast<std::ptrdiff_t>(offset));
}

void vad_reset(Vad& gate) {
  gate.pending.clear();
  if (gate.model) gate.model->reset();
  gate.speaking = false;
  gate.hangover_left = 0;
}

void report_vad_stats(Vad& gate, std::string_view speaker) {
  const float avg = gate.frames == 0 ? 0.0f : gate.prob_sum / static_cast<float>(gate.frames);
  log::emit_with(log::Level::info, kCommandsLogTarget,
                 {log::field("speaker", speaker), log::field("frames", gate.frames),
                  log::field("speech_frames", gate.speech_frames), log::field("max_prob", gate.max_prob),
                  log::field("avg_prob", avg), log::field("max_abs_amp", gate.max_abs_amp),
                  log::field("predict_errors", gate.predict_errors)},
                 "vad stats");
  gate.frames = 0;
  gate.speech_frames = 0;
  gate.predict_errors = 0;
  gate.max_prob = 0.0f;
  gate.prob_sum = 0.0f;
  gate.max_abs_amp = 0.0f;
}

}  // namespace virel::audio
