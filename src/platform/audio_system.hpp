// The sound system as the audio subsystem needs it: endpoints (microphones and outputs) with the
// names the user sees, capture streams of float samples with device positions, and playback.
//
// Back ends: PulseAudio through libpulse's asynchronous API (audio_pulse.cpp: one connection and
// main loop per owning thread; microphones are sources that are not monitors, system sound is a
// sink's monitor, names are descriptions, defaults are the server's), the fallback microphone
// through PortAudio (audio_portaudio.cpp), and a scripted fake for tests (audio_fake.hpp).
//
// Nothing here logs on its own or decides fallbacks: the callers (src/audio) choose devices, name
// the set-up steps in their errors and run the capture loops.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace virel::platform {

using AudioInstant = std::chrono::steady_clock::time_point;

enum class AudioDirection { capture, render };
constexpr std::string_view direction_name(AudioDirection d) { return d == AudioDirection::capture ? "capture" : "render"; }

struct AudioEndpoint {
  std::string name;  // the friendly name the user sees and chooses (PulseAudio: the description)
  std::string id;    // the server's own name for it
};

// An enumeration of one direction, in the server's order, and its default.
struct EndpointList {
  std::vector<AudioEndpoint> endpoints;
  std::optional<AudioEndpoint> default_endpoint;  // absent when there is none or it could not be read
};

// ---- capture --------------------------------------------------------------------------------

struct CaptureFormat {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

struct CapturePacket {
  std::vector<float> samples;                   // interleaved, at the stream's rate and channels
  std::uint64_t device_position = 0;            // frames the stream had delivered before this packet
  std::optional<AudioInstant> device_instant;   // capture instant of the first sample, when measured
  bool discontinuity = false;                   // audio was lost before this packet
  bool silent = false;
  bool timestamp_error = false;
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;  // stops and closes the stream
  // Waits at most `max_wait` for the next packet: a packet, or nothing when none came. An error
  // means the device or its stream failed (a removed device included).
  virtual Result<std::optional<CapturePacket>> next_packet(std::chrono::milliseconds max_wait) = 0;
  // The stream's buffer in frames.
  virtual std::uint32_t buffer_frames() const = 0;
};

// The step of opening a capture stream that failed.
enum class CaptureStep {
  create_stream,  // the stream object
  read_format,    // the device's rate and channels
  initialize,     // connecting the stream to the device
  service,        // the stream becoming ready to deliver
  start,          // starting the flow of data
};
struct CaptureOpenError {
  CaptureStep step;
  std::string text;
};

// One connection to the sound server, used by one thread at a time.
class AudioConnection {
 public:
  virtual ~AudioConnection() = default;
  virtual Result<EndpointList> endpoints(AudioDirection direction) = 0;
  // Opens a capture of the endpoint: for capture endpoints the source itself, for render
  // endpoints their monitor. The stream never moves to another device: when the device goes
  // away, the stream fails. `format` receives the stream's rate and channels.
  virtual std::expected<std::unique_ptr<CaptureStream>, CaptureOpenError> open_capture(
      AudioDirection direction, const AudioEndpoint& endpoint, CaptureFormat& format) = 0;
};

// ---- playback -------------------------------------------------------------------------------

enum class OutputSampleFormat { i16, f32, other };

struct OutputConfig {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  OutputSampleFormat format = OutputSampleFormat::f32;
  std::string format_name;  // for messages
};

// Fills `frames` frames of interleaved samples of the stream's format into `data`.
using OutputFill = std::function<void(void* data, std::size_t frames)>;
using StreamErrorHandler = std::function<void(const std::string& error)>;

class OutputStream {
 public:
  virtual ~OutputStream() = default;  // stops playback; no callback runs afterwards
  virtual Status play() = 0;
};

// ---- the system -----------------------------------------------------------------------------

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  // A new connection (the capture threads and the device list each make their own).
  virtual Result<std::unique_ptr<AudioConnection>> connect() = 0;

  // Playback: output names, the default output, its default configuration and a stream on it.
  virtual Result<std::vector<std::string>> output_devices() = 0;
  virtual std::optional<std::string> default_output() = 0;
  virtual Result<OutputConfig> default_output_config(const std::string& device) = 0;
  virtual Result<std::unique_ptr<OutputStream>> build_output_stream(const std::string& device, const OutputConfig& config,
                                                                    OutputFill fill, StreamErrorHandler on_error) = 0;
};

// The PulseAudio back end (the server named by PULSE_SERVER, else the user's).
std::shared_ptr<AudioSystem> make_pulse_audio_system();

// Whether the PulseAudio server's default source is a monitor of an output (its
// `monitor_of_sink` is set); an error when the server cannot be asked.
Result<bool> pulse_default_source_is_monitor();

// ---- the fallback microphone back end --------------------------------------------------------

enum class InputSampleFormat { f32, i16, u16, other };

struct FallbackInputDevice {
  std::size_t index = 0;
  std::optional<std::string> name;  // absent when it could not be read
};

struct InputConfig {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  InputSampleFormat format = InputSampleFormat::f32;
  std::string format_name;
};

// A buffer's timestamps on the stream clock (signed durations since the clock's origin).
struct StreamTimestamps {
  std::chrono::nanoseconds callback{0};
  std::chrono::nanoseconds capture{0};
};

// Gets `samples` interleaved samples of the config's format.
using InputData = std::function<void(const void* data, std::size_t samples, const StreamTimestamps& timestamps)>;

class InputStream {
 public:
  virtual ~InputStream() = default;  // stops the stream; no callback runs afterwards
  virtual Status play() = 0;
};

class FallbackAudio {
 public:
  virtual ~FallbackAudio() = default;
  virtual std::string host_name() = 0;
  virtual Result<std::vector<FallbackInputDevice>> input_devices() = 0;
  virtual std::optional<FallbackInputDevice> default_input() = 0;
  virtual Result<InputConfig> default_input_config(const FallbackInputDevice& device) = 0;
  // True when the device records an output's monitor (the system sound) rather than a microphone.
  // The ALSA devices that go through the sound server record its default source, and the server
  // makes a monitor the default source once no microphone is left. Asked again while a stream
  // runs, since the server moves such a stream when its source goes away. False when unknown.
  virtual bool records_monitor(const FallbackInputDevice& device) = 0;
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const FallbackInputDevice& device,
                                                                  const InputConfig& config, InputData on_data,
                                                                  StreamErrorHandler on_error) = 0;
};

// The PortAudio back end (ALSA; its start-up chatter goes to the log, not to standard error).
std::shared_ptr<FallbackAudio> make_portaudio_fallback();

}  // namespace virel::platform
