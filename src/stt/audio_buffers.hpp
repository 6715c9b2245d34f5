// The three stores of audio that keep an STT session from losing words while it cannot send:
// the reconnect buffer (every message that arrived while the session was busy, at most 45 s of
// audio or 1024 entries), the wake pre-roll (chunks collected before the socket opens) and the
// replay store (what was sent in an attempt before its first word came back).
#pragma once
#include <cstdint>
#include <deque>
#include <optional>

#include "audio/stt_feed.hpp"
#include "runtime/clock.hpp"
#include "runtime/result.hpp"

namespace virel::stt {

using audio::SttAudioChunk;
using audio::SttAudioMessage;

inline constexpr std::uint64_t kBufferByteLimit = 1'440'000;  // 45 s of 16 kHz 16-bit mono
inline constexpr std::size_t kBufferEntryLimit = 1024;
inline constexpr std::uint64_t kPrerollSilenceBytes = 16'000;  // 0.5 s
inline constexpr const char* kReconnectOverflow = "STT reconnect buffer reached 45 seconds without a persistence ACK";

// PCM bytes of a message (0 for watermark requests and mute markers).
std::uint64_t audio_bytes(const SttAudioMessage& message);

// Voiced: the model heard speech, or gave no verdict and the peak reached `resume_peak`.
bool chunk_is_voiced(const SttAudioChunk& chunk, std::int16_t resume_peak);
// Silence: not voiced and every byte zero.
bool chunk_is_silence(const SttAudioChunk& chunk, std::int16_t resume_peak);

struct ReconnectBuffer {
  std::deque<SttAudioMessage> entries;
  std::uint64_t bytes = 0;  // running count while filling (starts at the pre-roll's bytes)
};

// Appends the message, or refuses (and drops) it: a chunk above 1,440,000 bytes, a count that
// would pass 1,440,000 (saturating), or 1024 entries held already.
bool buffer_unacked_audio(ReconnectBuffer& buffer, SttAudioMessage&& message);
// Moves every entry into a fresh buffer counted from `start_count`; fails with the overflow text
// (the refused entry and those after it are dropped).
Result<ReconnectBuffer> rebuild_reconnect_buffer(ReconnectBuffer&& buffer, std::uint64_t start_count);
// Moves all of `source` behind `target`, in order.
void append_reconnect_buffer(ReconnectBuffer& target, ReconnectBuffer&& source);

struct WakePreroll {
  std::deque<SttAudioChunk> chunks;
  std::uint64_t bytes = 0;

  void push(SttAudioChunk&& chunk);
  std::optional<SttAudioChunk> pop_front();
  bool empty() const { return chunks.empty(); }
  // While more than 16,000 bytes and more than one chunk are held, drops the oldest chunk.
  void trim();
};

struct ReplayStore {
  std::deque<SttAudioChunk> entries;
  std::uint64_t bytes = 0;
  std::uint64_t budget = kBufferByteLimit;
  std::optional<runtime::SteadyTime> first_voiced;
  bool in_recovery = false;
  bool stall_logged = false;
  bool tokens_seen = false;
  bool trimmed = false;
  std::uint64_t skip_bytes = 0;

  // After a chunk was sent in an attempt.
  void record(const SttAudioChunk& chunk, bool voiced, runtime::SteadyTime now);
  // Entries, bytes, trimmed and the first voiced instant.
  void clear();
};

}  // namespace virel::stt
