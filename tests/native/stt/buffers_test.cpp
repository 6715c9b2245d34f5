// Reconnect buffer limits, the wake pre-roll trim and the replay store.
#include <gtest/gtest.h>

#include "stt/audio_buffers.hpp"

namespace {

using namespace virel::stt;
using virel::audio::SttMuteBoundary;

// `bytes` is a PCM byte count, not a sample count. `peak` is stored as given and not measured from
// `fill`, so a test can set the two against each other. The default fill of 1 makes 16-bit samples
// of 0x0101 = 257, which are not digital silence.
SttAudioChunk chunk(std::size_t bytes, std::uint8_t fill = 1, std::uint8_t speech = virel::audio::kSpeechNo, std::int16_t peak = 0) {
  SttAudioChunk c;
  c.pcm.assign(bytes, fill);
  c.speech = speech;
  c.peak = peak;
  return c;
}

// Two limits apply separately: 900 chunks of 1600 bytes reach 1,440,000 bytes, while the entry
// count stops at 1024. A full byte count therefore still admits a marker as entry 901.
TEST(ReconnectBuffer, ByteAndEntryLimits) {
  ReconnectBuffer buffer;
  for (int i = 0; i < 900; ++i) ASSERT_TRUE(buffer_unacked_audio(buffer, chunk(1600))) << i;
  EXPECT_EQ(buffer.bytes, 1'440'000u);
  EXPECT_FALSE(buffer_unacked_audio(buffer, chunk(1600)));
  EXPECT_TRUE(buffer_unacked_audio(buffer, SttMuteBoundary{})) << "markers carry no bytes";
  EXPECT_EQ(buffer.entries.size(), 901u);

  // These markers add no bytes, so it is the entry limit alone that refuses even a 2-byte chunk.
  ReconnectBuffer markers;
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(buffer_unacked_audio(markers, SttMuteBoundary{}));
  EXPECT_FALSE(buffer_unacked_audio(markers, SttMuteBoundary{}));
  EXPECT_FALSE(buffer_unacked_audio(markers, chunk(2)));

  ReconnectBuffer huge;
  EXPECT_FALSE(buffer_unacked_audio(huge, chunk(1'440'001)));
  // A wrapping sum would give (2^64 - 2) + 10 = 8, which would look like a nearly empty buffer.
  huge.bytes = std::numeric_limits<std::uint64_t>::max() - 1;
  EXPECT_FALSE(buffer_unacked_audio(huge, chunk(10))) << "the sum saturates instead of wrapping";
}

TEST(ReconnectBuffer, RebuildCountsFromThePrerollAndKeepsOrder) {
  ReconnectBuffer buffer;
  for (int i = 0; i < 712; ++i) ASSERT_TRUE(buffer_unacked_audio(buffer, chunk(1600, static_cast<std::uint8_t>(i))));
  // 300,000 bytes in the pre-roll leave room for 1,140,000 more: 712 chunks (1,139,200 bytes) fit.
  auto rebuilt = rebuild_reconnect_buffer(std::move(buffer), 300'000);
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  EXPECT_EQ(rebuilt->bytes, 300'000u + 712u * 1600u);
  EXPECT_EQ(std::get<SttAudioChunk>(rebuilt->entries[5]).pcm[0], 5);
  ASSERT_TRUE(buffer_unacked_audio(*rebuilt, chunk(800)));
  EXPECT_FALSE(buffer_unacked_audio(*rebuilt, chunk(1)));
  // The entries now hold 1,139,200 + 800 = 1,140,000 bytes, so a pre-roll of 300,001 goes one byte
  // over the limit and the rebuild fails.
  auto over = rebuild_reconnect_buffer(std::move(*rebuilt), 300'001);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "STT reconnect buffer reached 45 seconds without a persistence ACK");

  ReconnectBuffer target, source;
  buffer_unacked_audio(target, chunk(10, 1));
  buffer_unacked_audio(source, chunk(10, 2));
  buffer_unacked_audio(source, chunk(10, 3));
  append_reconnect_buffer(target, std::move(source));
  ASSERT_EQ(target.entries.size(), 3u);
  EXPECT_EQ(std::get<SttAudioChunk>(target.entries[2]).pcm[0], 3);
  EXPECT_TRUE(source.entries.empty());
}

// Trimming after each push leaves 10 chunks of 1600 zero bytes: 16,000 bytes, or 500 ms at 32
// bytes per millisecond.
TEST(WakePreroll, SilenceTrimKeepsHalfASecond) {
  WakePreroll preroll;
  for (int i = 0; i < 100; ++i) {
    preroll.push(chunk(1600, 0));
    preroll.trim();
  }
  EXPECT_EQ(preroll.chunks.size(), 10u);
  EXPECT_EQ(preroll.bytes, 16'000u);
  WakePreroll big;
  big.push(chunk(40'000, 0));
  big.trim();
  EXPECT_EQ(big.chunks.size(), 1u) << "the newest chunk always stays";
}

// A speech verdict outranks the peak: kSpeechNo stays unvoiced even at 30000. The threshold
// decides only without a verdict, and it is inclusive. Silence needs zero samples: fill 1 fails
// although its peak field is 0.
TEST(ChunkClassification, VoicedAndSilence) {
  EXPECT_TRUE(chunk_is_voiced(chunk(2, 0, virel::audio::kSpeechYes), 600));
  EXPECT_FALSE(chunk_is_voiced(chunk(2, 1, virel::audio::kSpeechNo, 30000), 600));
  EXPECT_TRUE(chunk_is_voiced(chunk(2, 1, virel::audio::kSpeechNoVerdict, 600), 600));
  EXPECT_FALSE(chunk_is_voiced(chunk(2, 1, virel::audio::kSpeechNoVerdict, 599), 600));
  EXPECT_TRUE(chunk_is_silence(chunk(2, 0), 600));
  EXPECT_FALSE(chunk_is_silence(chunk(2, 1), 600));
  EXPECT_FALSE(chunk_is_silence(chunk(2, 0, virel::audio::kSpeechYes), 600));
}

TEST(ReplayStore, BudgetSkipAndTokens) {
  const auto now = virel::runtime::SteadyTime(std::chrono::seconds(5));
  ReplayStore store;
  store.budget = 4000;
  store.record(chunk(1600), false, now);
  EXPECT_FALSE(store.first_voiced);
  store.record(chunk(1600), true, now);
  EXPECT_EQ(store.first_voiced, now);
  // A third chunk would make 4800 bytes against a budget of 4000, so the oldest goes and 3200
  // remain.
  store.record(chunk(1600), false, now);
  EXPECT_TRUE(store.trimmed) << "the oldest chunk made room";
  EXPECT_EQ(store.entries.size(), 2u);
  EXPECT_EQ(store.bytes, 3200u);
  store.record(chunk(5000), false, now);
  EXPECT_EQ(store.entries.size(), 2u) << "a chunk above the budget is not kept";

  store.clear();
  store.skip_bytes = 3200;
  store.record(chunk(1600), true, now);
  store.record(chunk(1600), true, now);
  EXPECT_TRUE(store.entries.empty()) << "replayed audio is not recorded again";
  EXPECT_EQ(store.skip_bytes, 0u);
  // The skip count is already used up here, so it is `tokens_seen` that keeps this chunk out.
  store.tokens_seen = true;
  store.record(chunk(1600), true, now);
  EXPECT_TRUE(store.entries.empty());
}

}  // namespace
