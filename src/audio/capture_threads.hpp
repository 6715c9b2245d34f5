// Pieces the capture threads share, exposed for their tests.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_frame.hpp"
#include "platform/audio_system.hpp"

namespace virel::audio {

// How long a capture thread waits for the next packet when none is ready. The stream returns as
// soon as a packet arrives, so this only bounds how late the thread notices a stop request (and,
// for the loopback, when synthesised silence is next due); a shorter wait only adds wake-ups.
inline constexpr std::chrono::milliseconds kCaptureIdleWait{20};

// Device choice: the endpoint whose friendly name equals `name` byte for byte; otherwise (after
// one WARN `not_found_message` with `name`, and `direction` when asked) the default endpoint,
// then the first one. An error when the direction cannot be listed or has no endpoint.
Result<platform::AudioEndpoint> find_capture_endpoint(platform::AudioConnection& connection,
                                                      platform::AudioDirection direction,
                                                      const std::optional<std::string>& name,
                                                      std::string_view not_found_message, std::string_view target,
                                                      bool with_direction_field);

// The fallback stream's clock base: the stream instant and local instant of its first callback.
struct ClockBaseState {
  bool set = false;
  std::chrono::nanoseconds stream{0};
  Instant local{};
};

// The local capture instant of a buffer: the first buffer is placed at its callback's local time
// minus the stream's capture-to-callback latency; later ones follow the stream clock.
Instant stamp_capture_time(const platform::StreamTimestamps& timestamps, ClockBaseState& base, Instant now);

// Fallback samples to floats: f32 unchanged; u16 (x − 32768) / 32768; i16 x / 32767.
std::vector<float> convert_fallback_samples(const void* data, std::size_t samples, platform::InputSampleFormat format);

}  // namespace virel::audio
