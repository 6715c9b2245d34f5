// The per-channel step after resampling: the voice-activity gate labels each 16 kHz block, the
// automatic gain control (adapting only while the gate hears speech) and its soft limiter shape
// it, and the samples become 16-bit little-endian PCM collected into chunks of at least 50 ms
// (1600 bytes). Each chunk goes to the channel's speech-to-text queue with the capture instant
// of its first sample, its peak and its speech flag; the hand-off never waits.
//
// One GainControl and one PcmState per channel, owned by the channel's pipeline task.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "audio/audio_frame.hpp"
#include "audio/vad.hpp"
#include "runtime/result.hpp"

namespace virel::audio {

inline constexpr std::size_t kChunkBytes = 1600;       // 50 ms of 16-bit mono at 16 kHz
inline constexpr std::size_t kPcmReserveBytes = 3200;  // two chunks

// Speech flag of a chunk.
inline constexpr std::uint8_t kSpeechNo = 0;
inline constexpr std::uint8_t kSpeechYes = 1;
inline constexpr std::uint8_t kSpeechNoVerdict = 2;  // the voice model is not active

struct GainControl {
  float gain = 1.0f;
  float smoothed_rms = 0.0f;  // input level before gain, smoothed over time
  float target_rms = 0.1f;
  float max_gain = 8.0f;
  float min_gain = 0.5f;
  float rise = 0.15f;          // share of the way to the desired gain per 100 ms when rising
  float fall = 0.3f;           // the same when falling
  float gate_rms = 0.0032f;    // blocks at or below this level never change the gain
  float ceiling = 0.97f;       // limiter ceiling; knee at 0.9 × ceiling
  float smoothing = 0.9f;      // share of the old smoothed level kept per 100 ms
  bool enabled = true;
};

// Gain control for a channel: on when requested and the VIREL_ASSISTANT_AGC switch is on.
GainControl new_gain_control(bool requested);

// One chunk for the channel's speech-to-text queue.
struct SttAudioChunk {
  std::vector<std::uint8_t> pcm;  // 16-bit signed little-endian mono at 16 kHz
  Instant captured_at{};          // capture instant of the first sample
  std::int16_t peak = 0;          // the chunk's peak as a sample value
  std::uint8_t speech = kSpeechNoVerdict;
};

// Why a try-send was refused.
enum class SendRefusal : std::uint8_t { full, closed };
std::string_view send_refusal_text(SendRefusal refusal);  // "no available capacity", "channel closed"

// The sending end of a channel's speech-to-text audio queue as this step needs it: a try-send
// that never waits. The pipeline adapts its bounded queue to it.
class SttChunkSender {
 public:
  virtual ~SttChunkSender() = default;
  virtual std::expected<void, SendRefusal> try_send_chunk(SttAudioChunk&& chunk) = 0;
};

// The channel's PCM accumulator beside the gain control.
struct PcmState {
  std::vector<std::uint8_t> pcm;        // PCM not yet handed on
  float peak = 0.0f;                    // highest |x| (before gain) since the last hand-off
  std::optional<Instant> pcm_timestamp; // capture instant of the first sample in pcm
  bool vad_active = false;              // the voice model is ready
  SttChunkSender* stt_sender = nullptr; // null: speech-to-text is off for the channel
};

PcmState new_pcm_state(SttChunkSender* sender);

// The speech flag to send: the gate's state when the model is active, else no verdict.
std::uint8_t speech_flag(const Vad& gate, bool vad_active);

// The peak as a sample value: × 32767, clamped to the 16-bit range, truncated toward zero.
std::int16_t peak_sample(float peak);

// The step for one block of 16 kHz mono samples; changes the block in place (gain, limiter).
// Errors: "missing PCM capture timestamp", "no available capacity", "channel closed".
Status process_channel_audio(std::span<float> block, Vad& gate, GainControl& agc, PcmState& state);

// Hands on whatever pcm holds, of any length, with the caller's speech flag.
Status send_stt_chunk(PcmState& state, std::uint8_t speech);

// At a mute boundary: pcm discarded, peak 0, no timestamp; the gain is kept.
void reset_pcm_state(PcmState& state);

// Writes INFO "agc stats" for the channel; nothing is reset.
void report_agc_stats(const GainControl& agc, const Vad& gate, bool vad_active, std::string_view speaker);

}  // namespace virel::audio
