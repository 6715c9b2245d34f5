// A synchronous FFT resampler for one channel at a fixed rational ratio.
//
// Every call consumes exactly input_frames() samples and produces exactly output_frames()
// samples. Inside, each input block is zero-padded to twice its length, taken to the frequency
// domain with a real FFT, multiplied by the spectrum of a Kaiser-windowed sinc low-pass (cut
// below the lower of the two Nyquist frequencies, so nothing aliases), cut or zero-extended to
// the output block's spectrum and brought back with an inverse FFT of twice the output block;
// the two halves overlap-add with the previous block. The filter is centred so that the output
// lags the input by exactly output_delay() = floor(output_frames / 2) output frames.
//
// When the input rate is a small whole multiple D of the output rate (32, 48 and 96 kHz to
// 16 kHz), the same kind of filter, three quarters as long, runs instead as a polyphase FIR
// that computes only the kept output samples: same blocks, same delay, same stop band (from the
// output's Nyquist frequency, at least 120 dB down), pass band to about 7 kHz at 16 kHz.
//
// All buffers are allocated at construction; process() allocates nothing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "runtime/result.hpp"

namespace virel::audio {

// Block sizes of a resampler from rate_in to rate_out for a requested chunk of input frames:
// the smallest whole multiple of the exact ratio's input block that covers the chunk.
struct ResamplerBlocks {
  std::size_t input_frames = 0;
  std::size_t output_frames = 0;
};
ResamplerBlocks fft_resampler_blocks(std::uint32_t rate_in, std::uint32_t rate_out, std::size_t chunk);

class FftResampler {
 public:
  // Fails only for a zero rate or chunk.
  static Result<FftResampler> create(std::uint32_t rate_in, std::uint32_t rate_out, std::size_t chunk);

  FftResampler(FftResampler&&) noexcept;
  FftResampler& operator=(FftResampler&&) noexcept;
  ~FftResampler();

  std::size_t input_frames() const { return blocks_.input_frames; }
  std::size_t output_frames() const { return blocks_.output_frames; }
  std::size_t output_delay() const { return blocks_.output_frames / 2; }

  // in.size() must be input_frames() and out.size() output_frames(); other sizes are refused.
  Status process(std::span<const float> in, std::span<float> out);

  // Forgets the overlap carried from earlier blocks.
  void reset();

 private:
  struct Plans;
  FftResampler() = default;

  ResamplerBlocks blocks_;
  std::size_t shared_bins_ = 0;          // spectrum bins carried from input to output
  std::unique_ptr<Plans> plans_;         // kissfft plans, filter spectrum and work buffers
};

}  // namespace virel::audio
