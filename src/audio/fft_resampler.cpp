// Synchronous FFT resampler on kissfft (see fft_resampler.hpp for the design).
#include "audio/fft_resampler.hpp"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include <fmt/format.h>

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

// Kaiser-windowed sinc low-pass over taps 0..taps-1 centred at `centre` (input samples), with
// a cut-off below `nyquist_hz`, normalised to unit gain at DC.
std::vector<double> design_lowpass(std::size_t taps, double centre, double rate_hz, double nyquist_hz) {
  std::vector<double> h(taps, 0.0);
  if (centre < 0.5) {  // too short to filter: pass the block through
    h[static_cast<std::size_t>(std::lround(centre))] = 1.0;
    return h;
  }
  const double order = 2.0 * centre;
  const double transition_hz = (kStopbandDb - 7.95) / (2.285 * 2.0 * std::numbers::pi * order) * rate_hz;
  const double cutoff_hz = std::max(nyquist_hz - transition_hz / 2.0, nyquist_hz / 2.0);
  const double fc = cutoff_hz / rate_hz;  // cycles per input sample
  const double beta = kaiser_beta(kStopbandDb);
  const double i0_beta = bessel_i0(beta);
  double sum = 0.0;
  for (std::size_t t = 0; t < taps; ++t) {
    const double x = static_cast<double>(t) - centre;
    const double r = x / centre;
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

  auto plans = std::make_unique<Plans>();
  plans->forward.reset(kiss_fftr_alloc(static_cast<int>(f_in), 0, nullptr, nullptr));
  plans->inverse.reset(kiss_fftr_alloc(static_cast<int>(f_out), 1, nullptr, nullptr));
  if (!plans->forward || !plans->inverse) return fail("resampler: FFT plan allocation failed");
  plans->time_in.assign(f_in, 0.0f);
  plans->time_out.assign(f_out, 0.0f);
  plans->overlap.assign(n_out, 0.0f);
  plans->spectrum_in.assign(n_in + 1, kiss_fft_cpx{0.0f, 0.0f});
  plans->spectrum_out.assign(n_out + 1, kiss_fft_cpx{0.0f, 0.0f});

  // The filter's centre sits exactly floor(N_out/2) output frames into the block, so the whole
  // resampler lags by that many output frames.
  const double centre = static_cast<double>(n_out / 2) * static_cast<double>(n_in) / static_cast<double>(n_out);
  const double nyquist = std::min(rate_in, rate_out) / 2.0;
  const std::vector<double> h = design_lowpass(n_in + 1, centre, rate_in, nyquist);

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
  if (plans_) std::fill(plans_->overlap.begin(), plans_->overlap.end(), 0.0f);
}

}  // namespace virel::audio
