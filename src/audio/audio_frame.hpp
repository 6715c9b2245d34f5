// Captured audio as it leaves a capture thread: the AudioFrame record, the conversion of raw
// device packets into 32-bit float samples, and the capture-instant arithmetic every capture
// path shares (device clock anchor, stamping of packets on the monotonic clock, snapping onto
// the expected timeline and trimming audio that overlaps what was already sent on).
//
// Everything here is plain arithmetic used by one capture thread at a time; nothing locks.
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace virel::audio {

// The process's monotonic clock and its instants; all capture instants live on it.
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Nanos = std::chrono::nanoseconds;

inline constexpr std::string_view kAudioLogTarget = "virel_assistant_lib::audio";

// Captured samples, interleaved exactly as the device delivered them, at the stream's rate and
// channel count (which travel once in the capture handle, not in every frame). Not clamped.
struct AudioFrame {
  std::vector<float> samples;
  Instant captured_at{};       // capture instant of the first sample
  std::uint8_t discontinuity;  // 1 when the device flagged the packet as discontinuous, else 0
};

// ---- sample conversion --------------------------------------------------------------------

enum class SampleType : std::uint8_t { Int, Float };
std::string_view sample_type_name(SampleType type);  // "Int", "Float"

// Converts little-endian packed samples to floats. Supported: Int 16/24/32 and Float 32; any
// other pair logs an error and gives an empty vector. A trailing partial sample is ignored.
std::vector<float> convert_wasapi_samples(std::span<const std::uint8_t> bytes, SampleType type,
                                          std::uint16_t bits);

// A 128-bit format identifier in its usual text form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
struct FormatGuid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  bool operator==(const FormatGuid&) const = default;
};
std::string format_guid_text(const FormatGuid& guid);

// The sub-format identifiers of integer and floating-point PCM.
FormatGuid pcm_subformat(std::uint16_t format_tag);
inline constexpr std::uint16_t kFormatTagPcm = 1;
inline constexpr std::uint16_t kFormatTagFloat = 3;
inline constexpr std::uint16_t kFormatTagExtensible = 0xFFFE;

// A device mix format as far as the sample type is concerned: the format tag and, for the
// extensible form, its sub-format identifier.
struct MixFormat {
  std::uint16_t format_tag = kFormatTagPcm;
  std::optional<FormatGuid> sub_format;  // present for the extensible form
};

// Int for integer PCM, Float for floating-point PCM; any other format is an error whose text
// carries the identifier that was not accepted.
Result<SampleType> sample_type_from_subformat(const MixFormat& format);

// ---- device clock ---------------------------------------------------------------------------

// Anchor between the device's performance counter (in 100-ns units) and the monotonic clock.
struct CaptureClock {
  std::uint64_t qpc_100ns = 0;
  Instant anchor{};
};

// A source of performance-counter readings: its frequency in ticks per second and a read.
struct PerformanceCounter {
  std::function<Result<std::uint64_t>()> frequency;
  std::function<Result<std::uint64_t>()> read;
};

// The counter this platform's audio layers stamp packets with: CLOCK_MONOTONIC_RAW in ns.
PerformanceCounter system_performance_counter();

// Takes the anchor: the counter value (converted to 100-ns units with a 128-bit intermediate)
// paired with the middle of the monotonic interval around its read.
Result<CaptureClock> qpc_clock_anchor(const PerformanceCounter& counter);
Result<CaptureClock> qpc_clock_anchor();

// The monotonic instant of a counter position in 100-ns units; nothing on overflow.
std::optional<Instant> qpc_to_instant(const CaptureClock& clock, std::uint64_t position_100ns);

// ---- capture timeline -----------------------------------------------------------------------

// Seconds of `frames` at `rate`, divided in double precision and rounded to the nearest
// nanosecond (ties to even). A zero rate is treated as 16000 Hz.
Nanos duration_from_frames(std::uint64_t frames, std::uint32_t rate);

// The stream's sample rate and channel count as the audio path uses them: a device that
// reports 0 for either is treated as 16000 Hz or one channel, so nothing downstream divides
// by zero. `where` names the caller in the warning that such a fallback writes.
struct StreamFormat {
  std::uint32_t rate = 16000;
  std::uint16_t channels = 1;
};
StreamFormat checked_stream_format(std::uint32_t rate, std::uint16_t channels, std::string_view where);

// Duration of an interleaved sample count: samples / channels / rate seconds (zero rate or
// channels count as 16000 Hz and one channel).
Nanos samples_duration(std::uint64_t samples, std::uint32_t rate, std::uint16_t channels);

// Per-stream stamping state, owned by its capture thread.
struct CaptureTimeline {
  Instant emitted_until{};               // just past the last sample sent on or synthesised
  std::uint64_t expected_position = 0;  // device position (frames) the next packet should carry
  std::optional<Instant> expected_at;    // capture instant of expected_position
  std::uint32_t sample_rate = 16000;
  std::uint16_t channels = 1;            // never 0
};

// A fresh timeline whose emitted_until is `stream_start` (taken just before the device stream
// starts). A rate or channel count of 0 falls back as checked_stream_format says.
CaptureTimeline new_capture_timeline(Instant stream_start, std::uint32_t sample_rate, std::uint16_t channels);

// Stamps one converted packet, snaps it onto the expected timeline, cuts what overlaps audio
// already sent on, and returns the frame to send (nothing when the packet is empty or lies
// wholly in the past).
std::optional<AudioFrame> trim_capture_overlap(CaptureTimeline& timeline, std::vector<float> samples,
                                               std::uint64_t device_position,
                                               std::optional<Instant> device_instant,
                                               std::uint8_t discontinuity, Instant now);

// True when two instants differ by at most 1 ms either way.
bool within_one_millisecond(Instant a, Instant b);

}  // namespace virel::audio
