// PulseAudio back end of the sound system, on libpulse's asynchronous API.
//
// A connection owns a pa_mainloop and a pa_context and is driven only by the thread that uses it
// (each capture thread has its own): operations are issued and the loop is iterated until they
// finish, with deadlines so that a server that stops answering cannot hang a caller. Capture
// streams record 32-bit float samples at the device's own rate and channel count (the server
// converts), with PA_STREAM_DONT_MOVE so that a device that disappears fails the stream instead
// of the server moving it silently onto another device. The device position is the number of
// frames read; a capture instant (read time minus the stream's interpolated latency) is measured
// for the first packet and again after a hole, and later packets follow the position.
//
// Playback (the chime) runs on a pa_threaded_mainloop: its thread is the stream thread that calls
// the fill and error callbacks. Callbacks are cleared before a stream is disconnected.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/audio_system.hpp"

namespace virel::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kOperationTimeout = std::chrono::seconds(5);

std::string pa_error_text(pa_context* ctx) { return pa_strerror(pa_context_errno(ctx)); }

// The loop and the context of one connection; shared by the connection and its streams.
struct PulseCore {
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;

  ~PulseCore() {
    if (context) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop) pa_mainloop_free(loop);
  }

  // One pass of the loop, blocking at most `timeout`.
  void iterate(std::chrono::microseconds timeout) {
    if (pa_mainloop_prepare(loop, static_cast<int>(std::max<std::int64_t>(0, timeout.count()))) < 0) return;
    if (pa_mainloop_poll(loop) < 0) return;
    pa_mainloop_dispatch(loop);
  }

  bool context_alive() const {
    auto state = pa_context_get_state(context);
    return state != PA_CONTEXT_FAILED && state != PA_CONTEXT_TERMINATED;
  }

  // Runs the loop until the operation is done; false on time-out or a dead context.
  bool wait(pa_operation* op) {
    if (!op) return false;
    const auto deadline = SteadyClock::now() + kOperationTimeout;
    bool done = true;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (!context_alive() || SteadyClock::now() >= deadline) {
        pa_operation_cancel(op);
        done = false;
        break;
      }
      iterate(std::chrono::milliseconds(50));
    }
    pa_operation_unref(op);
    return done;
  }
};

Result<std::shared_ptr<PulseCore>> connect_core() {
  auto core = std::make_shared<PulseCore>();
  core->loop = pa_mainloop_new();
  if (!core->loop) return fail("pa_mainloop_new failed");
  core->context = pa_context_new(pa_mainloop_get_api(core->loop), "virel-assistant");
  if (!core->context) return fail("pa_context_new failed");
  if (pa_context_connect(core->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return fail(pa_error_text(core->context));
  const auto deadline = SteadyClock::now() + kOperationTimeout;
  for (;;) {
    auto state = pa_context_get_state(core->context);
    if (state == PA_CONTEXT_READY) return core;
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) return fail(pa_error_text(core->context));
    if (SteadyClock::now() >= deadline) return fail("timed out connecting to the sound server");
    core->iterate(std::chrono::milliseconds(50));
  }
}

struct DeviceInfo {
  std::string name;
  std::string description;
  bool is_monitor = false;
  std::string monitor_source;  // sinks: their monitor
  pa_sample_spec spec{};
  pa_channel_map map{};
};

struct ServerDefaults {
  std::string sink, source;
};

Result<ServerDefaults> server_defaults(PulseCore& core) {
  struct Ctx {
    ServerDefaults out;
    bool got = false;
  } ctx;
  auto op = pa_context_get_server_info(
      core.context,
      [](pa_context*, const pa_server_info* info, void* user) {
        auto* c = static_cast<Ctx*>(user);
        if (!info) return;
        c->got = true;
        if (info->default_sink_name) c->out.sink = info->default_sink_name;
        if (info->default_source_name) c->out.source = info->default_source_name;
      },
      &ctx);
  if (!core.wait(op) || !ctx.got) return fail("server info: " + pa_error_text(core.context));
  return ctx.out;
}

Result<std::vector<DeviceInfo>> list_sources(PulseCore& core) {
  std::vector<DeviceInfo> out;
  auto op = pa_context_get_source_info_list(
      core.context,
      [](pa_context*, const pa_source_info* info, int eol, void* user) {
        if (eol || !info) return;
        DeviceInfo d;
        d.name = info->name ? info->name : "";
        d.description = info->description ? info->description : "";
        d.is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
        d.spec = info->sample_spec;
        d.map = info->channel_map;
        static_cast<std::vector<DeviceInfo>*>(user)->push_back(std::move(d));
      },
      &out);
  if (!core.wait(op)) return fail("source list: " + pa_error_text(core.context));
  return out;
}

Result<std::vector<DeviceInfo>> list_sinks(PulseCore& core) {
  std::vector<DeviceInfo> out;
  auto op = pa_context_get_sink_info_list(
      core.context,
      [](pa_context*, const pa_sink_info* info, int eol, void* user) {
        if (eol || !info) return;
        DeviceInfo d;
        d.name = info->name ? info->name : "";
        d.description = info->description ? info->description : "";
        d.monitor_source = info->monitor_source_name ? info->monitor_source_name : "";
        d.spec = info->sample_spec;
        d.map = info->channel_map;
        static_cast<std::vector<DeviceInfo>*>(user)->push_back(std::move(d));
      },
      &out);
  if (!core.wait(op)) return fail("sink list: " + pa_error_text(core.context));
  return out;
}

// Microphones are the sources that are not monitors; outputs are the sinks.
Result<std::vector<DeviceInfo>> list_direction(PulseCore& core, AudioDirection direction) {
  if (direction == AudioDirection::render) return list_sinks(core);
  auto sources = list_sources(core);
  if (!sources) return sources;
  std::erase_if(*sources, [](const DeviceInfo& d) { return d.is_monitor; });
  return sources;
}

AudioEndpoint endpoint_of(const DeviceInfo& d) { return {d.description.empty() ? d.name : d.description, d.name}; }

class PulseCaptureStream final : public CaptureStream {
 public:
  PulseCaptureStream(std::shared_ptr<PulseCore> core, pa_stream* stream, CaptureFormat format)
      : core_(std::move(core)), stream_(stream), format_(format) {
    const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_);
    const std::uint32_t frame_bytes = 4u * std::max<std::uint32_t>(1, format_.channels);
    buffer_frames_ = attr && attr->maxlength != static_cast<std::uint32_t>(-1) ? attr->maxlength / frame_bytes
                                                                                : format_.rate / 10;
  }
  ~PulseCaptureStream() override {
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  Result<std::optional<CapturePacket>> next_packet(std::chrono::milliseconds max_wait) override {
    const auto deadline = SteadyClock::now() + max_wait;
    const std::size_t frame_bytes = 4u * std::max<std::uint16_t>(1, format_.channels);
    bool hole = false;
    for (;;) {
      auto state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED || !core_->context_alive())
        return fail("stream failed: " + pa_error_text(core_->context));
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream_, &data, &bytes) < 0) return fail("read failed: " + pa_error_text(core_->context));
      if (bytes > 0 && !data) {
        // A hole: audio was lost. Its length still counts on the device position.
        position_ += bytes / frame_bytes;
        hole = true;
        need_instant_ = true;
        pa_stream_drop(stream_);
        continue;
      }
      if (bytes > 0) {
        const std::size_t frames = bytes / frame_bytes;
        CapturePacket packet;
        packet.samples.resize(frames * std::max<std::uint16_t>(1, format_.channels));
        std::memcpy(packet.samples.data(), data, packet.samples.size() * sizeof(float));
        // The latency is read while this packet is still unread: it then reaches back to the
        // packet's first sample (after the drop it would end at the packet's last one). It is
        // read from fresh timing data: interpolating from a snapshot taken before the source was
        // running counts the source's start-up as latency (hundreds of ms too early).
        if (need_instant_) {
          (void)core_->wait(pa_stream_update_timing_info(stream_, nullptr, nullptr));
          pa_usec_t latency = 0;
          int negative = 0;
          if (pa_stream_get_latency(stream_, &latency, &negative) == 0) {
            const auto now = SteadyClock::now();
            const auto lat = std::chrono::microseconds(latency);
            packet.device_instant = negative ? now + lat : now - lat;
            need_instant_ = false;
          }
        }
        pa_stream_drop(stream_);
        packet.device_position = position_;
        packet.discontinuity = hole;
        position_ += frames;
        return std::optional<CapturePacket>(std::move(packet));
      }
      const auto now = SteadyClock::now();
      if (now >= deadline) return std::optional<CapturePacket>();
      core_->iterate(std::chrono::duration_cast<std::chrono::microseconds>(deadline - now));
    }
  }

  std::uint32_t buffer_frames() const override { return buffer_frames_; }

 private:
  std::shared_ptr<PulseCore> core_;
  pa_stream* stream_;
  CaptureFormat format_;
  std::uint64_t position_ = 0;
  bool need_instant_ = true;
  std::uint32_t buffer_frames_ = 0;
};

class PulseConnection final : public AudioConnection {
 public:
  explicit PulseConnection(std::shared_ptr<PulseCore> core) : core_(std::move(core)) {}

  Result<EndpointList> endpoints(AudioDirection direction) override {
    auto devices = list_direction(*core_, direction);
    if (!devices) return fail(devices.error());
    EndpointList out;
    for (const auto& d : *devices) out.endpoints.push_back(endpoint_of(d));
    if (auto defaults = server_defaults(*core_)) {
      const std::string& wanted = direction == AudioDirection::capture ? defaults->source : defaults->sink;
      for (const auto& d : *devices)
        if (!wanted.empty() && d.name == wanted) out.default_endpoint = endpoint_of(d);
    }
    return out;
  }

  std::expected<std::unique_ptr<CaptureStream>, CaptureOpenError> open_capture(AudioDirection direction,
                                                                                const AudioEndpoint& endpoint,
                                                                                CaptureFormat& format) override {
    auto fail_at = [](CaptureStep step, std::string text) {
      return std::unexpected(CaptureOpenError{step, std::move(text)});
    };
    auto devices = list_direction(*core_, direction);
    if (!devices) return fail_at(CaptureStep::read_format, devices.error());
    const DeviceInfo* device = nullptr;
    for (const auto& d : *devices)
      if (d.name == endpoint.id) device = &d;
    if (!device) return fail_at(CaptureStep::read_format, "No such entity");
    const std::string source = direction == AudioDirection::capture ? device->name : device->monitor_source;
    if (source.empty()) return fail_at(CaptureStep::read_format, "the output has no monitor");

    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, device->spec.rate, device->spec.channels};
    format = {spec.rate, spec.channels};
    if (!pa_sample_spec_valid(&spec)) return fail_at(CaptureStep::read_format, "invalid sample specification");
    const pa_channel_map* map = pa_channel_map_valid(&device->map) && device->map.channels == spec.channels
                                    ? &device->map
                                    : nullptr;
    pa_stream* stream = pa_stream_new(core_->context, "virel-assistant capture", &spec, map);
    if (!stream) return fail_at(CaptureStep::create_stream, pa_error_text(core_->context));

    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // About 40 ms per read: every packet wakes the capture thread and then the pipeline thread
    // behind it (and the voice model runs its 32 ms windows back to back rather than one per
    // wake-up), and 40 ms is still far below the speech service's own latency.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(40000, &spec));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_record(stream, source.c_str(), &attr, flags) < 0) {
      std::string text = pa_error_text(core_->context);
      pa_stream_unref(stream);
      return fail_at(CaptureStep::initialize, text);
    }
    const auto deadline = SteadyClock::now() + kOperationTimeout;
    for (;;) {
      auto state = pa_stream_get_state(stream);
      if (state == PA_STREAM_READY) break;
      const bool dead = state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED || !core_->context_alive();
      if (dead || SteadyClock::now() >= deadline) {
        std::string text = dead ? pa_error_text(core_->context) : std::string("timed out waiting for the stream");
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        return fail_at(CaptureStep::service, text);
      }
      core_->iterate(std::chrono::milliseconds(50));
    }
    return std::unique_ptr<CaptureStream>(new PulseCaptureStream(core_, stream, format));
  }

 private:
  std::shared_ptr<PulseCore> core_;
};

// ---- playback on a threaded main loop ---------------------------------------------------------

class PulseOutputStream final : public OutputStream {
 public:
  PulseOutputStream(OutputFill fill, StreamErrorHandler on_error, std::size_t frame_bytes)
      : fill_(std::move(fill)), on_error_(std::move(on_error)), frame_bytes_(frame_bytes) {}

  ~PulseOutputStream() override {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    if (stream_) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  Status open(const std::string& sink, const pa_sample_spec& spec) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return fail("pa_threaded_mainloop_new failed");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "virel-assistant chime");
    if (!context_) return fail("pa_context_new failed");
    pa_context_set_state_callback(
        context_, [](pa_context*, void* user) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(user), 0); },
        loop_);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return fail(pa_error_text(context_));
    pa_threaded_mainloop_lock(loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_unlock(loop_);
      return fail("pa_threaded_mainloop_start failed");
    }
    auto status = wait_context();
    if (status) status = connect_stream(sink, spec);
    pa_threaded_mainloop_unlock(loop_);
    return status;
  }

  // The stream plays from the moment it is connected (a stream started corked stays silent on
  // PulseAudio's null sinks); play() reports a stream that has failed since.
  Status play() override {
    pa_threaded_mainloop_lock(loop_);
    const bool ok = pa_stream_get_state(stream_) == PA_STREAM_READY;
    std::string text = ok ? std::string() : pa_error_text(context_);
    pa_threaded_mainloop_unlock(loop_);
    if (!ok) return fail(text);
    return {};
  }

 private:
  // Called with the loop locked.
  Status wait_context() {
    for (;;) {
      auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return {};
      if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) return fail(pa_error_text(context_));
      pa_threaded_mainloop_wait(loop_);
    }
  }

  Status connect_stream(const std::string& sink, const pa_sample_spec& spec) {
    stream_ = pa_stream_new(context_, "virel-assistant chime", &spec, nullptr);
    if (!stream_) return fail(pa_error_text(context_));
    pa_stream_set_state_callback(
        stream_,
        [](pa_stream* s, void* user) {
          auto* self = static_cast<PulseOutputStream*>(user);
          auto state = pa_stream_get_state(s);
          if (state == PA_STREAM_FAILED && !self->failed_.exchange(true) && self->on_error_)
            self->on_error_(pa_error_text(self->context_));
          pa_threaded_mainloop_signal(self->loop_, 0);
        },
        this);
    pa_stream_set_write_callback(
        stream_,
        [](pa_stream* s, std::size_t bytes, void* user) {
          auto* self = static_cast<PulseOutputStream*>(user);
          // The server may hand out less than it asked for: keep filling until the request is met,
          // or playback (which waits for its pre-buffer) never starts.
          while (bytes >= self->frame_bytes_) {
            void* data = nullptr;
            std::size_t n = bytes;
            if (pa_stream_begin_write(s, &data, &n) < 0 || !data) return;
            const std::size_t frames = std::min(n, bytes) / self->frame_bytes_;
            if (frames == 0) {
              pa_stream_cancel_write(s);
              return;
            }
            self->fill_(data, frames);
            pa_stream_write(s, data, frames * self->frame_bytes_, nullptr, 0, PA_SEEK_RELATIVE);
            bytes -= frames * self->frame_bytes_;
          }
        },
        this);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_playback(stream_, sink.c_str(), nullptr, flags, nullptr, nullptr) < 0)
      return fail(pa_error_text(context_));
    for (;;) {
      auto state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) return {};
      if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) return fail(pa_error_text(context_));
      pa_threaded_mainloop_wait(loop_);
    }
  }

  OutputFill fill_;
  StreamErrorHandler on_error_;
  std::size_t frame_bytes_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::atomic<bool> failed_{false};
};

class PulseAudioSystem final : public AudioSystem {
 public:
  Result<std::unique_ptr<AudioConnection>> connect() override {
    auto core = connect_core();
    if (!core) return fail(core.error());
    return std::unique_ptr<AudioConnection>(new PulseConnection(std::move(*core)));
  }

  Result<std::vector<std::string>> output_devices() override {
    auto core = connect_core();
    if (!core) return fail(core.error());
    auto sinks = list_sinks(**core);
    if (!sinks) return fail(sinks.error());
    std::vector<std::string> names;
    for (const auto& d : *sinks) names.push_back(endpoint_of(d).name);
    return names;
  }

  std::optional<std::string> default_output() override {
    auto core = connect_core();
    if (!core) return std::nullopt;
    auto defaults = server_defaults(**core);
    auto sinks = list_sinks(**core);
    if (!defaults || !sinks) return std::nullopt;
    for (const auto& d : *sinks)
      if (d.name == defaults->sink) return endpoint_of(d).name;
    return std::nullopt;
  }

  Result<OutputConfig> default_output_config(const std::string& device) override {
    auto info = find_sink(device);
    if (!info) return fail(info.error());
    return OutputConfig{info->spec.channels, info->spec.rate, OutputSampleFormat::f32, "f32"};
  }

  Result<std::unique_ptr<OutputStream>> build_output_stream(const std::string& device, const OutputConfig& config,
                                                            OutputFill fill, StreamErrorHandler on_error) override {
    auto info = find_sink(device);
    if (!info) return fail(info.error());
    pa_sample_spec spec{config.format == OutputSampleFormat::i16 ? PA_SAMPLE_S16LE : PA_SAMPLE_FLOAT32LE, config.rate,
                        static_cast<std::uint8_t>(config.channels)};
    if (!pa_sample_spec_valid(&spec)) return fail("invalid sample specification");
    auto stream = std::make_unique<PulseOutputStream>(std::move(fill), std::move(on_error), pa_frame_size(&spec));
    if (auto status = stream->open(info->name, spec); !status) return fail(status.error());
    return std::unique_ptr<OutputStream>(std::move(stream));
  }

 private:
  Result<DeviceInfo> find_sink(const std::string& device) {
    auto core = connect_core();
    if (!core) return fail(core.error());
    auto sinks = list_sinks(**core);
    if (!sinks) return fail(sinks.error());
    for (const auto& d : *sinks)
      if (endpoint_of(d).name == device) return d;
    return fail("No such entity");
  }
};

}  // namespace

std::shared_ptr<AudioSystem> make_pulse_audio_system() { return std::make_shared<PulseAudioSystem>(); }

Result<bool> pulse_default_source_is_monitor() {
  auto core = connect_core();
  if (!core) return fail(core.error());
  auto defaults = server_defaults(**core);
  if (!defaults) return fail(defaults.error());
  if (defaults->source.empty()) return false;
  auto sources = list_sources(**core);
  if (!sources) return fail(sources.error());
  for (const auto& d : *sources)
    if (d.name == defaults->source) return d.is_monitor;
  // Not listed (it went away in between): fall back to the server's naming of monitors.
  return defaults->source.ends_with(".monitor");
}

}  // namespace virel::platform
