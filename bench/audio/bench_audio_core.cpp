// Audio core benchmarks (never gating):
// - the 48 kHz → 16 kHz channel resampler beside soxr HQ on the same signal: throughput as a
//   multiple of real time, and the level left of a 10 kHz tone (which would alias to 6 kHz);
// - microseconds per voice-model window (512 samples), with the runtime's default threads and
//   pinned to one thread;
// - the cost of building a channel resampler;
// - the whole per-channel chain (resampler, gate, gain control, chunking) as a multiple of real time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>

#include "audio/gain.hpp"
#include "audio/resample.hpp"
#include "audio/vad.hpp"

#if VIREL_HAVE_SOXR
#include <soxr.h>
#endif

namespace {

using namespace virel::audio;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFrame = kRate / 100;  // 10 ms device packets

// Speech-band test signal: a few tones with a slow envelope plus a little noise.
std::vector<float> test_signal(std::size_t frames, std::uint32_t rate, std::uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> s(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double env = 0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 3.0 * t);
    s[i] = static_cast<float>(env * (0.2 * std::sin(2 * std::numbers::pi * 220 * t) +
                                     0.1 * std::sin(2 * std::numbers::pi * 1250 * t) +
                                     0.05 * std::sin(2 * std::numbers::pi * 3100 * t))) +
           noise(rng);
  }
  return s;
}

std::vector<float> tone(std::size_t frames, double freq, std::uint32_t rate) {
  std::vector<float> s(frames);
  for (std::size_t i = 0; i < frames; ++i)
    s[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate));
  return s;
}

double level_db(const std::vector<float>& out, const std::vector<float>& in) {
  // Skip the first and last half second (start-up and flush edges).
  double so = 0.0, si = 0.0;
  const std::size_t skip = 8000;
  std::size_t n = 0;
  for (std::size_t i = skip; i + skip < out.size(); ++i, ++n) so += double(out[i]) * out[i];
  for (float x : in) si += double(x) * x;
  const double ro = std::sqrt(so / std::max<std::size_t>(n, 1));
  const double ri = std::sqrt(si / in.size());
  return 20.0 * std::log10(std::max(ro / ri, 1e-20));
}

std::vector<float> ours(const std::vector<float>& input) {
  auto r = new_channel_resampler(kRate, 1);
  std::vector<float> out;
  out.reserve(input.size() / 3 + 16);
  for (std::size_t pos = 0; pos < input.size(); pos += kFrame) {
    auto got = resample_frame(r, std::span<const float>(input.data() + pos, std::min(kFrame, input.size() - pos)));
    out.insert(out.end(), got.begin(), got.end());
  }
  auto tail = resample_chunk(r);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

void BM_Resample48kTo16k_Ours(benchmark::State& state) {
  const auto input = test_signal(kRate * 60, kRate);  // 60 s
  for (auto _ : state) benchmark::DoNotOptimize(ours(input));
  state.counters["x_realtime"] = benchmark::Counter(60.0 * state.iterations(), benchmark::Counter::kIsRate);
  const auto t10k = tone(kRate * 5, 10000.0, kRate);
  state.counters["tone10k_dB"] = level_db(ours(t10k), t10k);
}
BENCHMARK(BM_Resample48kTo16k_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

#if VIREL_HAVE_SOXR
std::vector<float> soxr_hq(const std::vector<float>& input) {
  soxr_error_t err = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_t s = soxr_create(kRate, 16000, 1, &err, &io, &q, nullptr);
  std::vector<float> out(input.size() / 3 + 4096);
  std::size_t produced = 0;
  for (std::size_t pos = 0; pos < input.size(); pos += kFrame) {
    std::size_t idone = 0, odone = 0;
    soxr_process(s, input.data() + pos, std::min(kFrame, input.size() - pos), &idone, out.data() + produced,
                 out.size() - produced, &odone);
    produced += odone;
  }
  for (;;) {
    std::size_t odone = 0;
    soxr_process(s, nullptr, 0, nullptr, out.data() + produced, out.size() - produced, &odone);
    produced += odone;
    if (odone == 0 || produced == out.size()) break;
  }
  soxr_delete(s);
  out.resize(produced);
  return out;
}

void BM_Resample48kTo16k_SoxrHQ(benchmark::State& state) {
  const auto input = test_signal(kRate * 60, kRate);
  for (auto _ : state) benchmark::DoNotOptimize(soxr_hq(input));
  state.counters["x_realtime"] = benchmark::Counter(60.0 * state.iterations(), benchmark::Counter::kIsRate);
  const auto t10k = tone(kRate * 5, 10000.0, kRate);
  state.counters["tone10k_dB"] = level_db(soxr_hq(t10k), t10k);
}
BENCHMARK(BM_Resample48kTo16k_SoxrHQ)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

// Building a channel resampler (done at pipeline start, after a flush and at a mute boundary).
void BM_ResamplerConstruction(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(new_channel_resampler(rate, 2));
}
BENCHMARK(BM_ResamplerConstruction)->Arg(44100)->Arg(48000)->Arg(192000)->Unit(benchmark::kMicrosecond);

std::unique_ptr<VadModel> load_model(benchmark::State& state, int threads) {
  auto model = load_vad_blocking(VIREL_VAD_MODEL_PATH, threads);
  if (!model || !*model) {
    state.SkipWithError(model ? "model missing" : model.error().c_str());
    return nullptr;
  }
  return std::move(*model);
}

// One 512-sample window per iteration; arg = intra-op threads (0: runtime default).
void BM_VadWindow(benchmark::State& state) {
  auto model = load_model(state, static_cast<int>(state.range(0)));
  if (!model) return;
  Vad gate = new_vad_gate(std::move(model));
  const auto audio = test_signal(16000 * 4, 16000);
  std::size_t pos = 0;
  for (auto _ : state) {
    vad_process(gate, std::span<const float>(audio.data() + pos, kVadWindow));
    pos = (pos + kVadWindow) % (audio.size() - kVadWindow);
  }
  state.counters["predict_errors"] = static_cast<double>(gate.predict_errors);
}
BENCHMARK(BM_VadWindow)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

struct NullSender final : SttChunkSender {
  std::size_t chunks = 0;
  std::expected<void, SendRefusal> try_send_chunk(SttAudioChunk&&) override {
    ++chunks;
    return {};
  }
};

// 10 s of 48 kHz stereo in 10 ms frames through the whole per-channel step; arg = threads.
void BM_ChannelChain(benchmark::State& state) {
  auto model = load_model(state, static_cast<int>(state.range(0)));
  if (!model) return;
  const auto mono = test_signal(kRate * 10, kRate);
  std::vector<float> stereo(mono.size() * 2);
  for (std::size_t i = 0; i < mono.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
  Vad gate = new_vad_gate(std::move(model));
  NullSender sender;
  for (auto _ : state) {
    auto r = new_channel_resampler(kRate, 2);
    GainControl agc;
    PcmState pcm = new_pcm_state(&sender);
    pcm.vad_active = true;
    const Instant start = Clock::now();
    for (std::size_t pos = 0; pos < stereo.size(); pos += 2 * kFrame) {
      if (!pcm.pcm_timestamp) pcm.pcm_timestamp = start - resampler_backlog(r);
      auto out = resample_frame(r, std::span<const float>(stereo.data() + pos, 2 * kFrame));
      if (!process_channel_audio(out, gate, agc, pcm)) state.SkipWithError("chain refused a block");
    }
    auto tail = resample_chunk(r);
    (void)process_channel_audio(tail, gate, agc, pcm);
    (void)send_stt_chunk(pcm, speech_flag(gate, true));
  }
  state.counters["x_realtime"] = benchmark::Counter(10.0 * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["chunks"] = static_cast<double>(sender.chunks);
}
BENCHMARK(BM_ChannelChain)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
