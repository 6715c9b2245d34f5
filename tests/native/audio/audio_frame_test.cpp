// Sample conversion edge values, format identification, device clock mapping, and the stamping,
// snapping and overlap trimming of captured packets.
#include "audio/audio_frame.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"

#include <cstring>
#include <limits>

namespace virel::audio {
namespace {

using std::chrono::milliseconds;
using std::chrono::microseconds;

// One row of raw little-endian device bytes and the floats they must become. An empty expected
// list means that the format is not supported and gives no samples.
struct ConversionCase {
  const char* name;
  SampleType type;
  std::uint16_t bits;
  std::vector<std::uint8_t> bytes;
  std::vector<float> expected;
};

// Results are compared exactly, not within a tolerance, so a changed divisor or another rounding
// step shows up even in the last bit.
TEST(SampleConversion, EdgeValuesPerFormat) {
  float float_bits_value = 0.0f;
  // Building the value from its bit pattern ties it to the bytes 00 00 40 BF in the float row:
  // float samples must arrive bit for bit, without scaling.
  const std::uint32_t pattern = 0xBF400000u;  // -0.75f
  std::memcpy(&float_bits_value, &pattern, 4);
  // 16-bit codes are divided by 32767 and 24-bit ones by 8388607, so the lowest code falls
  // slightly below -1; 32-bit codes are scaled by 2^-31. The 24-bit bytes FF FF FF must be
  // sign-extended to -1, not read as 16777215. In the 32-bit row 0x40000000 is 2^30, which gives
  // 0.5, and the highest code rounds to 2^31 as a float, which gives 1.
  const std::vector<ConversionCase> cases = {
      {"int16 extremes", SampleType::Int, 16, {0x00, 0x80, 0xFF, 0x7F, 0x00, 0x00, 0xFF, 0xFF},
       {-32768.0f / 32767.0f, 1.0f, 0.0f, -1.0f / 32767.0f}},
      {"int16 trailing byte ignored", SampleType::Int, 16, {0x01, 0x00, 0x02, 0x00, 0x7F}, {1.0f / 32767.0f, 2.0f / 32767.0f}},
      {"int24 extremes", SampleType::Int, 24, {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00},
       {-8388608.0f / 8388607.0f, 1.0f, -1.0f / 8388607.0f, 0.0f}},
      {"int32 extremes", SampleType::Int, 32, {0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x40},
       {-1.0f, static_cast<float>(2147483647) * 0x1p-31f, 0.5f}},
      {"float32 copied", SampleType::Float, 32, {0x00, 0x00, 0x40, 0xBF, 0x00, 0x00, 0xC0, 0x3F},
       {float_bits_value, 1.5f}},
      {"unsupported int8", SampleType::Int, 8, {0x01, 0x02}, {}},
      {"unsupported float64", SampleType::Float, 64, std::vector<std::uint8_t>(16, 0), {}},
      {"unsupported int16 as float", SampleType::Float, 16, {0x01, 0x00}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = convert_wasapi_samples(c.bytes, c.type, c.bits);
    // Stops the row on a wrong count, because the loop below indexes both lists together.
    ASSERT_EQ(out.size(), c.expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], c.expected[i]) << "sample " << i;
  }
  // The most negative 16-bit code lands just below -1.
  EXPECT_NEAR(convert_wasapi_samples(std::vector<std::uint8_t>{0x00, 0x80}, SampleType::Int, 16)[0], -1.0000305f, 1e-7f);
}

TEST(SampleConversion, SampleTypeFromSubformat) {
  FormatGuid other = pcm_subformat(kFormatTagPcm);
  // Only the last byte differs from the PCM subformat, so the leading field still reads as PCM.
  // Recognition therefore has to compare the whole GUID.
  other.data4[7] = 0x72;
  EXPECT_EQ(sample_type_from_subformat({kFormatTagExtensible, pcm_subformat(kFormatTagPcm)}).value(), SampleType::Int);
  EXPECT_EQ(sample_type_from_subformat({kFormatTagExtensible, pcm_subformat(kFormatTagFloat)}).value(), SampleType::Float);
  // With a plain tag there is no subformat to read, and the tag alone decides.
  EXPECT_EQ(sample_type_from_subformat({kFormatTagPcm, std::nullopt}).value(), SampleType::Int);
  EXPECT_EQ(sample_type_from_subformat({kFormatTagFloat, std::nullopt}).value(), SampleType::Float);
  auto refused = sample_type_from_subformat({kFormatTagExtensible, other});
  ASSERT_FALSE(refused);
  // The error has to carry the refused GUID, so that a log shows which format the device offered.
  EXPECT_NE(refused.error().find("{00000001-0000-0010-8000-00AA00389B72}"), std::string::npos) << refused.error();
  // A tag that is neither PCM, float nor extensible is refused, not guessed at.
  EXPECT_FALSE(sample_type_from_subformat({0x0055, std::nullopt}));
  EXPECT_EQ(format_guid_text(pcm_subformat(kFormatTagFloat)), "{00000003-0000-0010-8000-00AA00389B71}");
  EXPECT_EQ(sample_type_name(SampleType::Int), "Int");
  EXPECT_EQ(sample_type_name(SampleType::Float), "Float");
}

TEST(CaptureClockTest, AnchorAndDeviceInstants) {
  // The counter is a pair of replaceable functions, so the conversion can be checked with chosen
  // ticks and a chosen frequency.
  PerformanceCounter counter;
  counter.frequency = []() -> Result<std::uint64_t> { return 3'000'000u; };
  counter.read = []() -> Result<std::uint64_t> { return 3'000'000'000'001u; };
  auto clock = qpc_clock_anchor(counter);
  ASSERT_TRUE(clock);
  // Ticks × 10,000,000 / frequency gives units of 100 ns. Here the product is about 3.0e19, above
  // the unsigned 64-bit limit of about 1.8e19, and the quotient 10,000,000,000,003.33 is cut to a
  // whole number.
  EXPECT_EQ(clock->qpc_100ns, 10'000'000'000'003u);  // 128-bit intermediate, integer division

  PerformanceCounter broken = counter;
  broken.read = []() -> Result<std::uint64_t> { return fail("counter read failed"); };
  // The reader's own error comes through unchanged.
  EXPECT_EQ(qpc_clock_anchor(broken).error(), "counter read failed");

  // Pairs a counter value in 100 ns units with an instant. Ten units past the anchor are 1 µs
  // later, and ten before it are 1 µs earlier, so the difference must not be taken as an unsigned
  // number.
  CaptureClock c{1'000'000, Instant(std::chrono::seconds(100))};
  EXPECT_EQ(qpc_to_instant(c, 1'000'010), Instant(std::chrono::seconds(100)) + microseconds(1));
  EXPECT_EQ(qpc_to_instant(c, 999'990), Instant(std::chrono::seconds(100)) - microseconds(1));
  EXPECT_EQ(qpc_to_instant(c, std::numeric_limits<std::uint64_t>::max()), std::nullopt);  // × 100 overflows
  // The anchor lies 50 ns below the largest instant and one unit is 100 ns, so the sum does not
  // fit. No instant is returned rather than a wrapped one.
  CaptureClock late{0, Instant(Nanos(std::numeric_limits<std::int64_t>::max() - 50))};
  EXPECT_EQ(qpc_to_instant(late, 1), std::nullopt);  // instant overflows

  // Without an argument the system's real counter is used; only success and a non-zero value can
  // be expected of it.
  auto real = qpc_clock_anchor();
  ASSERT_TRUE(real);
  EXPECT_GT(real->qpc_100ns, 0u);
}

TEST(Durations, NearestNanosecondAndZeroGuards) {
  EXPECT_EQ(duration_from_frames(1, 48000), Nanos(20833));  // 20833.33 ns
  EXPECT_EQ(duration_from_frames(384, 48000), milliseconds(8));
  // Two thirds of a second is 666,666,666.67 ns and rounds up, while the 20833.33 above rounds
  // down. Together they rule out both plain truncation and always rounding up.
  EXPECT_EQ(duration_from_frames(2, 3), Nanos(666'666'667));
  EXPECT_EQ(duration_from_frames(16000, 0), std::chrono::seconds(1));  // rate 0 counts as 16 kHz
  // The count covers all channels: 960 samples over 2 channels are 480 frames, which last 10 ms at
  // 48 kHz.
  EXPECT_EQ(samples_duration(960, 48000, 2), milliseconds(10));
  // Both fallbacks at once: rate 0 counts as 16 kHz and 0 channels as one, so 160 samples last 10
  // ms.
  EXPECT_EQ(samples_duration(160, 0, 0), milliseconds(10));
  auto format = checked_stream_format(0, 0, "test");
  EXPECT_EQ(format.rate, 16000u);
  EXPECT_EQ(format.channels, 1u);
  auto timeline = new_capture_timeline(Instant{}, 0, 0);
  EXPECT_EQ(timeline.sample_rate, 16000u);
  EXPECT_EQ(timeline.channels, 1u);
}

class TrimTest : public ::testing::Test {
 protected:
  // An instant well above zero leaves room for the tests that stamp packets before it.
  const Instant T = Instant(std::chrono::seconds(1000));
  // Each sample holds its own index, so the first sample left after trimming tells how many were
  // cut from the front.
  std::vector<float> packet(std::size_t frames, std::size_t channels) {
    std::vector<float> s(frames * channels);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i);
    return s;
  }
};

TEST_F(TrimTest, OverlapExampleFromTheStereoStream) {
  CaptureTimeline tl = new_capture_timeline(T, 48000, 2);
  tl.emitted_until = T + milliseconds(10);
  // The packet covers 2 ms to 12 ms and PCM up to 10 ms is already out. The 8 ms of overlap are
  // 384 frames at 48 kHz, which leaves 96 of the 480.
  auto frame = trim_capture_overlap(tl, packet(480, 2), 0, T + milliseconds(2), 0, T + milliseconds(20));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->samples.size(), 96u * 2);
  EXPECT_EQ(frame->samples.front(), 768.0f);  // 384 frames × 2 channels removed from the front
  EXPECT_EQ(frame->captured_at, T + milliseconds(10));
  EXPECT_EQ(tl.emitted_until, T + milliseconds(12));
  // The expectation counts the whole packet, not the 96 frames that were kept, because the
  // device's position moved on by 480 whatever was trimmed.
  EXPECT_EQ(tl.expected_position, 480u);
  EXPECT_EQ(tl.expected_at, T + milliseconds(12));
}

TEST_F(TrimTest, StampingRules) {
  // The four packets below share this timeline and each builds on the expectation left by the one
  // before, so their order matters.
  CaptureTimeline tl = new_capture_timeline(T, 48000, 1);
  const Instant now = T + milliseconds(50);
  // No device instant, no expectation: now minus the packet's duration.
  auto first = trim_capture_overlap(tl, packet(480, 1), 1000, std::nullopt, 0, now);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->captured_at, now - milliseconds(10));
  EXPECT_EQ(tl.expected_position, 1480u);

  // Ahead of the expectation without device instant: extrapolated from expected_at.
  auto ahead = trim_capture_overlap(tl, packet(480, 1), 1480 + 48, std::nullopt, 0, now + milliseconds(500));
  ASSERT_TRUE(ahead);
  // The first packet left expected_at at now. This one starts 48 frames further on, 1 ms at 48
  // kHz, so it is stamped from there and the 500 ms of later arrival play no part.
  EXPECT_EQ(ahead->captured_at, now + milliseconds(1));
  EXPECT_EQ(tl.expected_position, 1480u + 48 + 480);

  // Behind the expectation without device instant: now minus its duration again.
  const Instant later = now + milliseconds(900);
  auto behind = trim_capture_overlap(tl, packet(480, 1), 100, std::nullopt, 0, later);
  ASSERT_TRUE(behind);
  EXPECT_EQ(behind->captured_at, later - milliseconds(10));
  // The expectation follows the device backwards, from 2008 to 100 + 480. Keeping the higher value
  // would make the packets that follow look late as well.
  EXPECT_EQ(tl.expected_position, 580u);

  // A position absurdly far ahead cannot be extrapolated: now minus its duration, and the
  // expected position saturates instead of wrapping.
  const Instant much_later = later + milliseconds(100);
  auto wild = trim_capture_overlap(tl, packet(480, 1), std::numeric_limits<std::uint64_t>::max() - 10, std::nullopt, 0,
                                   much_later);
  ASSERT_TRUE(wild);
  EXPECT_EQ(wild->captured_at, much_later - milliseconds(10));
  EXPECT_EQ(tl.expected_position, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(TrimTest, SnappingOntoTheExpectedTimeline) {
  // The offset is measured from the expected instant. A stamp snaps only if it lies within 1 ms,
  // limit included, the position equals the expected one and no discontinuity is flagged.
  struct Case {
    const char* name;
    Nanos offset;
    std::uint64_t position;
    std::uint8_t discontinuity;
    bool snapped;
  };
  const std::vector<Case> cases = {
      {"0.8 ms late snaps", microseconds(800), 480, 0, true},
      {"exactly 1 ms early snaps", -milliseconds(1), 480, 0, true},
      {"1 ms + 1 ns late stays", milliseconds(1) + Nanos(1), 480, 0, false},
      {"discontinuous never snaps", microseconds(100), 480, 1, false},
      {"other position never snaps", microseconds(100), 481, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureTimeline tl = new_capture_timeline(T, 48000, 1);
    // Sets up the expectation that the case is measured against: position 480 at T + 10 ms.
    ASSERT_TRUE(trim_capture_overlap(tl, packet(480, 1), 0, T, 0, T + milliseconds(10)));
    const Instant expected = *tl.expected_at;
    const Instant stamp = expected + c.offset;
    auto frame = trim_capture_overlap(tl, packet(480, 1), c.position, stamp, c.discontinuity, T + milliseconds(30));
    ASSERT_TRUE(frame);
    const Instant start = c.snapped ? expected : stamp;
    // An early stamp overlaps what was sent; trimming moves the start to emitted_until.
    EXPECT_EQ(frame->captured_at, std::max(start, expected));
    EXPECT_EQ(frame->discontinuity, c.discontinuity);
    // The next expectation starts from the instant that was used, so the jitter of a snapped stamp
    // is not carried into later packets.
    EXPECT_EQ(*tl.expected_at, start + milliseconds(10));
  }
}

TEST_F(TrimTest, OverlapCuts) {
  // One frame of overlap is cut without dropping the packet.
  CaptureTimeline tl = new_capture_timeline(T, 48000, 1);
  // The packet starts 1 ns before emitted_until, far less than a frame. The overlap is rounded up
  // to a whole frame, so no PCM is sent twice.
  auto one = trim_capture_overlap(tl, packet(480, 1), 0, T - Nanos(1), 1, T + milliseconds(10));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->samples.size(), 479u);
  EXPECT_EQ(one->samples.front(), 1.0f);

  // A packet wholly before emitted_until yields nothing, but the expectation still advances.
  CaptureTimeline tl2 = new_capture_timeline(T + milliseconds(50), 48000, 1);
  // The packet ends at T + 10 ms, while PCM is already out up to T + 50 ms.
  EXPECT_FALSE(trim_capture_overlap(tl2, packet(480, 1), 0, T, 0, T + milliseconds(60)));
  EXPECT_EQ(tl2.expected_position, 480u);
  EXPECT_EQ(tl2.expected_at, T + milliseconds(10));
  EXPECT_EQ(tl2.emitted_until, T + milliseconds(50));
  // The next packet is stamped after it (extrapolated) and is still in the past: dropped too.
  EXPECT_FALSE(trim_capture_overlap(tl2, packet(480, 1), 480, std::nullopt, 0, T + milliseconds(60)));
  // Position 480 matches the expectation, so the packet is stamped T + 10 ms and ends at T + 20
  // ms. Had the dropped packet not advanced the timeline, this one would be placed wrongly.
  EXPECT_EQ(tl2.expected_at, T + milliseconds(20));

  // Fewer samples than channels: nothing, timeline untouched.
  CaptureTimeline tl3 = new_capture_timeline(T, 48000, 2);
  // One sample over two channels is not a whole frame. The call returns before it records position
  // 7 or the instant.
  EXPECT_FALSE(trim_capture_overlap(tl3, std::vector<float>{1.0f}, 7, T, 0, T));
  EXPECT_EQ(tl3.expected_position, 0u);
  EXPECT_FALSE(tl3.expected_at);

  // A hand-made timeline with zero rate and channels divides by nothing.
  CaptureTimeline zero;
  zero.sample_rate = 0;
  zero.channels = 0;
  zero.emitted_until = T;
  // The fields bypass the checks of new_capture_timeline, so trimming needs its own fallback: 160
  // samples at 16 kHz mono are the 10 ms expected below.
  auto z = trim_capture_overlap(zero, packet(160, 1), 0, T, 0, T);
  ASSERT_TRUE(z);
  EXPECT_EQ(zero.emitted_until, T + milliseconds(10));
}

TEST(AudioLogRecords, UnsupportedFormatsAndOverlapCuts) {
  // Has to exist before the first conversion, since the records of these calls are what the test
  // reads.
  virel::testing::LogCapture logs;
  convert_wasapi_samples(std::vector<std::uint8_t>{1, 2}, SampleType::Int, 8);
  convert_wasapi_samples(std::vector<std::uint8_t>(8, 0), SampleType::Float, 64);
  auto unsupported = logs.with_message("unsupported WASAPI sample format");
  ASSERT_EQ(unsupported.size(), 2u);
  EXPECT_EQ(unsupported[0].level, log::Level::error);
  EXPECT_EQ(unsupported[0].target, "virel_assistant_lib::audio");
  EXPECT_EQ(unsupported[0].field("sample_type"), "Int");
  EXPECT_EQ(unsupported[0].field("bits"), "8");
  EXPECT_EQ(unsupported[1].field("sample_type"), "Float");
  EXPECT_EQ(unsupported[1].field("bits"), "64");

  const Instant T = Instant(std::chrono::seconds(1000));
  const std::string overlap = "discarding capture overlap with emitted PCM";
  // One frame: cut silently.
  CaptureTimeline one = new_capture_timeline(T, 48000, 1);
  // The cut itself still happens here; only the warning is held back, so rounding by a single
  // frame does not fill the log.
  ASSERT_TRUE(trim_capture_overlap(one, std::vector<float>(480), 0, T - Nanos(1), 0, T));
  EXPECT_TRUE(logs.with_message(overlap).empty());
  // 384 frames of 480.
  CaptureTimeline partial = new_capture_timeline(T + milliseconds(10), 48000, 2);
  // 960 samples in stereo are 480 frames, and the 8 ms from 2 ms to 10 ms are 384 of them.
  ASSERT_TRUE(trim_capture_overlap(partial, std::vector<float>(960), 0, T + milliseconds(2), 0, T));
  // 2400 frames of overlap against a packet of 480: capped at the packet.
  CaptureTimeline whole = new_capture_timeline(T + milliseconds(50), 48000, 1);
  ASSERT_FALSE(trim_capture_overlap(whole, std::vector<float>(480), 0, T, 0, T));
  auto records = logs.with_message(overlap);
  // Three packets overlapped but only two records exist, in call order, which confirms that the
  // one-frame cut stayed silent.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::Level::warn);
  EXPECT_EQ(records[0].field("overlap_frames"), "384");
  EXPECT_EQ(records[1].field("overlap_frames"), "480");

  // A zero rate or channel count is logged where the timeline is made.
  new_capture_timeline(T, 0, 2);
  new_capture_timeline(T, 48000, 0);
  // Each call has one bad value, so each message must appear exactly once and name the value used
  // instead.
  EXPECT_EQ(logs.with_message("audio format: device reported sample rate 0, using 16000 Hz").size(), 1u);
  EXPECT_EQ(logs.with_message("audio format: device reported 0 channels, using 1 channel").size(), 1u);
}

}  // namespace
}  // namespace virel::audio
