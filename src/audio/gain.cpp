// Gain control, soft limiter and PCM chunking of one channel (see gain.hpp).
#include "audio/gain.hpp"

#include <algorithm>
#include <cmath>

#include "runtime/env.hpp"
#include "runtime/log.hpp"

namespace virel::audio {

// Turns blocks of channel audio into timed PCM chunks. A block passes the gate first, then its raw
// peak is taken, then gain and limiter run in place, and the result is appended as bytes to
// PcmState. Once enough bytes are held they leave as one chunk through a try-send; send_stt_chunk
// flushes a shorter remainder. The caller must set pcm_timestamp before a chunk is due, because a
// chunk without one is an error.
GainControl new_gain_control(bool requested) {
  GainControl agc;
  agc.enabled = requested && env::switch_on("VIREL_ASSISTANT_AGC");
  return agc;
}

std::string_view send_refusal_text(SendRefusal refusal) {
  return refusal == SendRefusal::full ? "no available capacity" : "channel closed";
}

// The sender is kept as a plain pointer, so it must outlive the state.
PcmState new_pcm_state(SttChunkSender* sender) {
  PcmState state;
  state.pcm.reserve(kPcmReserveBytes);
  state.stt_sender = sender;
  return state;
}

std::uint8_t speech_flag(const Vad& gate, bool vad_active) {
  if (!vad_active) return kSpeechNoVerdict;
  return gate.speaking ? kSpeechYes : kSpeechNo;
}

std::int16_t peak_sample(float peak) {
  // NaN would pass through clamp, and converting it to an integer is undefined. A peak of 0.5
  // gives 16383.5, hence 16383.
  if (std::isnan(peak)) return 0;
  const float v = std::clamp(peak * 32767.0f, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(v);  // truncates toward zero
}

namespace {

// A sample as 16-bit PCM: × 32767, clamped, truncated toward zero; NaN is silence.
std::int16_t to_pcm16(float x) {
  if (std::isnan(x)) return 0;
  return static_cast<std::int16_t>(std::clamp(x * 32767.0f, -32768.0f, 32767.0f));
}

// Needs a non-empty block, since the mean divides by n; the caller returns early on an empty one.
void apply_gain_control(std::span<float> block, Vad& gate, GainControl& agc) {
  const std::size_t n = block.size();
  double sum_sq = 0.0;
  for (float x : block) sum_sq += static_cast<double>(x) * static_cast<double>(x);
  const float rms = static_cast<float>(std::sqrt(sum_sq / static_cast<double>(n)));
  const float t = static_cast<float>(n) / 1600.0f;  // block length in units of 100 ms
  // Raising to the power t makes smoothing independent of block size: 160 samples give t = 0.1,
  // and ten such blocks together keep 0.9 of the old level.
  const float c = std::pow(agc.smoothing, t);
  agc.smoothed_rms = (1.0f - c) * rms + c * agc.smoothed_rms;
  if (gate.speaking && rms > agc.gate_rms) {
    const float desired = std::clamp(agc.target_rms / std::max(rms, 1e-6f), agc.min_gain, agc.max_gain);
    // k is the share of the distance left over. At t = 1, gain 1 and desired 2, k is 0.85 and the
    // gain becomes 1.15.
    const float k = agc.gain < desired ? std::pow(1.0f - agc.rise, t) : std::pow(1.0f - agc.fall, t);
    agc.gain = agc.gain + (desired - agc.gain) * (1.0f - k);
  }
  const float knee = 0.9f * agc.ceiling;
  const float range = agc.ceiling - knee;
  const float gain = agc.gain;
  for (float& x : block) {
    float y = x * gain;
    const float a = std::abs(y);
    // tanh stays within 1, so the ceiling holds: with knee 0.873 and range 0.097, a level of 0.97
    // comes out near 0.947.
    if (a > knee) y = std::copysign(knee + range * std::tanh((a - knee) / range), y);
    x = y;
  }
}

Status refused(SendRefusal refusal) { return fail(std::string(send_refusal_text(refusal))); }

}  // namespace

Status process_channel_audio(std::span<float> block, Vad& gate, GainControl& agc, PcmState& state) {
  if (block.empty()) return {};
  vad_process(gate, block);
  for (float x : block) {
    const float a = std::abs(x);
    if (a > state.peak) state.peak = a;  // NaN never compares greater
  }
  if (agc.enabled) apply_gain_control(block, gate, agc);

  const std::size_t base = state.pcm.size();
  state.pcm.resize(base + 2 * block.size());
  std::uint8_t* out = state.pcm.data() + base;
  for (float x : block) {
    const auto v = static_cast<std::uint16_t>(to_pcm16(x));
    *out++ = static_cast<std::uint8_t>(v & 0xFF);
    *out++ = static_cast<std::uint8_t>(v >> 8);
  }
  // Blocks are appended whole, so a chunk can exceed the minimum: 512-sample blocks add 1024 bytes
  // each and leave as 2048.
  if (state.pcm.size() < kChunkBytes) return {};

  SttAudioChunk chunk;
  chunk.pcm = std::move(state.pcm);
  state.pcm = std::vector<std::uint8_t>();
  state.pcm.reserve(kPcmReserveBytes);
  if (!state.pcm_timestamp) return fail("missing PCM capture timestamp");
  chunk.captured_at = *state.pcm_timestamp;
  // bytes / 32000 s, exactly: 31250 ns per byte.
  *state.pcm_timestamp += Nanos(static_cast<std::int64_t>(chunk.pcm.size()) * 31250);
  // Without a sender the PCM is dropped, but the timestamp has still moved on by its length.
  if (state.stt_sender == nullptr) {
    state.peak = 0.0f;
    return {};
  }
  chunk.peak = peak_sample(state.peak);
  chunk.speech = speech_flag(gate, state.vad_active);
  auto sent = state.stt_sender->try_send_chunk(std::move(chunk));
  if (!sent) return refused(sent.error());
  state.peak = 0.0f;
  return {};
}

Status send_stt_chunk(PcmState& state, std::uint8_t speech) {
  std::vector<std::uint8_t> taken = std::move(state.pcm);
  state.pcm = std::vector<std::uint8_t>();
  state.pcm.reserve(kPcmReserveBytes);
  // With nothing to send, the state is still cleared for the next stretch of audio.
  if (state.stt_sender == nullptr || taken.empty()) {
    state.peak = 0.0f;
    state.pcm_timestamp.reset();
    return {};
  }
  if (!state.pcm_timestamp) return fail("missing PCM capture timestamp");
  SttAudioChunk chunk{std::move(taken), *state.pcm_timestamp, peak_sample(state.peak), speech};
  auto sent = state.stt_sender->try_send_chunk(std::move(chunk));
  if (!sent) return refused(sent.error());
  state.peak = 0.0f;
  state.pcm_timestamp.reset();
  return {};
}

void reset_pcm_state(PcmState& state) {
  state.pcm = std::vector<std::uint8_t>();
  state.pcm.reserve(kPcmReserveBytes);
  state.peak = 0.0f;
  state.pcm_timestamp.reset();
}

void report_agc_stats(const GainControl& agc, const Vad& gate, bool vad_active, std::string_view speaker) {
  // The floor keeps log10 finite at zero level, giving -180; a level of 0.1 gives -20.
  const float dbfs = 20.0f * std::log10(std::max(agc.smoothed_rms, 1e-9f));
  log::emit_with(log::Level::info, kCommandsLogTarget,
                 {log::field("speaker", speaker), log::field("vad_active", vad_active),
                  log::field("speech", gate.speaking), log::field("agc_gain", agc.gain),
                  log::field("in_rms", agc.smoothed_rms), log::field("in_dbfs", dbfs)},
                 "agc stats");
}

}  // namespace virel::audio
