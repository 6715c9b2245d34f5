// Sample conversion and capture-instant arithmetic for captured audio (see audio_frame.hpp).
#include "audio/audio_frame.hpp"

#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "runtime/log.hpp"

namespace virel::audio {

// 128-bit intermediates for exact products of counts and rates.
__extension__ typedef unsigned __int128 u128;

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Adds a nanosecond count to an instant; nothing when the result does not fit.
std::optional<Instant> checked_add(Instant base, std::int64_t ns) {
  std::int64_t out = 0;
  // The builtin reports overflow instead of performing a signed addition whose overflow would be
  // undefined.
  if (__builtin_add_overflow(base.time_since_epoch().count(), ns, &out)) return std::nullopt;
  return Instant(Nanos(out));
}

// Used for device positions: a sum past the 64-bit limit stays at the maximum, where wrapping
// would give a small expected position that later packets seem to be far ahead of.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

}  // namespace

std::string_view sample_type_name(SampleType type) { return type == SampleType::Int ? "Int" : "Float"; }

std::vector<float> convert_wasapi_samples(std::span<const std::uint8_t> bytes, SampleType type, std::uint16_t bits) {
  std::vector<float> out;
  const std::uint8_t* p = bytes.data();
  if (type == SampleType::Int && bits == 16) {
    // Integer division drops a partial sample at the end: 5 bytes give 2 samples.
    const std::size_t n = bytes.size() / 2;
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i, p += 2) {
      // Assembling the value from bytes makes it independent of host byte order and of buffer
      // alignment. Dividing by 32767 maps the positive peak to 1.0, while -32768 comes out
      // slightly below -1.0.
      const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
      out[i] = static_cast<float>(v) / 32767.0f;
    }
  } else if (type == SampleType::Int && bits == 24) {
    const std::size_t n = bytes.size() / 3;
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i, p += 3) {
      std::int32_t v = static_cast<std::int32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
      // The three bytes fill only bits 0 to 23, so negative values need this step: FF FF FF reads
      // as 16777215 and becomes -1.
      if (v & 0x800000) v -= 0x1000000;  // sign from bit 23
      out[i] = static_cast<float>(v) / 8388607.0f;
    }
  } else if (type == SampleType::Int && bits == 32) {
    const std::size_t n = bytes.size() / 4;
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i, p += 4) {
      // Each byte is widened to unsigned before shifting, so a top byte of 0x80 or more doesn't
      // shift into the sign bit of an int.
      const std::uint32_t u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                              (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
      // Scaling by 2^-31 maps the most negative value to exactly -1.0. The largest positive value
      // rounds up to 2^31 as a float and so gives 1.0.
      out[i] = static_cast<float>(static_cast<std::int32_t>(u)) * 0x1p-31f;
    }
  } else if (type == SampleType::Float && bits == 32) {
    const std::size_t n = bytes.size() / 4;
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i, p += 4) {
      const std::uint32_t u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                              (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
      // Copies the bit pattern without converting it, so values outside -1 to 1 and NaNs pass
      // through unchanged.
      std::memcpy(&out[i], &u, sizeof(float));
    }
  } else {
    log::emit_with(log::Level::error, kAudioLogTarget,
                   {log::field("sample_type", sample_type_name(type)), log::field("bits", bits)},
                   "unsupported WASAPI sample format");
  }
  return out;
}

std::string format_guid_text(const FormatGuid& g) {
  // The doubled braces are fmt's escape for the literal brace at each end; the third one opens or
  // closes a field.
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", g.data1, g.data2,
                     g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                     g.data4[7]);
}

// Only data1 depends on the tag, so two tags give identifiers that differ in that field alone.
FormatGuid pcm_subformat(std::uint16_t format_tag) {
  return FormatGuid{format_tag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

Result<SampleType> sample_type_from_subformat(const MixFormat& format) {
  FormatGuid guid;
  if (format.format_tag == kFormatTagExtensible) {
    if (!format.sub_format) return fail("unsupported sample subformat: extensible format without a subformat");
    guid = *format.sub_format;
  } else {
    // Without the extensible part the format tag stands for the matching subformat.
    guid = pcm_subformat(format.format_tag);
  }
  // Both forms have been reduced to an identifier by now, so a plain tag of 3 and an extensible
  // format with the matching subformat both give Float.
  if (guid == pcm_subformat(kFormatTagPcm)) return SampleType::Int;
  if (guid == pcm_subformat(kFormatTagFloat)) return SampleType::Float;
  return fail("unsupported sample subformat " + format_guid_text(guid));
}

PerformanceCounter system_performance_counter() {
  PerformanceCounter counter;
  // One tick is one nanosecond, matching what `read` returns; the two must change together.
  counter.frequency = []() -> Result<std::uint64_t> { return static_cast<std::uint64_t>(kNanosPerSecond); };
  counter.read = []() -> Result<std::uint64_t> {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC_RAW, &ts) != 0) return fail(fmt::format("clock_gettime: {}", std::strerror(errno)));
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
  };
  return counter;
}

Result<CaptureClock> qpc_clock_anchor(const PerformanceCounter& counter) {
  auto frequency = counter.frequency();
  if (!frequency) return fail(frequency.error());
  if (*frequency == 0) return fail("performance counter frequency is 0");
  // The counter read is bracketed by two clock readings. Taking the midpoint limits the pairing
  // error to half the time between them, however long the read took.
  const Instant t0 = Clock::now();
  auto value = counter.read();
  if (!value) return fail(value.error());
  const Nanos elapsed = Clock::now() - t0;
  CaptureClock clock;
  clock.anchor = t0 + elapsed / 2;
  // At 1 GHz a reading of 5,000,000,000 becomes 50,000,000 units. The product is 5 * 10^16 there,
  // but it would pass the 64-bit limit after about 31 minutes of counter time, hence the wide
  // type. The zero-frequency check above protects the division.
  const u128 scaled = static_cast<u128>(*value) * 10'000'000u / *frequency;
  clock.qpc_100ns = static_cast<std::uint64_t>(scaled);
  return clock;
}

Result<CaptureClock> qpc_clock_anchor() { return qpc_clock_anchor(system_performance_counter()); }

std::optional<Instant> qpc_to_instant(const CaptureClock& clock, std::uint64_t position_100ns) {
  const bool later = position_100ns >= clock.qpc_100ns;
  // The smaller value is subtracted from the larger because an unsigned difference would wrap for
  // positions before the anchor. A position 10,000 units earlier gives 1,000,000 ns and so an
  // instant 1 ms before the anchor.
  const std::uint64_t diff = later ? position_100ns - clock.qpc_100ns : clock.qpc_100ns - position_100ns;
  std::uint64_t ns = 0;
  if (__builtin_mul_overflow(diff, 100u, &ns)) return std::nullopt;
  // Must precede the cast: a larger count would turn negative and move the instant the wrong way.
  if (ns > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  const auto delta = static_cast<std::int64_t>(ns);
  return checked_add(clock.anchor, later ? delta : -delta);
}

Nanos duration_from_frames(std::uint64_t frames, std::uint32_t rate) {
  if (rate == 0) rate = 16000;
  const double seconds = static_cast<double>(frames) / static_cast<double>(rate);
  const double ns = std::nearbyint(seconds * 1e9);  // default rounding: nearest, ties to even
  // The limit lies just under the 64-bit signed maximum of about 9.22e18, since converting a
  // double beyond that range is undefined. Longer durations saturate.
  if (ns >= 9.2e18) return Nanos(std::numeric_limits<std::int64_t>::max());
  return Nanos(static_cast<std::int64_t>(ns));
}

StreamFormat checked_stream_format(std::uint32_t rate, std::uint16_t channels, std::string_view where) {
  StreamFormat format{rate, channels};
  // Each value falls back on its own, so a device reporting two zeros causes two warnings and a
  // valid rate is kept when only the channel count is 0.
  if (rate == 0) {
    log::emit_with(log::Level::warn, kAudioLogTarget, {log::field("where", where)},
                   "audio format: device reported sample rate 0, using 16000 Hz");
    format.rate = 16000;
  }
  if (channels == 0) {
    log::emit_with(log::Level::warn, kAudioLogTarget, {log::field("where", where)},
                   "audio format: device reported 0 channels, using 1 channel");
    format.channels = 1;
  }
  return format;
}

Nanos samples_duration(std::uint64_t samples, std::uint32_t rate, std::uint16_t channels) {
  if (rate == 0) rate = 16000;
  if (channels == 0) channels = 1;
  // Counts samples over all channels: 960 samples at 48000 Hz in stereo are 480 frames, or 10 ms.
  const double seconds = static_cast<double>(samples) / static_cast<double>(rate) / static_cast<double>(channels);
  const double ns = std::nearbyint(seconds * 1e9);
  if (ns >= 9.2e18) return Nanos(std::numeric_limits<std::int64_t>::max());
  return Nanos(static_cast<std::int64_t>(ns));
}

CaptureTimeline new_capture_timeline(Instant stream_start, std::uint32_t sample_rate, std::uint16_t channels) {
  const StreamFormat format = checked_stream_format(sample_rate, channels, "capture timeline");
  CaptureTimeline timeline;
  // expected_at stays empty, so the first packet is neither extrapolated nor snapped.
  timeline.emitted_until = stream_start;
  timeline.sample_rate = format.rate;
  timeline.channels = format.channels;
  return timeline;
}

bool within_one_millisecond(Instant a, Instant b) {
  // Subtracting the earlier from the later keeps the difference positive; exactly 1 ms still
  // counts as within.
  const Nanos diff = a > b ? a - b : b - a;
  return diff <= Nanos(1'000'000);
}

std::optional<AudioFrame> trim_capture_overlap(CaptureTimeline& timeline, std::vector<float> samples,
                                               std::uint64_t device_position,
                                               std::optional<Instant> device_instant,
                                               std::uint8_t discontinuity, Instant now) {
  // A hand-built timeline may still carry zeros; never divide by them.
  if (timeline.channels == 0) timeline.channels = 1;
  if (timeline.sample_rate == 0) timeline.sample_rate = 16000;
  const std::uint32_t rate = timeline.sample_rate;
  const std::size_t channels = timeline.channels;

  // Less than one whole frame is dropped before the expected position or instants change.
  if (samples.size() < channels) return std::nullopt;
  const std::uint64_t n = samples.size() / channels;
  const Nanos packet_duration = duration_from_frames(n, rate);

  Instant captured_at;
  // The device's own instant wins. Otherwise the position is extrapolated: at 48000 Hz, position
  // 1480 with 1000 expected lies 10 ms after expected_at. A position behind the expected one is
  // not used, as the unsigned difference would wrap. Failing both, the packet is taken to have
  // ended at `now`.
  if (device_instant) {
    captured_at = *device_instant;
  } else if (auto extrapolated = timeline.expected_at && device_position >= timeline.expected_position
                                      ? checked_add(*timeline.expected_at,
                                                    duration_from_frames(device_position - timeline.expected_position, rate).count())
                                      : std::nullopt) {
    captured_at = *extrapolated;
  } else {
    // No usable reference (or a position so far ahead that its instant does not exist).
    captured_at = now - packet_duration;
  }

  // Removes small timing jitter between contiguous packets. Without it, a packet stamped 0.4 ms
  // early at 48000 Hz would lose 20 frames to the overlap cut. A flagged discontinuity or an
  // unexpected position keeps its measured instant.
  if (timeline.expected_at && discontinuity == 0 && device_position == timeline.expected_position &&
      within_one_millisecond(captured_at, *timeline.expected_at)) {
    captured_at = *timeline.expected_at;
  }

  // Updated from the whole packet before any cut, so a packet that is then trimmed or dropped
  // still moves the expectation forward.
  timeline.expected_position = saturating_add(device_position, n);
  timeline.expected_at = captured_at + packet_duration;

  std::uint64_t k = 0;
  // This test must come first, since a negative difference would become a huge unsigned overlap.
  if (timeline.emitted_until > captured_at) {
    const auto overlap_ns = static_cast<u128>((timeline.emitted_until - captured_at).count());
    const u128 scaled = overlap_ns * rate;
    // Rounds up, so that no kept frame begins before emitted_until: 1 ms at 44100 Hz is 44.1
    // frames and cuts 45.
    const u128 frames = (scaled + 999'999'999u) / 1'000'000'000u;
    k = frames > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                          : static_cast<std::uint64_t>(frames);
  }
  // Adding separately rounded durations can leave an overlap of 1 ns, which already counts as one
  // frame, so single-frame cuts go unlogged. The logged number is capped at the packet's own
  // length.
  if (k >= 2) {
    log::emit_with(log::Level::warn, kAudioLogTarget, {log::field("overlap_frames", std::min(n, k))},
                   "discarding capture overlap with emitted PCM");
  }
  // The packet lies wholly in audio already sent, so emitted_until stays where it is.
  if (n <= k) return std::nullopt;

  if (k > 0) {
    // Cuts whole frames, which keeps the channel interleaving aligned.
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k * channels));
    // The instant moves with the cut: removing 48 of 480 frames at 48000 Hz puts the start 1 ms
    // later and leaves 9 ms of audio.
    captured_at += duration_from_frames(k, rate);
  }
  // A packet starting after the old emitted_until simply moves it forward; the gap is left in the
  // timestamps and not filled here.
  timeline.emitted_until = captured_at + duration_from_frames(n - k, rate);
  return AudioFrame{std::move(samples), captured_at, discontinuity};
}

}  // namespace virel::audio
