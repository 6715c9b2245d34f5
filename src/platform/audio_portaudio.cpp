// The fallback microphone back end on PortAudio (Debian's 19.6: ALSA and OSS hosts only, so the
// sound server shows up as the ALSA devices "pulse" and "default"; a server device cannot be
// opened by its own name here).
//
// PortAudio is initialised once for the process and every call into it is serialised. ALSA's
// error chatter during device probing goes to the debug log instead of standard error. Streams
// deliver 32-bit float, signed or unsigned 16-bit samples as configured; their timestamps are
// PortAudio's stream clock (seconds) turned into nanoseconds.
#include <alsa/asoundlib.h>
#include <portaudio.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/audio_system.hpp"
#include "runtime/log.hpp"

namespace virel::platform {

namespace {

constexpr std::string_view kLogTarget = "virel_assistant_lib::audio::capture";

std::mutex& pa_mutex() {
  static std::mutex m;
  return m;
}

void alsa_error_to_log(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  (void)file;
  (void)line;
  (void)function;
  (void)err;
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  log::debug(kLogTarget, "alsa: {}", text);
}

// Initialises PortAudio once; the error text when it cannot be.
std::optional<std::string> ensure_initialised() {
  static std::optional<std::string> error = [] () -> std::optional<std::string> {
    snd_lib_error_set_handler(&alsa_error_to_log);
    PaError rc = Pa_Initialize();
    if (rc != paNoError) return std::string(Pa_GetErrorText(rc));
    return std::nullopt;
  }();
  return error;
}

std::chrono::nanoseconds stream_seconds(PaTime t) {
  if (!std::isfinite(t)) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(t * 1e9)));
}

PaSampleFormat pa_format(InputSampleFormat f) {
  switch (f) {
    case InputSampleFormat::i16: return paInt16;
    case InputSampleFormat::u16: return paUInt8;  // never asked for: PortAudio has no unsigned 16-bit format
    default: return paFloat32;
  }
}

class PortAudioInputStream final : public InputStream {
 public:
  PortAudioInputStream(InputData on_data, StreamErrorHandler on_error, std::uint16_t channels)
      : on_data_(std::move(on_data)), on_error_(std::move(on_error)), channels_(channels) {}
  ~PortAudioInputStream() override {
    std::lock_guard lock(pa_mutex());
    if (!stream_) return;
    closing_ = true;
    Pa_AbortStream(stream_);
    Pa_CloseStream(stream_);
  }

  Status open(PaDeviceIndex device, const InputConfig& config) {
    PaStreamParameters params{};
    params.device = device;
    params.channelCount = config.channels;
    params.sampleFormat = pa_format(config.format);
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    params.suggestedLatency = info ? info->defaultLowInputLatency : 0.02;
    PaError rc = Pa_OpenStream(&stream_, &params, nullptr, config.rate, paFramesPerBufferUnspecified, paNoFlag,
                               &PortAudioInputStream::callback, this);
    if (rc != paNoError) {
      stream_ = nullptr;
      return fail(Pa_GetErrorText(rc));
    }
    Pa_SetStreamFinishedCallback(stream_, &PortAudioInputStream::finished);
    return {};
  }

  Status play() override {
    std::lock_guard lock(pa_mutex());
    PaError rc = Pa_StartStream(stream_);
    if (rc != paNoError) return fail(Pa_GetErrorText(rc));
    return {};
  }

 private:
  static int callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                      PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<PortAudioInputStream*>(user);
    if (!input) return paContinue;
    StreamTimestamps ts;
    if (time) {
      ts.callback = stream_seconds(time->currentTime);
      ts.capture = stream_seconds(time->inputBufferAdcTime);
    }
    self->on_data_(input, static_cast<std::size_t>(frames) * self->channels_, ts);
    return paContinue;
  }
  static void finished(void* user) {
    auto* self = static_cast<PortAudioInputStream*>(user);
    if (!self->closing_ && self->on_error_) self->on_error_("stream finished unexpectedly");
  }

  InputData on_data_;
  StreamErrorHandler on_error_;
  std::uint16_t channels_;
  PaStream* stream_ = nullptr;
  std::atomic<bool> closing_{false};
};

class PortAudioFallback final : public FallbackAudio {
 public:
  std::string host_name() override {
    std::lock_guard lock(pa_mutex());
    if (ensure_initialised()) return "unavailable";
    const PaHostApiInfo* info = Pa_GetHostApiInfo(Pa_GetDefaultHostApi());
    return info && info->name ? info->name : "unknown";
  }

  Result<std::vector<FallbackInputDevice>> input_devices() override {
    std::lock_guard lock(pa_mutex());
    if (auto error = ensure_initialised()) return fail(*error);
    PaDeviceIndex count = Pa_GetDeviceCount();
    if (count < 0) return fail(Pa_GetErrorText(count));
    std::vector<FallbackInputDevice> out;
    for (PaDeviceIndex i = 0; i < count; ++i) {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
      if (!info || info->maxInputChannels <= 0) continue;
      FallbackInputDevice d{static_cast<std::size_t>(i), std::nullopt};
      if (info->name) d.name = info->name;
      out.push_back(std::move(d));
    }
    return out;
  }

  std::optional<FallbackInputDevice> default_input() override {
    std::lock_guard lock(pa_mutex());
    if (ensure_initialised()) return std::nullopt;
    PaDeviceIndex index = Pa_GetDefaultInputDevice();
    if (index == paNoDevice) return std::nullopt;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    FallbackInputDevice d{static_cast<std::size_t>(index), std::nullopt};
    if (info && info->name) d.name = info->name;
    return d;
  }

  Result<InputConfig> default_input_config(const FallbackInputDevice& device) override {
    std::lock_guard lock(pa_mutex());
    if (auto error = ensure_initialised()) return fail(*error);
    const PaDeviceInfo* info = Pa_GetDeviceInfo(static_cast<PaDeviceIndex>(device.index));
    if (!info || info->maxInputChannels <= 0) return fail("the device cannot record");
    InputConfig config;
    // ALSA's plug devices offer many channels; a microphone is read as at most stereo.
    config.channels = static_cast<std::uint16_t>(std::min(info->maxInputChannels, 2));
    config.rate = static_cast<std::uint32_t>(std::lround(info->defaultSampleRate));
    config.format = InputSampleFormat::f32;
    config.format_name = "f32";
    return config;
  }

  // "pulse" and "default" are ALSA's routes to the sound server's default source; hardware
  // devices ("… (hw:0,0)") are what they say.
  bool records_monitor(const FallbackInputDevice& device) override {
    if (!device.name || (*device.name != "pulse" && *device.name != "default")) return false;
    auto monitor = pulse_default_source_is_monitor();
    return monitor && *monitor;
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(const FallbackInputDevice& device, const InputConfig& config,
                                                          InputData on_data, StreamErrorHandler on_error) override {
    std::lock_guard lock(pa_mutex());
    if (auto error = ensure_initialised()) return fail(*error);
    auto stream = std::make_unique<PortAudioInputStream>(std::move(on_data), std::move(on_error), config.channels);
    if (auto status = stream->open(static_cast<PaDeviceIndex>(device.index), config); !status)
      return fail(status.error());
    return std::unique_ptr<InputStream>(std::move(stream));
  }
};

}  // namespace

std::shared_ptr<FallbackAudio> make_portaudio_fallback() { return std::make_shared<PortAudioFallback>(); }

}  // namespace virel::platform
