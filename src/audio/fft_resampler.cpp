// Synchronous FFT resampler on kissfft (see fft_resampler.hpp for the design).
#include "audio/fft_resampler.hpp"

#include <kiss_fftr.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <numbers>
#include <numeric>

#include <fmt/format.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace virel::audio {

namespace {

// Stop-band attenuation the low-pass is designed for. Single-precision FFTs put the noise floor
// a little below this, so a higher figure would only widen the transition band.
constexpr double kStopbandDb = 120.0;

struct KissCfgDeleter {
  void operator()(kiss_fftr_state* cfg) const { kiss_fftr_free(cfg); }
};
using KissCfg = std::unique_ptr<kiss_fftr_state, KissCfgDeleter>;

double bessel_i0(double x) {
  double sum = 1.0, term = 1.0;
  const double q = x * x / 4.0;
  for (int k = 1; k < 200; ++k) {
    term *= q / (static_cast<double>(k) * static_cast<double>(k));
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

double kaiser_beta(double attenuation_db) {
  if (attenuation_db > 50.0) return 0.1102 * (attenuation_db - 8.7);
  if (attenuation_db >= 21.0)
    return 0.5842 * std::pow(attenuation_db - 21.0, 0.4) + 0.07886 * (attenuation_db - 21.0);
  return 0.0;
}

// Kaiser-windowed sinc low-pass over taps 0..taps-1 centred at `centre` (input samples) and
// non-zero within `half_width` of it (at most `centre`), with its stop band starting at
// `nyquist_hz`, normalised to unit gain at DC.
std::vector<double> design_lowpass(std::size_t taps, double centre, double half_width, double rate_hz,
                                   double nyquist_hz) {
  std::vector<double> h(taps, 0.0);
  if (half_width < 0.5) {  // too short to filter: pass the block through
    h[static_cast<std::size_t>(std::lround(centre))] = 1.0;
    return h;
  }
  const double order = 2.0 * half_width;
  const double transition_hz = (kStopbandDb - 7.95) / (2.285 * 2.0 * std::numbers::pi * order) * rate_hz;
  const double cutoff_hz = std::max(nyquist_hz - transition_hz / 2.0, nyquist_hz / 2.0);
  const double fc = cutoff_hz / rate_hz;  // cycles per input sample
  const double beta = kaiser_beta(kStopbandDb);
  const double i0_beta = bessel_i0(beta);
  double sum = 0.0;
  for (std::size_t t = 0; t < taps; ++t) {
    const double x = static_cast<double>(t) - centre;
    const double r = x / half_width;
    if (std::abs(r) > 1.0) continue;
    const double arg = 2.0 * fc * x;
    const double sinc = arg == 0.0 ? 1.0 : std::sin(std::numbers::pi * arg) / (std::numbers::pi * arg);
    const double w = bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0_beta;
    h[t] = 2.0 * fc * sinc * w;
    sum += h[t];
  }
  for (double& v : h) v /= sum;
  return h;
}

// Whole-number decimation (32, 48, 64, 80 and 96 kHz to 16 kHz) runs as a polyphase FIR in the
// time domain instead: the same filter, evaluated only at the kept output instants. For these
// ratios it does a third of the arithmetic of the FFT pair per block, and it vectorises across
// neighbouring outputs. Above this decimation factor the filter grows long enough that the FFT
// wins again.
constexpr std::uint32_t kMaxFirDecimation = 6;
constexpr double kFirLengthShare = 0.75;

// acc[j] = sum over phases s and offsets o of taps[s][o] · phase[s][o + j], for j < outputs.
// phases: D arrays of 2·outputs samples; taps: D arrays of outputs + 1 coefficients.
struct FirKernelArgs {
  const float* taps;        // D × (outputs + 1)
  const float* phases;      // D × 2·outputs
  std::size_t decimation;   // D
  std::size_t outputs;      // N_out
  std::size_t first;        // offsets first .. first + count − 1 hold every non-zero tap
  std::size_t count;
  float* out;               // N_out
};

void fir_scalar_range(const FirKernelArgs& a, std::size_t j_begin, std::size_t j_end) {
  const std::size_t n_taps = a.outputs + 1;
  for (std::size_t j = j_begin; j < j_end; ++j) {
    float acc = 0.0f;
    for (std::size_t s = 0; s < a.decimation; ++s) {
      const float* g = a.taps + s * n_taps + a.first;
      const float* x = a.phases + s * 2 * a.outputs + a.first + j;
      for (std::size_t o = 0; o < a.count; ++o) acc += g[o] * x[o];
    }
    a.out[j] = acc;
  }
}

#if defined(__x86_64__)
// The kernels keep two sets of accumulators, one for even and one for odd offsets, so that
// enough independent multiply-adds are in flight to hide their latency; the sets are added at
// the end. Loads are unaligned: each offset shifts the input window by one sample.

// Twenty outputs at a time in 2 × 5 SSE accumulators (SSE2 is part of x86-64).
void fir_sse(const FirKernelArgs& a) {
  constexpr std::size_t kV = 5, kW = 4 * kV;
  const std::size_t n_taps = a.outputs + 1;
  std::size_t j = 0;
  for (; j + kW <= a.outputs; j += kW) {
    __m128 even[kV], odd[kV];
    for (std::size_t v = 0; v < kV; ++v) even[v] = odd[v] = _mm_setzero_ps();
    for (std::size_t s = 0; s < a.decimation; ++s) {
      const float* g = a.taps + s * n_taps + a.first;
      const float* x = a.phases + s * 2 * a.outputs + a.first + j;
      std::size_t o = 0;
      for (; o + 2 <= a.count; o += 2) {
        const __m128 c0 = _mm_set1_ps(g[o]);
        const __m128 c1 = _mm_set1_ps(g[o + 1]);
#pragma GCC unroll 8
        for (std::size_t v = 0; v < kV; ++v) {
          even[v] = _mm_add_ps(even[v], _mm_mul_ps(c0, _mm_loadu_ps(x + o + 4 * v)));
          odd[v] = _mm_add_ps(odd[v], _mm_mul_ps(c1, _mm_loadu_ps(x + o + 1 + 4 * v)));
        }
      }
      if (o < a.count) {
        const __m128 c0 = _mm_set1_ps(g[o]);
#pragma GCC unroll 8
        for (std::size_t v = 0; v < kV; ++v) even[v] = _mm_add_ps(even[v], _mm_mul_ps(c0, _mm_loadu_ps(x + o + 4 * v)));
      }
    }
#pragma GCC unroll 8
    for (std::size_t v = 0; v < kV; ++v) _mm_storeu_ps(a.out + j + 4 * v, _mm_add_ps(even[v], odd[v]));
  }
  fir_scalar_range(a, j, a.outputs);
}

// Forty outputs at a time in 2 × 5 AVX accumulators with fused multiply-add.
__attribute__((target("avx2,fma"))) void fir_avx2(const FirKernelArgs& a) {
  constexpr std::size_t kV = 5, kW = 8 * kV;
  const std::size_t n_taps = a.outputs + 1;
  std::size_t j = 0;
  for (; j + kW <= a.outputs; j += kW) {
    __m256 even[kV], odd[kV];
    for (std::size_t v = 0; v < kV; ++v) even[v] = odd[v] = _mm256_setzero_ps();
    for (std::size_t s = 0; s < a.decimation; ++s) {
      const float* g = a.taps + s * n_taps + a.first;
      const float* x = a.phases + s * 2 * a.outputs + a.first + j;
      std::size_t o = 0;
      for (; o + 2 <= a.count; o += 2) {
        const __m256 c0 = _mm256_broadcast_ss(g + o);
        const __m256 c1 = _mm256_broadcast_ss(g + o + 1);
#pragma GCC unroll 8
        for (std::size_t v = 0; v < kV; ++v) {
          even[v] = _mm256_fmadd_ps(c0, _mm256_loadu_ps(x + o + 8 * v), even[v]);
          odd[v] = _mm256_fmadd_ps(c1, _mm256_loadu_ps(x + o + 1 + 8 * v), odd[v]);
        }
      }
      if (o < a.count) {
        const __m256 c0 = _mm256_broadcast_ss(g + o);
#pragma GCC unroll 8
        for (std::size_t v = 0; v < kV; ++v) even[v] = _mm256_fmadd_ps(c0, _mm256_loadu_ps(x + o + 8 * v), even[v]);
      }
    }
#pragma GCC unroll 8
    for (std::size_t v = 0; v < kV; ++v) _mm256_storeu_ps(a.out + j + 8 * v, _mm256_add_ps(even[v], odd[v]));
  }
  fir_scalar_range(a, j, a.outputs);
}
#endif

using FirKernel = void (*)(const FirKernelArgs&);

FirKernel pick_fir_kernel() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return fir_avx2;
  return fir_sse;
#else
  return [](const FirKernelArgs& a) { fir_scalar_range(a, 0, a.outputs); };
#endif
}

}  // namespace

struct FftResampler::Plans {
  KissCfg forward;
  KissCfg inverse;
  std::vector<kiss_fft_cpx> filter;        // shared_bins filter bins, scaled by 1/(2·N_in)
  std::vector<float> time_in;              // 2·N_in
  std::vector<float> time_out;             // 2·N_out
  std::vector<float> overlap;              // N_out
  std::vector<kiss_fft_cpx> spectrum_in;   // N_in + 1
  std::vector<kiss_fft_cpx> spectrum_out;  // N_out + 1

  // Polyphase FIR path (whole-number decimation only; then the FFT members stay empty).
  // Output j of a block is sum over taps t of h[t] · x[D·(N_out + j) − t] over the last 2·N_in
  // input samples; split by input phase s (x[D·k + s] = phases[s][k]) that is a correlation of
  // taps[s][o] = h[D·(N_out − o) − s] with phases[s][o + j].
  FirKernel fir = nullptr;
  std::size_t decimation = 0;
  std::vector<float> fir_taps;    // D × (N_out + 1)
  std::vector<float> fir_phases;  // D × 2·N_out: previous block's samples, then the current block's
  std::size_t fir_first = 0;      // first offset with a non-zero tap in some phase
  std::size_t fir_count = 0;      // offsets from there to the last non-zero tap
};

ResamplerBlocks fft_resampler_blocks(std::uint32_t rate_in, std::uint32_t rate_out, std::size_t chunk) {
  if (rate_in == 0 || rate_out == 0 || chunk == 0) return {};
  const std::uint64_t g = std::gcd(rate_in, rate_out);
  const std::uint64_t m = rate_in / g;
  const float ratio = static_cast<float>(chunk) / static_cast<float>(m);
  const auto k = static_cast<std::uint64_t>(std::ceil(ratio));
  return ResamplerBlocks{static_cast<std::size_t>(k * rate_in / g), static_cast<std::size_t>(k * rate_out / g)};
}

Result<FftResampler> FftResampler::create(std::uint32_t rate_in, std::uint32_t rate_out, std::size_t chunk) {
  if (rate_in == 0 || rate_out == 0 || chunk == 0)
    return fail(fmt::format("resampler: invalid parameters rate_in={} rate_out={} chunk={}", rate_in, rate_out, chunk));
  FftResampler r;
  r.blocks_ = fft_resampler_blocks(rate_in, rate_out, chunk);
  const std::size_t n_in = r.blocks_.input_frames;
  const std::size_t n_out = r.blocks_.output_frames;
  const std::size_t f_in = 2 * n_in;
  const std::size_t f_out = 2 * n_out;
  r.shared_bins_ = std::min(n_in, n_out);

  // The filter's centre sits exactly floor(N_out/2) output frames into the block, so the whole
  // resampler lags by that many output frames.
  const double centre = static_cast<double>(n_out / 2) * static_cast<double>(n_in) / static_cast<double>(n_out);
  const double nyquist = std::min(rate_in, rate_out) / 2.0;

  if (rate_in % rate_out == 0 && rate_in / rate_out >= 2 && rate_in / rate_out <= kMaxFirDecimation &&
      n_in == static_cast<std::size_t>(rate_in / rate_out) * n_out) {
    const std::size_t d = rate_in / rate_out;
    // Three quarters of the block's length: the stop band still starts at the output's Nyquist
    // frequency with the same attenuation, the pass band ends about 250 Hz lower (near 7 kHz
    // instead of 7.2 kHz at 16 kHz), and the filter costs a quarter less.
    const std::vector<double> h = design_lowpass(n_in + 1, centre, centre * kFirLengthShare, rate_in, nyquist);
    auto fir = std::make_unique<Plans>();
    fir->fir = pick_fir_kernel();
    fir->decimation = d;
    fir->fir_taps.assign(d * (n_out + 1), 0.0f);
    for (std::size_t s = 0; s < d; ++s)
      for (std::size_t o = 0; o <= n_out; ++o) {
        const std::size_t base = d * (n_out - o);
        if (base >= s) fir->fir_taps[s * (n_out + 1) + o] = static_cast<float>(h[base - s]);
      }
    // Offsets whose taps are zero in every phase are left out of the loop.
    std::size_t first = n_out + 1, last = 0;
    for (std::size_t s = 0; s < d; ++s)
      for (std::size_t o = 0; o <= n_out; ++o)
        if (fir->fir_taps[s * (n_out + 1) + o] != 0.0f) {
          first = std::min(first, o);
          last = std::max(last, o);
        }
    if (first > last) first = last = 0;
    fir->fir_first = first;
    fir->fir_count = last - first + 1;
    fir->fir_phases.assign(d * 2 * n_out, 0.0f);
    r.plans_ = std::move(fir);
    return r;
  }

  const std::vector<double> h = design_lowpass(n_in + 1, centre, centre, rate_in, nyquist);
  auto plans = std::make_unique<Plans>();
  plans->forward.reset(kiss_fftr_alloc(static_cast<int>(f_in), 0, nullptr, nullptr));
  plans->inverse.reset(kiss_fftr_alloc(static_cast<int>(f_out), 1, nullptr, nullptr));
  if (!plans->forward || !plans->inverse) return fail("resampler: FFT plan allocation failed");
  plans->time_in.assign(f_in, 0.0f);
  plans->time_out.assign(f_out, 0.0f);
  plans->overlap.assign(n_out, 0.0f);
  plans->spectrum_in.assign(n_in + 1, kiss_fft_cpx{0.0f, 0.0f});
  plans->spectrum_out.assign(n_out + 1, kiss_fft_cpx{0.0f, 0.0f});

  // Its spectrum on the 2·N_in grid, folded with the inverse FFT's 1/(2·N_in) scale.
  plans->filter.resize(r.shared_bins_);
  const double scale = 1.0 / static_cast<double>(f_in);
  const double work = static_cast<double>(r.shared_bins_) * static_cast<double>(h.size());
  if (work <= 3e7) {
    std::vector<double> cos_table(f_in), sin_table(f_in);
    for (std::size_t i = 0; i < f_in; ++i) {
      const double angle = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(f_in);
      cos_table[i] = std::cos(angle);
      sin_table[i] = std::sin(angle);
    }
    for (std::size_t k = 0; k < r.shared_bins_; ++k) {
      double re = 0.0, im = 0.0;
      std::size_t phase = 0;  // k·t mod 2·N_in, kept exact in integers
      for (std::size_t t = 0; t < h.size(); ++t) {
        re += h[t] * cos_table[phase];
        im -= h[t] * sin_table[phase];
        phase += k;
        if (phase >= f_in) phase %= f_in;
      }
      plans->filter[k] = kiss_fft_cpx{static_cast<float>(re * scale), static_cast<float>(im * scale)};
    }
  } else {
    // Very long blocks (unusual rates): the filter spectrum through the FFT itself.
    std::fill(plans->time_in.begin(), plans->time_in.end(), 0.0f);
    for (std::size_t t = 0; t < h.size(); ++t) plans->time_in[t] = static_cast<float>(h[t]);
    kiss_fftr(plans->forward.get(), plans->time_in.data(), plans->spectrum_in.data());
    for (std::size_t k = 0; k < r.shared_bins_; ++k)
      plans->filter[k] = kiss_fft_cpx{static_cast<float>(plans->spectrum_in[k].r * scale),
                                      static_cast<float>(plans->spectrum_in[k].i * scale)};
    std::fill(plans->time_in.begin(), plans->time_in.end(), 0.0f);
  }
  r.plans_ = std::move(plans);
  return r;
}

FftResampler::FftResampler(FftResampler&&) noexcept = default;
FftResampler& FftResampler::operator=(FftResampler&&) noexcept = default;
FftResampler::~FftResampler() = default;

Status FftResampler::process(std::span<const float> in, std::span<float> out) {
  const std::size_t n_in = blocks_.input_frames;
  const std::size_t n_out = blocks_.output_frames;
  if (!plans_ || in.size() != n_in || out.size() != n_out)
    return fail(fmt::format("resampler: block of {} in / {} out refused (expects {} / {})", in.size(), out.size(), n_in,
                            n_out));
  Plans& p = *plans_;
  if (p.fir != nullptr) {
    // The current block becomes the second half of each phase; the previous one moves down.
    const std::size_t d = p.decimation;
    for (std::size_t s = 0; s < d; ++s) {
      float* phase = p.fir_phases.data() + s * 2 * n_out;
      std::memmove(phase, phase + n_out, n_out * sizeof(float));
      for (std::size_t k = 0; k < n_out; ++k) phase[n_out + k] = in[d * k + s];
    }
    p.fir(FirKernelArgs{p.fir_taps.data(), p.fir_phases.data(), d, n_out, p.fir_first, p.fir_count, out.data()});
    return {};
  }
  std::copy(in.begin(), in.end(), p.time_in.begin());
  std::fill(p.time_in.begin() + static_cast<std::ptrdiff_t>(n_in), p.time_in.end(), 0.0f);
  kiss_fftr(p.forward.get(), p.time_in.data(), p.spectrum_in.data());
  for (std::size_t k = 0; k < shared_bins_; ++k) {
    const kiss_fft_cpx a = p.spectrum_in[k];
    const kiss_fft_cpx b = p.filter[k];
    p.spectrum_out[k] = kiss_fft_cpx{a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r};
  }
  std::fill(p.spectrum_out.begin() + static_cast<std::ptrdiff_t>(shared_bins_), p.spectrum_out.end(),
            kiss_fft_cpx{0.0f, 0.0f});
  kiss_fftri(p.inverse.get(), p.spectrum_out.data(), p.time_out.data());
  for (std::size_t j = 0; j < n_out; ++j) {
    out[j] = p.time_out[j] + p.overlap[j];
    p.overlap[j] = p.time_out[n_out + j];
  }
  return {};
}

void FftResampler::reset() {
  if (!plans_) return;
  std::fill(plans_->overlap.begin(), plans_->overlap.end(), 0.0f);
  std::fill(plans_->fir_phases.begin(), plans_->fir_phases.end(), 0.0f);
}

}  // namespace virel::audio
