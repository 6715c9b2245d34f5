// The audio streams of all applications, as the meeting detector sees them: which process uses
// which device, in which direction, and whether the stream is running. Nothing of the audio
// itself is read.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace virel::platform {

enum class SessionFlow { capture, render };

struct AudioSessionInfo {
  // Capture: a recording from a real source (not a monitor). Render: a playback, or a recording
  // from a monitor (someone listening to an output).
  SessionFlow flow = SessionFlow::capture;
  std::string device;                // the source or sink name
  std::optional<std::uint32_t> pid;  // the stream's process (from the stream, else its client)
  bool active = false;               // running, not corked
};

class AudioSessionSource {
 public:
  virtual ~AudioSessionSource() = default;
  // Every application stream of the sound server, or the failure (server missing or stalled).
  virtual Result<std::vector<AudioSessionInfo>> list_sessions() = 0;
};

// The sound server through libpulse (PulseAudio or PipeWire's pulse server): one connection of
// its own, kept between calls and made again after a failure; never starts a server. Each call
// ends within `deadline` (connecting included). When no server takes the connection, the next
// attempt waits `first_pause`, then twice as long after each further refusal (at most 30 s);
// calls in between fail at once with the refusal.
std::unique_ptr<AudioSessionSource> make_pulse_session_source(
    std::chrono::milliseconds deadline = std::chrono::milliseconds(5000),
    std::chrono::milliseconds first_pause = std::chrono::milliseconds(2000));

}  // namespace virel::platform
