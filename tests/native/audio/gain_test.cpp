// Gain control steps and limiter values, PCM conversion, chunk sizes with their capture
// instants, peaks and speech flags, and the refusals of the speech-to-text queue.
#include "audio/gain.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <deque>

#include "audio/resample.hpp"
#include "log_capture.hpp"

namespace virel::audio {
namespace {

using std::chrono::milliseconds;

// Stands in for the speech-to-text queue and keeps accepted chunks in arrival order for
// inspection. Nothing drains it, so capacity bounds the total ever accepted, and a test makes room
// by raising it.
struct FakeQueue final : SttChunkSender {
  std::vector<SttAudioChunk> chunks;
  std::size_t capacity = 1024;
  bool closed = false;
  // Closed is tested before full: a closed queue holding 2 of 2 chunks reports closed. A refused
  // chunk is not stored.
  std::expected<void, SendRefusal> try_send_chunk(SttAudioChunk&& chunk) override {
    if (closed) return std::unexpected(SendRefusal::closed);
    if (chunks.size() >= capacity) return std::unexpected(SendRefusal::full);
    chunks.push_back(std::move(chunk));
    return {};
  }
};

// A model that always hears speech (or never).
struct ConstantModel final : VadModel {
  float prob;
  explicit ConstantModel(float p) : prob(p) {}
  // Ignores the samples, so the gate's verdict depends on prob alone and not on the test signal.
  Result<float> predict(std::span<const float>) override { return prob; }
  void reset() override {}
};

// 0.9 is high enough for the gate to report speaking within a single 800-sample block, which the
// half-step gain case asserts.
Vad speaking_gate() { return new_vad_gate(std::make_unique<ConstantModel>(0.9f)); }
Vad silent_gate() { return new_vad_gate(std::make_unique<ConstantModel>(0.0f)); }

// Reads the i-th sample, low byte first. The detour through uint16_t restores the sign: bytes 01
// 80 give 0x8001, which becomes -32767.
std::int16_t sample_at(const std::vector<std::uint8_t>& pcm, std::size_t i) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)));
}

// A fixed capture instant, so expected chunk stamps can be compared exactly instead of against a
// running clock.
const Instant T = Instant(std::chrono::seconds(500));

TEST(GainControlTest, DisabledOnlyClampsToPcm) {
  Vad gate = speaking_gate();
  GainControl agc;
  agc.enabled = false;
  FakeQueue queue;
  PcmState pcm = new_pcm_state(&queue);
  pcm.pcm_timestamp = T;
  // 800 samples are 1600 bytes, just enough for one chunk to go out within this call.
  std::vector<float> block(800, 1.5f);
  ASSERT_TRUE(process_channel_audio(block, gate, agc, pcm));
  ASSERT_EQ(queue.chunks.size(), 1u);
  for (std::size_t i = 0; i < 800; ++i) ASSERT_EQ(sample_at(queue.chunks[0].pcm, i), 32767);
  EXPECT_EQ(block[0], 1.5f);  // no gain, no limiter
  EXPECT_EQ(agc.gain, 1.0f);
}

TEST(GainControlTest, LimiterWithGateInPassthrough) {
  Vad gate = new_vad_gate(nullptr);
  GainControl agc;
  // No queue and no timestamp are needed here: five samples are only 10 bytes, far from a full
  // chunk, so no hand-off is attempted.
  PcmState pcm = new_pcm_state(nullptr);
  std::vector<float> block = {0.95f, 0.5f, -0.95f, 0.873f, 5.0f};
  ASSERT_TRUE(process_channel_audio(block, gate, agc, pcm));
  EXPECT_EQ(agc.gain, 1.0f);  // passthrough never adapts
  const float knee = 0.873f, range = 0.097f;
  // Above the knee the excess is squeezed through tanh, so output approaches knee + range = 0.97.
  // For 0.95 that gives 0.873 + 0.097 * tanh(0.794), about 0.937. At the knee itself tanh(0) is 0,
  // so 0.873 passes unchanged.
  const float limited = knee + range * std::tanh((0.95f - knee) / range);
  EXPECT_NEAR(block[0], limited, 1e-6f);
  EXPECT_EQ(block[1], 0.5f);
  EXPECT_NEAR(block[2], -limited, 1e-6f);
  EXPECT_NEAR(block[3], 0.873f, 1e-6f);
  EXPECT_NEAR(block[4], 0.97f, 1e-6f);  // never above the ceiling
}

// One block of 1600 samples is a full 100 ms step from gain 1.0. Rising covers 15% of the
// distance, 1 + 0.15 * (5.0 - 1) = 1.6. Falling covers 30%, 1 - 0.3 * (1 - 0.5) = 0.85, so loud
// speech is turned down faster than quiet speech is raised.
TEST(GainControlTest, GainStepsPerHundredMilliseconds) {
  struct Case {
    const char* name;
    float level;
    bool speaking;
    float expected_gain;
  };
  const std::vector<Case> cases = {
      {"quiet speech rises toward 5.0", 0.02f, true, 1.6f},
      {"loud speech falls toward 0.5 (clamped from 0.2)", 0.5f, true, 0.85f},
      {"at the gate level nothing changes", 0.0032f, true, 1.0f},
      {"not speaking nothing changes", 0.02f, false, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vad gate = c.speaking ? speaking_gate() : silent_gate();
    GainControl agc;
    PcmState pcm = new_pcm_state(nullptr);
    pcm.pcm_timestamp = T;
    std::vector<float> block(1600, c.level);
    for (std::size_t i = 1; i < block.size(); i += 2) block[i] = -c.level;  // rms = level
    ASSERT_TRUE(process_channel_audio(block, gate, agc, pcm));
    EXPECT_NEAR(agc.gain, c.expected_gain, 1e-5f);
    // Holds for every case, including the silent one: the measured level is tracked even while the
    // gain stands still.
    EXPECT_NEAR(agc.smoothed_rms, 0.1f * c.level, 1e-7f);
    // The gain is updated before it is applied, so even the first sample carries the new value:
    // 0.02 * 1.6 = 0.032. All four cases stay below the 0.873 knee, so the limiter does not
    // interfere.
    EXPECT_NEAR(std::abs(block[0]), std::min(c.level * agc.gain, 0.873f), 1e-6f);
  }

  // Half a 100 ms step moves the gain by 1 − 0.85^0.5 of the way.
  Vad gate = speaking_gate();
  GainControl agc;
  PcmState pcm = new_pcm_state(nullptr);
  pcm.pcm_timestamp = T;
  std::vector<float> half(800, 0.02f);
  ASSERT_TRUE(process_channel_audio(half, gate, agc, pcm));
  ASSERT_TRUE(gate.speaking);
  // Steps compound, so two half blocks cover the same distance as one full block. Here the gain
  // reaches 1 + 4 * (1 - 0.922), about 1.312, rather than the 1.3 a linear split would give.
  EXPECT_NEAR(agc.gain, 1.0f + 4.0f * (1.0f - std::sqrt(0.85f)), 1e-5f);
}

TEST(GainControlTest, StatisticsReport) {
  virel::testing::LogCapture logs;
  Vad gate = new_vad_gate(nullptr);
  GainControl agc;
  agc.gain = 2.5f;
  agc.smoothed_rms = 0.01f;
  // The level is reported as 20 * log10(smoothed_rms), so 0.01 reads as -40. The second call uses
  // zero, whose logarithm would be minus infinity without a floor.
  report_agc_stats(agc, gate, false, "K");
  agc.smoothed_rms = 0.0f;
  report_agc_stats(agc, gate, false, "K");
  auto stats = logs.with_message("agc stats");
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].target, "virel_assistant_lib::commands");
  EXPECT_EQ(stats[0].field("speaker"), "K");
  EXPECT_EQ(stats[0].field("vad_active"), "false");
  EXPECT_EQ(stats[0].field("speech"), "false");
  EXPECT_EQ(stats[0].field("agc_gain"), "2.5");
  EXPECT_EQ(stats[0].field("in_dbfs"), "-40");
  EXPECT_EQ(stats[1].field("in_dbfs"), "-180");  // floor at 1e-9
  EXPECT_EQ(agc.gain, 2.5f);                      // nothing is reset
}

TEST(GainControlTest, EnvironmentSwitch) {
  // Cleared first so that a value inherited from the shell running the tests cannot decide the
  // result.
  unsetenv("VIREL_ASSISTANT_AGC");
  EXPECT_TRUE(new_gain_control(true).enabled);
  EXPECT_FALSE(new_gain_control(false).enabled);
  // The variable overrides the argument, and its value is matched regardless of case and
  // surrounding spaces.
  setenv("VIREL_ASSISTANT_AGC", " Off ", 1);
  EXPECT_FALSE(new_gain_control(true).enabled);
  setenv("VIREL_ASSISTANT_AGC", "", 1);
  EXPECT_TRUE(new_gain_control(true).enabled);
  // The environment is shared by the whole process, so a leftover value would reach later tests.
  unsetenv("VIREL_ASSISTANT_AGC");
}

TEST(PcmConversion, SampleAndPeakValues) {
  Vad gate = new_vad_gate(nullptr);
  GainControl agc;
  agc.enabled = false;
  FakeQueue queue;
  PcmState pcm = new_pcm_state(&queue);
  pcm.pcm_timestamp = T;
  // Samples are scaled by 32767 and truncated toward zero: 0.5 gives 16383.5 and so 16383, and
  // 3e-5 gives 0.98 and so 0. Only input beyond full scale reaches -32768, as -1.5 does by
  // clamping. NaN becomes 0.
  std::vector<float> block = {1.0f, -1.0f, -1.5f, 0.5f, -0.5f, 0.0f, std::nanf(""), 3e-5f, -3e-5f};
  // Padding with silence completes the 800 samples needed for a chunk; the nine values alone would
  // stay buffered.
  block.resize(800, 0.0f);
  ASSERT_TRUE(process_channel_audio(block, gate, agc, pcm));
  ASSERT_EQ(queue.chunks.size(), 1u);
  const auto& chunk = queue.chunks[0];
  const std::vector<std::int16_t> expected = {32767, -32767, -32768, 16383, -16383, 0, 0, 0, 0};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(sample_at(chunk.pcm, i), expected[i]) << i;
  EXPECT_EQ(chunk.pcm[0], 0xFF);  // low byte first
  EXPECT_EQ(chunk.pcm[1], 0x7F);
  EXPECT_EQ(chunk.peak, 32767);  // peak 1.5 clamped; the NaN was ignored
  // A sent chunk takes its peak with it, and the next chunk starts again from zero.
  EXPECT_EQ(pcm.peak, 0.0f);

  EXPECT_EQ(peak_sample(0.5f), 16383);
  EXPECT_EQ(peak_sample(2.0f), 32767);
  EXPECT_EQ(peak_sample(0.0f), 0);
}

// A chunk leaves once at least 1600 bytes are buffered, and it takes the whole buffer rather than
// a 1600-byte slice. Blocks of 640 samples add 1280 bytes each, so the second one sends 2560.
// Seven blocks of 100 reach only 1400 bytes and send nothing.
TEST(PcmChunking, ChunkSizesAndCaptureInstants) {
  struct Case {
    std::size_t block;
    std::size_t blocks;
    std::vector<std::size_t> chunk_bytes;
  };
  const std::vector<Case> cases = {
      {160, 10, {1600, 1600}},
      {640, 4, {2560, 2560}},
      {800, 3, {1600, 1600, 1600}},
      {100, 7, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    Vad gate = new_vad_gate(nullptr);
    GainControl agc;
    FakeQueue queue;
    PcmState pcm = new_pcm_state(&queue);
    pcm.pcm_timestamp = T;
    for (std::size_t b = 0; b < c.blocks; ++b) {
      std::vector<float> block(c.block, 0.01f);
      ASSERT_TRUE(process_channel_audio(block, gate, agc, pcm));
    }
    ASSERT_EQ(queue.chunks.size(), c.chunk_bytes.size());
    Instant at = T;
    for (std::size_t i = 0; i < queue.chunks.size(); ++i) {
      EXPECT_EQ(queue.chunks[i].pcm.size(), c.chunk_bytes[i]);
      EXPECT_EQ(queue.chunks[i].captured_at, at);
      EXPECT_EQ(queue.chunks[i].speech, kSpeechNoVerdict);
      // At 16 kHz a two-byte sample lasts 62500 ns, hence 31250 ns per byte: 1600 bytes advance
      // the instant by 50 ms, 2560 by 80 ms.
      at += Nanos(static_cast<std::int64_t>(c.chunk_bytes[i]) * 31250);
    }
    // Between chunks the timestamp belongs to the first buffered byte, so it stays at T when no
    // chunk was completed.
    EXPECT_EQ(*pcm.pcm_timestamp, at);
  }
}

TEST(PcmChunking, SpeechFlagFollowsTheGateOnceActive) {
  FakeQueue queue;
  GainControl agc;
  PcmState pcm = new_pcm_state(&queue);
  pcm.pcm_timestamp = T;
  Vad gate = speaking_gate();
  std::vector<float> block(800, 0.01f);
  ASSERT_TRUE(process_channel_audio(block, gate, agc, pcm));  // not yet active: 2
  // The gate already speaks in the first block, yet its verdict is withheld until this flag is
  // set.
  pcm.vad_active = true;
  ASSERT_TRUE(process_channel_audio(block, gate, agc, pcm));  // active and speaking: 1
  Vad quiet = silent_gate();
  ASSERT_TRUE(process_channel_audio(block, quiet, agc, pcm));  // active, not speaking: 0
  ASSERT_EQ(queue.chunks.size(), 3u);
  EXPECT_EQ(queue.chunks[0].speech, kSpeechNoVerdict);
  EXPECT_EQ(queue.chunks[1].speech, kSpeechYes);
  EXPECT_EQ(queue.chunks[2].speech, kSpeechNo);
  EXPECT_EQ(queue.chunks[1].captured_at - queue.chunks[0].captured_at, milliseconds(50));
}

TEST(PcmChunking, RefusalsAndMissingTimestamp) {
  // A full queue drops the chunk; the next chunk's instant still follows the dropped one.
  FakeQueue queue;
  queue.capacity = 1;
  Vad gate = new_vad_gate(nullptr);
  GainControl agc;
  PcmState pcm = new_pcm_state(&queue);
  pcm.pcm_timestamp = T;
  std::vector<float> loud(800, 0.5f);
  // A lower level than the first block, so a peak of 0.25 later also proves that the sent chunk's
  // 0.5 was cleared.
  std::vector<float> soft(800, 0.25f);
  ASSERT_TRUE(process_channel_audio(loud, gate, agc, pcm));
  auto refused = process_channel_audio(soft, gate, agc, pcm);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no available capacity");
  EXPECT_TRUE(pcm.pcm.empty());
  EXPECT_EQ(pcm.peak, 0.25f);  // left as it was
  queue.capacity = 2;
  ASSERT_TRUE(process_channel_audio(soft, gate, agc, pcm));
  ASSERT_EQ(queue.chunks.size(), 2u);
  // The dropped chunk covered T + 50 ms to T + 100 ms. Its time is still counted, so the loss
  // shows as a gap instead of shifting later audio.
  EXPECT_EQ(queue.chunks[1].captured_at, T + milliseconds(100));

  queue.closed = true;
  auto closed = process_channel_audio(soft, gate, agc, pcm);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "channel closed");

  // Without a capture instant the chunk is lost with an error.
  PcmState untimed = new_pcm_state(&queue);
  // The queue is still closed at this point, so this error shows that the timestamp is checked
  // before a send is tried.
  auto missing = process_channel_audio(loud, gate, agc, untimed);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing PCM capture timestamp");
  EXPECT_TRUE(untimed.pcm.empty());

  // Speech-to-text off: chunks are timed and dropped without error.
  PcmState off = new_pcm_state(nullptr);
  off.pcm_timestamp = T;
  ASSERT_TRUE(process_channel_audio(loud, gate, agc, off));
  EXPECT_EQ(off.peak, 0.0f);
  EXPECT_EQ(*off.pcm_timestamp, T + milliseconds(50));

  // An empty block changes nothing.
  PcmState idle = new_pcm_state(&queue);
  // This state has no timestamp and its queue is closed, so success means that no hand-off was
  // attempted.
  ASSERT_TRUE(process_channel_audio(std::span<float>(), gate, agc, idle));
}

TEST(PcmChunking, PartialChunkHandOff) {
  FakeQueue queue;
  Vad gate = new_vad_gate(nullptr);
  GainControl agc;
  PcmState pcm = new_pcm_state(&queue);

  // Nothing collected: ok, timestamp unset.
  pcm.pcm_timestamp = T;
  ASSERT_TRUE(send_stt_chunk(pcm, kSpeechNoVerdict));
  EXPECT_FALSE(pcm.pcm_timestamp);
  EXPECT_TRUE(queue.chunks.empty());

  pcm.pcm_timestamp = T;
  std::vector<float> block(300, -0.5f);
  ASSERT_TRUE(process_channel_audio(block, gate, agc, pcm));
  // Sends the 600 buffered bytes although they are less than a chunk; the speech flag is whatever
  // the caller passes.
  ASSERT_TRUE(send_stt_chunk(pcm, kSpeechYes));
  ASSERT_EQ(queue.chunks.size(), 1u);
  EXPECT_EQ(queue.chunks[0].pcm.size(), 600u);
  EXPECT_EQ(queue.chunks[0].captured_at, T);
  EXPECT_EQ(queue.chunks[0].speech, kSpeechYes);
  // The peak is an absolute value, so a block of -0.5 reports a positive 16383.
  EXPECT_EQ(queue.chunks[0].peak, 16383);
  // Unlike a full chunk, which advances the timestamp, a partial hand-off clears it, and the
  // caller must set a new one before more audio can be sent.
  EXPECT_FALSE(pcm.pcm_timestamp);
  EXPECT_EQ(pcm.peak, 0.0f);

  // Bytes without a timestamp: error.
  ASSERT_TRUE(process_channel_audio(block, gate, agc, pcm));
  auto missing = send_stt_chunk(pcm, kSpeechNo);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing PCM capture timestamp");

  // A refused partial chunk keeps the timestamp.
  pcm.pcm_timestamp = T;
  ASSERT_TRUE(process_channel_audio(block, gate, agc, pcm));
  queue.capacity = 1;
  auto full = send_stt_chunk(pcm, kSpeechNo);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "no available capacity");
  EXPECT_EQ(pcm.pcm_timestamp, T);

  // A mute boundary discards everything but the gain.
  agc.gain = 2.0f;
  ASSERT_TRUE(process_channel_audio(block, gate, agc, pcm));
  // Takes only the PCM state, which is why the gain, kept in GainControl, survives.
  reset_pcm_state(pcm);
  EXPECT_TRUE(pcm.pcm.empty());
  EXPECT_EQ(pcm.peak, 0.0f);
  EXPECT_FALSE(pcm.pcm_timestamp);
  EXPECT_EQ(agc.gain, 2.0f);
}

TEST(PcmChunking, ChunkTimelineFollowsTheResampledStream) {
  // 48 kHz stereo frames of 10 ms starting at T: the first chunk is stamped T (nothing held in
  // the resampler yet), the chunks form a gapless timeline, and after the flush and the
  // partial hand-off the bytes cover the input duration exactly.
  auto r = new_channel_resampler(48000, 2);
  Vad gate = new_vad_gate(nullptr);
  GainControl agc;
  FakeQueue queue;
  PcmState pcm = new_pcm_state(&queue);
  // 960 interleaved floats are 480 stereo frames, or 10 ms at 48 kHz.
  std::vector<float> frame(960, 0.1f);
  for (int i = 0; i < 37; ++i) {
    const Instant start = T + milliseconds(10 * i);
    // Stamped only while unset, since each full chunk advances the instant itself. The backlog is
    // subtracted because the next output begins with audio the resampler already holds, captured
    // before this frame.
    if (!pcm.pcm_timestamp) pcm.pcm_timestamp = start - resampler_backlog(r);
    auto out = resample_frame(r, frame);
    ASSERT_TRUE(process_channel_audio(out, gate, agc, pcm));
  }
  auto tail = resample_chunk(r);
  ASSERT_TRUE(process_channel_audio(tail, gate, agc, pcm));
  // Without this hand-off, a remainder shorter than a chunk would stay buffered and the byte total
  // below would fall short.
  ASSERT_TRUE(send_stt_chunk(pcm, speech_flag(gate, pcm.vad_active)));
  ASSERT_FALSE(queue.chunks.empty());
  EXPECT_EQ(queue.chunks.front().captured_at, T);
  Instant at = T;
  std::size_t bytes = 0;
  for (const auto& c : queue.chunks) {
    EXPECT_EQ(c.captured_at, at);
    at += Nanos(static_cast<std::int64_t>(c.pcm.size()) * 31250);
    bytes += c.pcm.size();
  }
  // 37 frames of 10 ms make 370 ms, which is 11840 bytes at 16 kHz.
  EXPECT_EQ(bytes, 2u * 16000 * 370 / 1000);
  EXPECT_EQ(at, T + milliseconds(370));

  // A later stream start on a fresh resampler with held audio backs the stamp off by it.
  auto r2 = new_channel_resampler(48000, 1);
  resample_frame(r2, std::vector<float>(720, 0.1f));
  // 720 mono samples are 15 ms of input, of which 10 ms are still held, so the next output starts
  // at T + 5 ms.
  EXPECT_EQ(T + milliseconds(15) - resampler_backlog(r2), T + milliseconds(5));
}

}  // namespace
}  // namespace virel::audio
