// Audio core benchmarks (never gating):
// - the 48 kHz → 16 kHz channel resampler beside soxr HQ on the same signal: throughput as a
//   multiple of real time, and the level left of a 10 kHz tone (which would alias to 6 kHz);
//   also both timed in the same iterations, with their ratio;
// - microseconds per voice-model window (512 samples), with the runtime's default threads and
//   pinned to one thread;
// - the voice-activity gate alone over 10 s, as a multiple of real time;
// - the cost of building a channel resampler;
// - the whole per-channel chain (resampler, gate, gain control, chunking) as a multiple of real time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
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

// Ours and soxr HQ on the same 60 s input in the same iteration, so that machine load hits both
// alike: each one's milliseconds, their ratio (ours / soxr, lower is better) and the level each
// leaves of a 10 kHz tone (it would alias to 6 kHz). Also printed as one plain line at the end.
struct SideBySide {
  double ours_ms = 0.0, soxr_ms = 0.0, ours_db = 0.0, soxr_db = 0.0;
  std::int64_t runs = 0;
};
SideBySide g_side;

void BM_Resample48kTo16k_OursVsSoxrHQ(benchmark::State& state) {
  using Ms = std::chrono::duration<double, std::milli>;
  const auto input = test_signal(kRate * 60, kRate);
  double ours_ms = 0.0, soxr_ms = 0.0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ours(input));
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(soxr_hq(input));
    auto t2 = std::chrono::steady_clock::now();
    ours_ms += Ms(t1 - t0).count();
    soxr_ms += Ms(t2 - t1).count();
  }
  const auto n = static_cast<double>(state.iterations());
  const auto t10k = tone(kRate * 5, 10000.0, kRate);
  g_side = SideBySide{ours_ms / n, soxr_ms / n, level_db(ours(t10k), t10k), level_db(soxr_hq(t10k), t10k),
                      state.iterations()};
  state.counters["ours_ms"] = g_side.ours_ms;
  state.counters["soxr_ms"] = g_side.soxr_ms;
  state.counters["ours_over_soxr"] = g_side.ours_ms / g_side.soxr_ms;
  state.counters["ours_10k_dB"] = g_side.ours_db;
  state.counters["soxr_10k_dB"] = g_side.soxr_db;
}
BENCHMARK(BM_Resample48kTo16k_OursVsSoxrHQ)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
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

// The voice-activity gate alone on the chain's 10 s (as 16 kHz mono in the 10 ms pieces the
// resampler hands on); arg = threads. Its share of the chain's time is the model's floor.
void BM_VadGate10s(benchmark::State& state) {
  auto model = load_model(state, static_cast<int>(state.range(0)));
  if (!model) return;
  const auto audio = test_signal(16000 * 10, 16000);
  Vad gate = new_vad_gate(std::move(model));
  for (auto _ : state) {
    for (std::size_t pos = 0; pos < audio.size(); pos += 160)
      vad_process(gate, std::span<const float>(audio.data() + pos, 160));
  }
  state.counters["x_realtime"] = benchmark::Counter(10.0 * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["predict_errors"] = static_cast<double>(gate.predict_errors);
}
BENCHMARK(BM_VadGate10s)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
#if VIREL_HAVE_SOXR
  if (g_side.runs > 0)
    std::printf("resampler 60 s 48->16 kHz, %lld runs: ours %.2f ms, soxr HQ %.2f ms, ours/soxr %.2fx; "
                "10 kHz tone: ours %.1f dB, soxr %.1f dB\n",
                static_cast<long long>(g_side.runs), g_side.ours_ms, g_side.soxr_ms, g_side.ours_ms / g_side.soxr_ms,
                g_side.ours_db, g_side.soxr_db);
#endif
  return 0;
}
