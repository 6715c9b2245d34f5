/*
 * Holds PCM audio in queues, each with a byte count that is adjusted together with the queue, so
 * code that changes a queue directly must keep the count right. The reconnect buffer refuses what
 * does not fit, while the pre-roll and the replay store give up their oldest chunks. Nothing here
 * locks, so callers must not use one store from two threads at once.
 */
#include "stt/audio_buffers.hpp"

#include <algorithm>
#include <limits>
#include <variant>

namespace virel::stt {

std::uint64_t audio_bytes(const SttAudioMessage& message) {
  if (const auto* chunk = std::get_if<SttAudioChunk>(&message)) return chunk->pcm.size();
  return 0;
}

bool chunk_is_voiced(const SttAudioChunk& chunk, std::int16_t resume_peak) {
  return chunk.speech == audio::kSpeechYes || (chunk.speech == audio::kSpeechNoVerdict && chunk.peak >= resume_peak);
}

bool chunk_is_silence(const SttAudioChunk& chunk, std::int16_t resume_peak) {
  if (chunk_is_voiced(chunk, resume_peak)) return false;
  // An empty chunk that is not voiced also passes, since all_of holds for an empty range.
  return std::all_of(chunk.pcm.begin(), chunk.pcm.end(), [](std::uint8_t b) { return b == 0; });
}

bool buffer_unacked_audio(ReconnectBuffer& buffer, SttAudioMessage&& message) {
  const std::uint64_t bytes = audio_bytes(message);
  if (bytes > kBufferByteLimit) return false;
  if (buffer.entries.size() >= kBufferEntryLimit) return false;
  std::uint64_t sum = buffer.bytes + bytes;
  // Unsigned addition wraps, so a sum below its first operand means overflow; the saturated value
  // then fails the limit test.
  if (sum < buffer.bytes) sum = std::numeric_limits<std::uint64_t>::max();
  if (sum > kBufferByteLimit) return false;
  buffer.entries.push_back(std::move(message));
  buffer.bytes = sum;
  return true;
}

Result<ReconnectBuffer> rebuild_reconnect_buffer(ReconnectBuffer&& buffer, std::uint64_t start_count) {
  ReconnectBuffer fresh;
  // Earlier audio uses up part of the limit: with 1,000,000 here, only 440,000 bytes of entries
  // still fit.
  fresh.bytes = start_count;
  while (!buffer.entries.empty()) {
    SttAudioMessage message = std::move(buffer.entries.front());
    buffer.entries.pop_front();
    if (!buffer_unacked_audio(fresh, std::move(message))) return fail(kReconnectOverflow);
  }
  buffer.bytes = 0;
  return fresh;
}

void append_reconnect_buffer(ReconnectBuffer& target, ReconnectBuffer&& source) {
  for (auto& message : source.entries) target.entries.push_back(std::move(message));
  source.entries.clear();
  // The target keeps counting from its own start: the source's count includes its start count.
  std::uint64_t added = 0;
  for (const auto& message : target.entries) added += audio_bytes(message);
  target.bytes = added;
  source.bytes = 0;
}

void WakePreroll::push(SttAudioChunk&& chunk) {
  bytes += chunk.pcm.size();
  chunks.push_back(std::move(chunk));
}

std::optional<SttAudioChunk> WakePreroll::pop_front() {
  if (chunks.empty()) return std::nullopt;
  SttAudioChunk chunk = std::move(chunks.front());
  chunks.pop_front();
  bytes -= chunk.pcm.size();
  return chunk;
}

void WakePreroll::trim() {
  while (bytes > kPrerollSilenceBytes && chunks.size() > 1) pop_front();
}

void ReplayStore::record(const SttAudioChunk& chunk, bool voiced, runtime::SteadyTime now) {
  const std::uint64_t length = chunk.pcm.size();
  if (skip_bytes >= length && skip_bytes > 0) {
    skip_bytes -= length;
    return;
  }
  if (tokens_seen) return;
  // Noted before the budget test, so the instant is kept even if the chunk is too large to store.
  if (voiced && !first_voiced) first_voiced = now;
  if (length > budget) {
    trimmed = true;
    return;
  }
  // `length` is within the budget here, so an empty queue always has room. With a budget of 10,000
  // and three 3,200-byte chunks held, a fourth makes 12,800, so one is dropped.
  while (!entries.empty() && bytes + length > budget) {
    bytes -= entries.front().pcm.size();
    entries.pop_front();
    trimmed = true;
  }
  entries.push_back(chunk);
  bytes += length;
}

// The budget, `skip_bytes`, `tokens_seen` and the other flags keep their values.
void ReplayStore::clear() {
  entries.clear();
  bytes = 0;
  trimmed = false;
  first_voiced.reset();
}

}  // namespace virel::stt
