// Channel resampler: downmix, fixed-block FFT resampling to 16 kHz, delay skip and exact flush.
#include "audio/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "runtime/log.hpp"

namespace virel::audio {

// 128-bit intermediates for exact products of counts and rates.
__extension__ typedef unsigned __int128 u128;

// At 16000 Hz the record is returned without a resampler and with block_in at 0, and later calls
// test the missing resampler to choose pass-through. Both zero inputs are replaced before use,
// because the channel count and the rate serve as divisors later.
ChannelResampler new_channel_resampler(std::uint32_t input_rate, std::uint16_t channels) {
  ChannelResampler r;
  r.channels = std::max<std::uint16_t>(channels, 1);
  if (channels == 0) log::warn(kResampleLogTarget, "resampler: channels=0 — fallback to mono");
  if (input_rate == 0) {
    log::warn(kResampleLogTarget, "resampler: input_rate=0 — fallback на TARGET_SAMPLE_RATE");
    input_rate = TARGET_SAMPLE_RATE;
  }
  r.input_rate = input_rate;
  if (input_rate == TARGET_SAMPLE_RATE) return r;

  // Ten milliseconds of input: 48000 Hz gives 480 frames. The division truncates, so a rate below
  // 100 would give 0, hence the floor of 1.
  std::size_t chunk = input_rate / 100;
  if (chunk <= 1) chunk = 1;
  auto resampler = FftResampler::create(input_rate, TARGET_SAMPLE_RATE, chunk);
  if (!resampler) {
    // Both rates are non-zero here, so construction cannot fail.
    log::error(kResampleLogTarget, "resampler: construction failed: {}", resampler.error());
    std::abort();
  }
  // Buffer sizes come from the built resampler, not from `chunk`, because run_block aborts if a
  // block is refused.
  r.block_in = resampler->input_frames();
  r.input_block.assign(r.block_in, 0.0f);
  r.output_block.assign(resampler->output_frames(), 0.0f);
  r.pending.reserve(2 * r.block_in);
  r.delay_remaining = resampler->output_delay();
  r.resampler = std::move(*resampler);
  return r;
}

namespace {

// Runs one block; a refusal would mean the record's own buffers were resized, a broken invariant.
void run_block(ChannelResampler& r, std::span<const float> in) {
  auto status = r.resampler->process(in, r.output_block);
  if (!status) {
    log::error(kResampleLogTarget, "resampler: {}", status.error());
    std::abort();
  }
}

float finite_or_zero(float x) { return std::isfinite(x) ? x : 0.0f; }

#if defined(__x86_64__)
// x − x is 0 exactly when x is finite (NaN for infinities and NaN): a mask without branches.
__m128 finite_or_zero(__m128 x) { return _mm_and_ps(_mm_cmpeq_ps(_mm_sub_ps(x, x), _mm_setzero_ps()), x); }
#endif

// Appends the downmixed mono frames of `samples` to `out`. Mono and stereo, nearly every device,
// go four frames at a time; the arithmetic is the same as the general loop's (a sum from zero in
// channel order, then the division by the channel count, exact for two).
void downmix_into(std::span<const float> samples, std::size_t channels, std::size_t frames, std::vector<float>& out) {
  // `out` may already hold samples, as `pending` does between pushes, so writing starts after
  // them. The pointer is taken after the resize, which may move the storage.
  const std::size_t base = out.size();
  out.resize(base + frames);
  float* dst = out.data() + base;
  const float* src = samples.data();
  std::size_t i = 0;
  if (channels == 1) {
#if defined(__x86_64__)
    for (; i + 4 <= frames; i += 4) _mm_storeu_ps(dst + i, finite_or_zero(_mm_loadu_ps(src + i)));
#endif
    for (; i < frames; ++i) dst[i] = finite_or_zero(src[i]);
    return;
  }
#if defined(__x86_64__)
  if (channels == 2) {
    const __m128 half = _mm_set1_ps(0.5f);
    // Four stereo frames are eight floats: a = L0 R0 L1 R1 and b = L2 R2 L3 R3, which the shuffles
    // split into L0..L3 and R0..R3. The bound keeps both loads inside the input; up to three
    // leftover frames go to the general loop.
    for (; i + 4 <= frames; i += 4) {
      const __m128 a = finite_or_zero(_mm_loadu_ps(src + 2 * i));
      const __m128 b = finite_or_zero(_mm_loadu_ps(src + 2 * i + 4));
      const __m128 left = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
      const __m128 right = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
      // Adding to zero first matches the general loop even in the sign of zero: two −0 samples
      // give +0 on both paths.
      _mm_storeu_ps(dst + i, _mm_mul_ps(_mm_add_ps(_mm_add_ps(_mm_setzero_ps(), left), right), half));
    }
  }
#endif
  const float divisor = static_cast<float>(channels);
  // Continues from wherever the vector loop stopped. A non-finite sample adds 0 but still counts
  // in the divisor: 0.3, NaN, 0.3 on three channels gives 0.2.
  for (; i < frames; ++i) {
    float sum = 0.0f;
    const float* frame = src + i * channels;
    for (std::size_t c = 0; c < channels; ++c) sum += finite_or_zero(frame[c]);
    dst[i] = sum / divisor;
  }
}

}  // namespace

// The delay is taken off before the limit applies, and discarded frames do not count in total_out.
// With 100 delay frames left, a block of 160 yields 60; a limit of 20 would keep 20 of those and
// drop the other 40.
void resampler_output(ChannelResampler& r, std::size_t produced, std::vector<float>& out, std::size_t limit) {
  const std::size_t skip = std::min(produced, r.delay_remaining);
  r.delay_remaining -= skip;
  const std::size_t n = std::min(limit, produced - skip);
  out.insert(out.end(), r.output_block.begin() + static_cast<std::ptrdiff_t>(skip),
             r.output_block.begin() + static_cast<std::ptrdiff_t>(skip + n));
  r.total_out += n;
}

std::vector<float> resample_frame(ChannelResampler& r, std::span<const float> samples) {
  const std::size_t frames = samples.size() / r.channels;
  if (frames == 0) return {};
  r.total_in += frames;
  if (!r.resampler) {
    std::vector<float> mono;
    downmix_into(samples, r.channels, frames, mono);
    r.total_out += frames;
    return mono;
  }
  downmix_into(samples, r.channels, frames, r.pending);
  std::vector<float> result;
  const std::size_t n_out = r.output_block.size();
  const std::size_t blocks = r.pending.size() / r.block_in;
  if (blocks > 0) result.reserve(blocks * n_out);
  std::size_t offset = 0;
  // Whole blocks are consumed through an offset and erased once afterwards, so the remainder
  // shifts only once. With 1100 pending frames and a block of 480, two blocks run and 140 frames
  // stay.
  while (r.pending.size() - offset >= r.block_in) {
    run_block(r, std::span<const float>(r.pending.data() + offset, r.block_in));
    offset += r.block_in;
    resampler_output(r, n_out, result);
  }
  if (offset > 0) r.pending.erase(r.pending.begin(), r.pending.begin() + static_cast<std::ptrdiff_t>(offset));
  return result;
}

std::vector<float> resample_chunk(ChannelResampler& r) {
  std::vector<float> out;
  if (!r.resampler) return out;
  // Computed from the running totals, so rounding does not add up over repeated flushes: 1000
  // frames at 44100 Hz give 362. The product is formed in 128 bits, so it cannot overflow.
  const auto expected = static_cast<std::uint64_t>(static_cast<u128>(r.total_in) * TARGET_SAMPLE_RATE /
                                                    r.input_rate);
  const std::size_t n_out = r.output_block.size();
  if (!r.pending.empty()) {
    // A push leaves fewer than block_in frames pending, so the copy fits and the rest of the block
    // is silence.
    std::fill(r.input_block.begin(), r.input_block.end(), 0.0f);
    std::copy(r.pending.begin(), r.pending.end(), r.input_block.begin());
    r.pending.clear();
    run_block(r, r.input_block);
    // Both counts are unsigned, so the comparison prevents a wrap to a huge limit when nothing is
    // missing.
    const std::uint64_t missing = expected > r.total_out ? expected - r.total_out : 0;
    resampler_output(r, n_out, out, static_cast<std::size_t>(missing));
  }
  std::fill(r.input_block.begin(), r.input_block.end(), 0.0f);
  // Silent blocks push out what the filter still holds. Several may be needed, since the start-up
  // delay can swallow a block's output; the limit cuts the last one at the exact count.
  while (r.total_out < expected) {
    run_block(r, r.input_block);
    resampler_output(r, n_out, out, static_cast<std::size_t>(expected - r.total_out));
  }
  return out;
}

Nanos resampler_backlog(const ChannelResampler& r) {
  const double rate = r.input_rate == 0 ? TARGET_SAMPLE_RATE : r.input_rate;
  const double held = static_cast<double>(r.total_in) / rate -
                      static_cast<double>(r.total_out) / static_cast<double>(TARGET_SAMPLE_RATE);
  // Output ahead of the input counts as no backlog. After 1000 frames in at 44100 Hz and 362 out,
  // about 50.7 µs remain, the fraction the flush rounds away.
  if (!(held > 0.0)) return Nanos(0);
  return Nanos(static_cast<std::int64_t>(std::nearbyint(held * 1e9)));
}

}  // namespace virel::audio
