// The channel resampler: block sizes and delay per input rate, output counts per push, exact
// flush totals, alignment of the output with the input, band limiting, and the fallbacks.
#include "audio/resample.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"

#include <cmath>
#include <numbers>

namespace virel::audio {
namespace {

std::vector<float> sine(std::size_t frames, double freq, double rate, double amplitude = 0.5, std::size_t start = 0) {
  std::vector<float> s(frames);
  for (std::size_t i = 0; i < frames; ++i)
    s[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(start + i) / rate));
  return s;
}

double rms(std::span<const float> s) {
  double sum = 0.0;
  for (float x : s) sum += static_cast<double>(x) * x;
  return s.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(s.size()));
}

struct RateRow {
  std::uint32_t rate;
  std::size_t n_in;
  std::size_t n_out;
  std::size_t delay;
};

const std::vector<RateRow> kRows = {
    {8000, 80, 160, 80},     {11025, 441, 640, 320}, {22050, 441, 320, 160}, {24000, 240, 160, 80},
    {32000, 320, 160, 80},   {44100, 441, 160, 80},  {48000, 480, 160, 80},  {88200, 882, 160, 80},
    {96000, 960, 160, 80},   {192000, 1920, 160, 80},
};

TEST(ChannelResamplerTable, BlocksDelayFirstPushAndFlushTotals) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.rate);
    auto r = new_channel_resampler(row.rate, 1);
    ASSERT_TRUE(r.resampler);
    EXPECT_EQ(r.block_in, row.n_in);
    EXPECT_EQ(r.output_block.size(), row.n_out);
    EXPECT_EQ(r.resampler->output_delay(), row.delay);
    EXPECT_EQ(r.delay_remaining, row.delay);
    EXPECT_EQ(r.input_rate, row.rate);

    const auto input = sine(row.n_in * 7 + 13, 440.0, row.rate);
    std::size_t pushed = 0;
    std::size_t emitted = 0;
    // First block: N_out minus the delay; every later block: N_out.
    auto first = resample_frame(r, std::span<const float>(input.data(), row.n_in));
    pushed += row.n_in;
    emitted += first.size();
    EXPECT_EQ(first.size(), row.n_out - row.delay);
    for (int b = 1; b < 7; ++b) {
      auto out = resample_frame(r, std::span<const float>(input.data() + pushed, row.n_in));
      pushed += row.n_in;
      emitted += out.size();
      EXPECT_EQ(out.size(), row.n_out);
    }
    // A partial block stays pending; the flush completes the stream exactly.
    auto partial = resample_frame(r, std::span<const float>(input.data() + pushed, 13));
    pushed += 13;
    EXPECT_TRUE(partial.empty());
    auto tail = resample_chunk(r);
    emitted += tail.size();
    const std::uint64_t expected = static_cast<std::uint64_t>(pushed) * 16000 / row.rate;
    EXPECT_EQ(emitted, expected);
    EXPECT_EQ(r.total_in, pushed);
    EXPECT_EQ(r.total_out, expected);
  }
}

TEST(ChannelResamplerTable, OutputIsAlignedWithInput) {
  // After the delay skip, output frame j is the input at time j / 16000 s: a 1 kHz sine comes
  // out as the same sine on the 16 kHz grid. One frame of misalignment would be a 0.2 error.
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.rate);
    auto r = new_channel_resampler(row.rate, 1);
    const std::size_t frames = row.rate / 4;  // 250 ms
    const auto input = sine(frames, 1000.0, row.rate);
    std::vector<float> out;
    for (std::size_t pos = 0; pos < frames; pos += row.rate / 100) {
      const std::size_t n = std::min<std::size_t>(row.rate / 100, frames - pos);
      auto got = resample_frame(r, std::span<const float>(input.data() + pos, n));
      out.insert(out.end(), got.begin(), got.end());
    }
    auto tail = resample_chunk(r);
    out.insert(out.end(), tail.begin(), tail.end());
    ASSERT_EQ(out.size(), frames * 16000 / row.rate);
    const auto ideal = sine(4000, 1000.0, 16000.0);
    double max_err = 0.0;
    for (std::size_t j = 800; j < 3200; ++j) max_err = std::max(max_err, std::abs(double(out[j]) - ideal[j]));
    EXPECT_LT(max_err, 1e-5);
  }
}

TEST(ChannelResampler, RejectsAliasesAndKeepsThePassband) {
  struct Case {
    std::uint32_t rate;
    double freq;
    double max_db;  // output level relative to the input tone
    double min_db;
  };
  const std::vector<Case> cases = {
      {48000, 10000.0, -130.0, -400.0},  // would alias to 6 kHz
      {48000, 15000.0, -130.0, -400.0},
      {44100, 12000.0, -130.0, -400.0},
      {96000, 30000.0, -130.0, -400.0},
      {48000, 1000.0, 0.001, -0.001},      // passband: unchanged level
      {44100, 3000.0, 0.001, -0.001},
      {48000, 6500.0, 0.001, -0.001},
      {8000, 3000.0, 0.001, -0.001},       // upsampling keeps its passband too
      {11025, 4500.0, 0.001, -0.001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, tone " << c.freq);
    auto r = new_channel_resampler(c.rate, 1);
    const auto input = sine(c.rate, c.freq, c.rate);  // 1 s
    auto out = resample_frame(r, input);
    ASSERT_GT(out.size(), 8000u);
    const double level = rms(std::span<const float>(out).subspan(2000, 12000)) / rms(input);
    const double db = 20.0 * std::log10(std::max(level, 1e-30));
    EXPECT_LE(db, c.max_db);
    EXPECT_GE(db, c.min_db);
  }
}

TEST(ChannelResampler, EveryToneAboveTheOutputNyquistStaysAtLeast100DbDown) {
  // Nothing between 8 kHz and the input's Nyquist frequency may fold back into the 16 kHz band:
  // tones just above 8 kHz, where the low-pass has only just reached its stop band, included.
  // Fed in 10 ms frames like a device, through the flush.
  for (std::uint32_t rate : {32000u, 44100u, 48000u, 96000u}) {
    for (double freq = 8100.0; freq < rate / 2.0; freq += freq < 10000.0 ? 300.0 : 1900.0) {
      SCOPED_TRACE(::testing::Message() << rate << " Hz, tone " << freq);
      auto r = new_channel_resampler(rate, 1);
      const auto input = sine(rate / 2, freq, rate);  // 500 ms
      std::vector<float> out;
      for (std::size_t pos = 0; pos < input.size(); pos += rate / 100) {
        const std::size_t n = std::min<std::size_t>(rate / 100, input.size() - pos);
        auto got = resample_frame(r, std::span<const float>(input.data() + pos, n));
        out.insert(out.end(), got.begin(), got.end());
      }
      auto tail = resample_chunk(r);
      out.insert(out.end(), tail.begin(), tail.end());
      ASSERT_EQ(out.size(), input.size() * 16000 / rate);
      // Away from the start-up and flush edges, where the tone's own onset is not band-limited.
      const double level = rms(std::span<const float>(out).subspan(1000, 6000)) / rms(input);
      EXPECT_LE(20.0 * std::log10(std::max(level, 1e-30)), -100.0);
    }
  }
}

TEST(ChannelResampler, FlushIsExactAtUncommonRatesAndFrameSizes) {
  // Rates outside the usual table and frame sizes that do not divide the block: after the
  // flush the 16 kHz count is exactly floor(total_in · 16000 / rate), whatever the pushes were.
  const std::vector<std::uint32_t> rates = {12000, 37800, 64000, 176400, 7350, 50000, 384000};
  const std::vector<std::size_t> frame_sizes = {1, 7, 333, 1024};
  for (auto rate : rates) {
    for (auto frame : frame_sizes) {
      SCOPED_TRACE(::testing::Message() << rate << " Hz, frames of " << frame);
      auto r = new_channel_resampler(rate, 1);
      const auto input = sine(rate / 10 + 17, 300.0, rate);
      std::size_t emitted = 0;
      for (std::size_t pos = 0; pos < input.size(); pos += frame) {
        const std::size_t n = std::min(frame, input.size() - pos);
        emitted += resample_frame(r, std::span<const float>(input.data() + pos, n)).size();
        ASSERT_LT(r.pending.size(), r.block_in);
      }
      emitted += resample_chunk(r).size();
      EXPECT_EQ(emitted, static_cast<std::uint64_t>(input.size()) * 16000 / rate);
    }
  }
}

TEST(ChannelResampler, PassthroughAtSixteenKilohertz) {
  auto mono = new_channel_resampler(16000, 1);
  EXPECT_FALSE(mono.resampler);
  EXPECT_EQ(mono.block_in, 0u);
  const std::vector<float> in = {0.1f, -0.2f, 0.3f, 1.5f};
  EXPECT_EQ(resample_frame(mono, in), in);
  EXPECT_EQ(mono.total_in, 4u);
  EXPECT_EQ(mono.total_out, 4u);
  EXPECT_TRUE(resample_chunk(mono).empty());

  auto stereo = new_channel_resampler(16000, 2);
  const std::vector<float> st = {0.2f, 0.4f, -1.0f, 0.5f, 0.7f};  // trailing partial frame ignored
  const std::vector<float> expected = {(0.2f + 0.4f) / 2.0f, (-1.0f + 0.5f) / 2.0f};
  EXPECT_EQ(resample_frame(stereo, st), expected);
  EXPECT_EQ(stereo.total_in, 2u);
  EXPECT_EQ(stereo.total_out, 2u);
  EXPECT_TRUE(resample_frame(stereo, std::vector<float>{0.1f}).empty());
  EXPECT_EQ(stereo.total_in, 2u);
}

TEST(ChannelResampler, ZeroRateAndChannelsFallBack) {
  virel::testing::LogCapture logs;
  auto r = new_channel_resampler(0, 0);
  auto warned = logs.with_message("resampler: input_rate=0 — fallback на TARGET_SAMPLE_RATE");
  ASSERT_EQ(warned.size(), 1u);  // once per construction
  EXPECT_EQ(warned[0].level, log::Level::warn);
  EXPECT_EQ(warned[0].target, "virel_assistant_lib::audio::resample");
  new_channel_resampler(0, 1);
  EXPECT_EQ(logs.with_message("resampler: input_rate=0 — fallback на TARGET_SAMPLE_RATE").size(), 2u);
  EXPECT_EQ(logs.with_message("resampler: channels=0 — fallback to mono").size(), 1u);
  EXPECT_EQ(r.input_rate, 16000u);
  EXPECT_EQ(r.channels, 1u);
  EXPECT_FALSE(r.resampler);
  EXPECT_EQ(resample_frame(r, std::vector<float>{0.25f, 0.5f}).size(), 2u);
  EXPECT_EQ(resampler_backlog(r), Nanos(0));
}

TEST(ChannelResampler, PushAndFlushEdgeCases) {
  // 48 kHz: 80 frames for the first 480-frame push, then 160 each; a flush after n pushes
  // brings the total to exactly 160·n.
  auto r48 = new_channel_resampler(48000, 1);
  const auto block = sine(480, 500.0, 48000);
  EXPECT_EQ(resample_frame(r48, block).size(), 80u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(resample_frame(r48, block).size(), 160u);
  EXPECT_EQ(resample_chunk(r48).size(), 80u);
  EXPECT_EQ(r48.total_out, 160u * 5);
  // The record is not reset by a flush.
  EXPECT_EQ(r48.total_in, 480u * 5);

  // 44.1 kHz: 440 frames yield nothing, the next 440 complete a block.
  auto r44 = new_channel_resampler(44100, 1);
  const auto b440 = sine(440, 500.0, 44100);
  EXPECT_TRUE(resample_frame(r44, b440).empty());
  EXPECT_EQ(r44.pending.size(), 440u);
  EXPECT_EQ(resample_frame(r44, b440).size(), 80u);
  EXPECT_EQ(r44.pending.size(), 439u);

  // 11025 Hz: the first block yields 640 − 320.
  auto r11 = new_channel_resampler(11025, 1);
  EXPECT_EQ(resample_frame(r11, sine(441, 500.0, 11025)).size(), 320u);

  // A stereo frame of 5 samples counts 2 frames.
  auto rs = new_channel_resampler(48000, 2);
  resample_frame(rs, std::vector<float>(5, 0.1f));
  EXPECT_EQ(rs.total_in, 2u);

  // A flush with nothing pushed, and after a single sample, returns nothing.
  auto empty = new_channel_resampler(48000, 1);
  EXPECT_TRUE(resample_chunk(empty).empty());
  auto one = new_channel_resampler(48000, 1);
  resample_frame(one, std::vector<float>{0.5f});
  EXPECT_TRUE(resample_chunk(one).empty());
  EXPECT_EQ(one.total_out, 0u);
  EXPECT_TRUE(one.pending.empty());

  // A big frame is processed in several blocks at once.
  auto big = new_channel_resampler(48000, 1);
  EXPECT_EQ(resample_frame(big, sine(4800 + 100, 500.0, 48000)).size(), 1600u - 80u);
  EXPECT_EQ(big.pending.size(), 100u);
}

TEST(ChannelResampler, BacklogCountsHeldAudio) {
  auto r = new_channel_resampler(48000, 1);
  resample_frame(r, sine(480 + 240, 500.0, 48000));
  // 15 ms in, 5 ms out (80 frames): 10 ms held (5 ms of delay + 5 ms pending).
  EXPECT_EQ(resampler_backlog(r), std::chrono::milliseconds(10));
}

TEST(ChannelResampler, NonFiniteSamplesAreSilence) {
  auto r = new_channel_resampler(48000, 2);
  std::vector<float> in(960 * 2, 0.0f);
  in[10] = std::numeric_limits<float>::quiet_NaN();
  in[11] = std::numeric_limits<float>::infinity();
  auto out = resample_frame(r, in);
  for (float x : out) ASSERT_TRUE(std::isfinite(x));
  auto pass = new_channel_resampler(16000, 1);
  EXPECT_EQ(resample_frame(pass, std::vector<float>{std::numeric_limits<float>::quiet_NaN(), 0.5f}),
            (std::vector<float>{0.0f, 0.5f}));
}

TEST(FftResamplerBlocks, RefusesWrongBlockSizes) {
  auto r = FftResampler::create(48000, 16000, 480);
  ASSERT_TRUE(r);
  std::vector<float> in(479), out(160);
  EXPECT_FALSE(r->process(in, out));
  EXPECT_FALSE(FftResampler::create(0, 16000, 480));
  // A rate with a tiny block still works: 100 Hz → 16 kHz in blocks of 1 → 160.
  auto tiny = new_channel_resampler(100, 1);
  EXPECT_EQ(tiny.block_in, 1u);
  EXPECT_EQ(tiny.output_block.size(), 160u);
  resample_frame(tiny, std::vector<float>(3, 0.5f));
  resample_chunk(tiny);
  EXPECT_EQ(tiny.total_out, 480u);
}

}  // namespace
}  // namespace virel::audio
