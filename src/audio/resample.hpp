// The channel resampler: turns one capture channel's interleaved frames at the device rate into
// 16 kHz mono. It downmixes each frame, feeds the FFT resampler in its fixed input blocks,
// discards the resampler's start-up delay so the output lines up with the input, and at a
// flush drains the tail so that the 16 kHz frame count matches the input duration exactly.
//
// One record per channel, owned by the channel's pipeline task; nothing is shared or locked.
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "audio/audio_frame.hpp"
#include "audio/fft_resampler.hpp"

namespace virel::audio {

inline constexpr std::uint32_t TARGET_SAMPLE_RATE = 16000;
inline constexpr std::string_view kResampleLogTarget = "virel_assistant_lib::audio::resample";

struct ChannelResampler {
  std::uint32_t input_rate = TARGET_SAMPLE_RATE;  // 16000 also when the device reported 0
  std::uint16_t channels = 1;                     // at least 1
  std::optional<FftResampler> resampler;          // absent at 16000 Hz: frames pass through
  std::size_t block_in = 0;                       // N_in (0 without resampler)
  std::vector<float> pending;                     // mono frames not yet processed (< N_in after a push)
  std::vector<float> input_block;                 // N_in
  std::vector<float> output_block;                // N_out
  std::size_t delay_remaining = 0;                // output frames still to discard
  std::uint64_t total_in = 0;                     // mono frames pushed since construction
  std::uint64_t total_out = 0;                    // 16 kHz frames emitted since construction
};

// Never fails: a rate of 0 is logged and treated as 16000 Hz, a channel count of 0 as 1.
ChannelResampler new_channel_resampler(std::uint32_t input_rate, std::uint16_t channels);

// Pushes one frame's interleaved samples; returns the 16 kHz mono samples that became
// available (possibly none). A trailing partial frame is ignored. Non-finite samples are taken
// as silence so that one bad sample cannot poison the filter, the voice model or the gain.
std::vector<float> resample_frame(ChannelResampler& r, std::span<const float> samples);

// The flush: returns the tail that brings total_out to floor(total_in · 16000 / input_rate).
std::vector<float> resample_chunk(ChannelResampler& r);

// Moves up to `limit` of the `produced` frames of the output block into `out`, after the delay.
void resampler_output(ChannelResampler& r, std::size_t produced, std::vector<float>& out,
                      std::size_t limit = std::numeric_limits<std::size_t>::max());

// Audio held inside the resampler: max(0, total_in / input_rate − total_out / 16000) seconds.
Nanos resampler_backlog(const ChannelResampler& r);

}  // namespace virel::audio
