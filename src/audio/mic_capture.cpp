// The microphone: the native path on the sound server, and the fallback back end.
#include <system_error>
#include <thread>

#include "audio/capture_handle.hpp"
#include "audio/capture_threads.hpp"
#include "runtime/async_runtime.hpp"
#include "runtime/env.hpp"
#include "runtime/log.hpp"

namespace virel::audio {

using runtime::Unit;
using namespace std::chrono_literals;

// Captures a microphone on a detached thread and hands timed frames to the owner through a bounded
// queue. start_mic_capture tries the native path first and turns to start_fallback_mic when that
// path is switched off or does not start. Both starters build the channels, spawn a thread and
// wait for one startup reply before filling in the handle. The native thread pulls packets and
// trims them against a timeline; the fallback gets samples in a callback, while its thread only
// watches for stop, a departed reader or a lost microphone. After startup, trouble is signalled
// through overflow and device_failed.
runtime::SendResult try_send_audio_frame(FrameSender& frames, AudioFrame frame) {
  return frames.try_send(std::move(frame));
}

// Tries the exact name, then the default endpoint, then the first one listed. A wanted name that
// is missing costs only a warning; the call fails when the listing fails or is empty.
Result<platform::AudioEndpoint> find_capture_endpoint(platform::AudioConnection& connection,
                                                      platform::AudioDirection direction,
                                                      const std::optional<std::string>& name,
                                                      std::string_view not_found_message, std::string_view target,
                                                      bool with_direction_field) {
  auto list = connection.endpoints(direction);
  if (name) {
    if (list) {
      for (const auto& e : list->endpoints)
        if (e.name == *name) return e;
    }
    // The flag changes only the fields of the log entry, not which endpoint is chosen.
    if (with_direction_field)
      log::emit_with(log::Level::warn, target,
                     {log::field("name", *name), log::field("direction", platform::direction_name(direction))}, "{}",
                     not_found_message);
    else
      log::emit_with(log::Level::warn, target, {log::field("name", *name)}, "{}", not_found_message);
  }
  if (!list) return fail(list.error());
  if (list->default_endpoint) return *list->default_endpoint;
  if (!list->endpoints.empty()) return list->endpoints.front();
  return fail("no device");
}

namespace {

struct NativeMicInfo {
  std::string device;
  bool aec = false, noise_suppression = false, deep_noise_suppression = false;
  // Three states: on, off, or unknown when empty. The log shows the empty case as "none", and the
  // value is passed on to the handle unchanged.
  std::optional<bool> native_agc;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

// Names the failed step in front of the error text: a failed initialize with text "busy" reads
// "initialize native mic client: busy".
std::string native_step_context(platform::CaptureStep step) {
  switch (step) {
    case platform::CaptureStep::create_stream: return "get_iaudioclient: ";
    case platform::CaptureStep::read_format: return "get_mixformat: ";
    case platform::CaptureStep::initialize: return "initialize native mic client: ";
    case platform::CaptureStep::service: return "get_audiocaptureclient: ";
    case platform::CaptureStep::start: return "native mic start failed: ";
  }
  return "";
}

// Serves both microphone threads. The signals are shared with the handle, so a notify from the
// thread reaches the owner, while the receiver and the frame sender belong to the thread.
struct ThreadEnds {
  runtime::Receiver<Unit> stop_rx;
  FrameSender frames;
  std::shared_ptr<runtime::PermitSignal> overflow, device_failed;
};

// True when the owner asked the thread to stop or let go of every stop sender.
bool stop_requested(runtime::Receiver<Unit>& stop_rx) {
  bool closed = false;
  if (stop_rx.try_recv(&closed)) return true;
  return closed;
}

// Sends exactly one startup reply on each path, an error or the stream's format, and captures only
// after that reply is delivered. All platform objects are created and released on this thread.
void run_native_mic(AudioBackends audio, std::optional<std::string> name, ThreadEnds ends,
                    runtime::OneShotSender<Result<NativeMicInfo>> startup) {
  auto connection = audio.system->connect();
  if (!connection) {
    startup.send(fail("DeviceEnumerator::new: " + connection.error()));
    return;
  }
  auto endpoint = find_capture_endpoint(**connection, platform::AudioDirection::capture, name,
                                        "WASAPI device not found, falling back to default", kNativeCaptureLogTarget,
                                        true);
  if (!endpoint) {
    startup.send(fail("no active WASAPI audio device: " + endpoint.error()));
    return;
  }
  NativeMicInfo info;
  info.device = endpoint->name.empty() ? std::string("microphone") : endpoint->name;
  // No phone role on this sound system (nothing gets corked) and no effect list: the effects read
  // as absent, so the program's own gain control runs when it is asked for.
  info.native_agc = false;
  // Read before the stream is opened, so the timeline starts no later than the stream does.
  const Instant start = audio.clock->now_steady();
  platform::CaptureFormat format;
  auto stream = (*connection)->open_capture(platform::AudioDirection::capture, *endpoint, format);
  if (!stream) {
    startup.send(fail(native_step_context(stream.error().step) + stream.error().text));
    return;
  }
  info.rate = format.rate;
  info.channels = format.channels;
  CaptureTimeline timeline = new_capture_timeline(start, format.rate, format.channels);
  // An undeliverable reply means the caller no longer waits, so the stream is dropped and nothing
  // is recorded.
  if (!startup.send(info)) return;
  log::emit_with(log::Level::info, kNativeCaptureLogTarget,
                 {log::field("device", info.device), log::field("rate", info.rate), log::field("channels", info.channels),
                  log::field("aec", info.aec), log::field("noise_suppression", info.noise_suppression),
                  log::field("deep_noise_suppression", info.deep_noise_suppression),
                  log::field("native_agc", info.native_agc ? (*info.native_agc ? "true" : "false") : "none")},
                 "native Windows microphone running");

  bool first_seen = false;
  while (!stop_requested(ends.stop_rx)) {
    // The wait is bounded so that the stop request is looked at even when the device delivers
    // nothing.
    auto next = (*stream)->next_packet(kCaptureIdleWait);
    if (!next) {
      log::emit_with(log::Level::warn, kNativeCaptureLogTarget, {log::field("error", next.error())},
                     "native mic read failed");
      ends.device_failed->notify();
      break;
    }
    // No packet within the wait is normal and is not an error. Unlike the loopback thread, this
    // one makes no silence to fill the gap.
    if (!*next) continue;
    platform::CapturePacket& packet = **next;
    if (packet.discontinuity) {
      // A discontinuity on the first packet is expected after a start and is logged as
      // information; later ones mean audio was lost in between and are warnings.
      if (first_seen) log::warn(kNativeCaptureLogTarget, "native mic reported an audio discontinuity; continuing");
      else log::info(kNativeCaptureLogTarget, "native mic reported a discontinuity on its first packet");
    }
    if (packet.timestamp_error) log::warn(kNativeCaptureLogTarget, "native mic reported an unreliable audio timestamp");
    // A packet flagged silent may carry arbitrary contents, so they are overwritten with zeros and
    // the packet keeps its length on the timeline.
    if (packet.silent) std::fill(packet.samples.begin(), packet.samples.end(), 0.0f);
    if (packet.samples.empty()) {
      // An empty packet still counts as the first one, so a discontinuity after it is logged as a
      // warning.
      first_seen = true;
      continue;
    }
    // A timestamp the device calls unreliable is withheld, so the packet is placed without it.
    std::optional<Instant> instant = packet.timestamp_error ? std::nullopt : packet.device_instant;
    auto frame = trim_capture_overlap(timeline, std::move(packet.samples), packet.device_position, instant,
                                      packet.discontinuity ? 1 : 0, audio.clock->now_steady());
    // An empty result means there is nothing to send for this packet; capture goes on.
    if (frame) {
      auto sent = try_send_audio_frame(ends.frames, std::move(*frame));
      // A full queue means the reader has fallen behind. The capture ends after signalling instead
      // of going on with a hole in the audio.
      if (sent == runtime::SendResult::full) {
        ends.overflow->notify();
        break;
      }
      if (sent == runtime::SendResult::closed) break;  // nobody reads any more
    }
    first_seen = true;
  }
  // The device is released before the stop is logged.
  stream->reset();
  log::info(kNativeCaptureLogTarget, "native Windows microphone stopped");
}

// Starts `body` on a detached thread named `name`; the error text when the thread cannot start.
template <class F>
std::optional<std::string> spawn_thread(std::string name, F body) {
  // Empty means the thread is running. On failure the body has already been moved into the lambda
  // and is destroyed with it, along with the channel ends it holds, so a new attempt needs new
  // channels.
  try {
    std::thread([name, body = std::move(body)]() mutable {
      runtime::set_current_thread_name(name);
      body();
    }).detach();
    return std::nullopt;
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
}

}  // namespace

// Maps the stream's own clock onto the local one. The first call ties that callback time to now;
// later calls only add the distance on the stream clock, so jitter in when callbacks run does not
// reach the stamps. If the first callback is at 5.00 s and its capture at 4.98 s, the stamp is now
// minus 20 ms; a capture at 5.48 s then gives the first now plus 480 ms.
Instant stamp_capture_time(const platform::StreamTimestamps& ts, ClockBaseState& base, Instant now) {
  if (!base.set) {
    base.set = true;
    base.stream = ts.callback;
    base.local = now;
  }
  const auto d = ts.capture - base.stream;
  return base.local + d;
}

// n counts single samples, not frames, and data must hold that many values of the given format.
std::vector<float> convert_fallback_samples(const void* data, std::size_t n, platform::InputSampleFormat format) {
  std::vector<float> out(n);
  switch (format) {
    case platform::InputSampleFormat::f32: {
      const auto* p = static_cast<const float*>(data);
      std::copy(p, p + n, out.begin());
      break;
    }
    case platform::InputSampleFormat::u16: {
      const auto* p = static_cast<const std::uint16_t*>(data);
      // Unsigned samples are centred on 32768: 0 becomes -1, 32768 becomes 0 and 65535 lands just
      // below 1.
      for (std::size_t i = 0; i < n; ++i) out[i] = (static_cast<float>(p[i]) - 32768.0f) / 32768.0f;
      break;
    }
    case platform::InputSampleFormat::i16: {
      const auto* p = static_cast<const std::int16_t*>(data);
      // Dividing by 32767 makes the largest positive sample exactly 1; the lowest, -32768, comes
      // out slightly below -1.
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(p[i]) / 32767.0f;
      break;
    }
    // An unknown format yields no samples; run_fallback_mic refuses it before a stream is built.
    case platform::InputSampleFormat::other: out.clear(); break;
  }
  return out;
}

namespace {

// The loop below wakes about every 100 ms, so the check runs on the first wake after this interval
// has passed.
constexpr auto kMonitorCheckInterval = 500ms;

// Builds and starts the stream, replies, then keeps the stream alive until it is told to stop. The
// samples do not pass through this loop: the callback converts, stamps and queues them.
void run_fallback_mic(AudioBackends audio, platform::FallbackInputDevice device, platform::InputConfig config,
                      ThreadEnds ends, runtime::OneShotSender<Status> startup) {
  if (config.format == platform::InputSampleFormat::other) {
    log::emit_with(log::Level::error, kCaptureLogTarget, {log::field("other", config.format_name)},
                   "unsupported mic sample format");
    startup.send(fail("unsupported mic sample format: " + config.format_name));
    return;
  }
  // Held by shared pointer so that each copy of the callback uses the same clock base. With a base
  // per copy, the stamps could jump between copies.
  auto base = std::make_shared<ClockBaseState>();
  auto frames = std::make_shared<FrameSender>(ends.frames);
  auto overflow = ends.overflow;
  auto clock = audio.clock;
  const auto format = config.format;
  auto on_data = [frames, overflow, clock, base, format](const void* data, std::size_t n,
                                                         const platform::StreamTimestamps& ts) {
    AudioFrame frame{convert_fallback_samples(data, n, format), stamp_capture_time(ts, *base, clock->now_steady()), 0};
    // Here a full queue loses the frame and signals overflow, but the stream keeps running until
    // the owner reacts. A closed queue is left for the loop below to notice.
    if (try_send_audio_frame(*frames, std::move(frame)) == runtime::SendResult::full) overflow->notify();
  };
  auto failed = ends.device_failed;
  // An error from the running stream only raises the signal; the thread itself waits on for the
  // owner's stop.
  auto on_error = [failed](const std::string& error) {
    log::emit_with(log::Level::warn, kCaptureLogTarget, {log::field("error", error)}, "mic stream err");
    failed->notify();
  };
  auto stream = audio.fallback->build_input_stream(device, config, on_data, on_error);
  if (!stream) {
    log::emit_with(log::Level::error, kCaptureLogTarget, {log::field("error", stream.error())}, "build_input_stream failed");
    startup.send(fail("build_input_stream failed: " + stream.error()));
    return;
  }
  if (auto played = (*stream)->play(); !played) {
    log::emit_with(log::Level::error, kCaptureLogTarget, {log::field("error", played.error())}, "stream.play failed");
    startup.send(fail("stream.play failed: " + played.error()));
    return;
  }
  // Sent only after play succeeded, so a good reply means the stream has been started.
  if (!startup.send(Status{})) return;
  log::emit_with(log::Level::info, kCaptureLogTarget, {log::field("rate", config.rate), log::field("channels", config.channels)},
                 "mic running");
  // The loop is timed by the real clock, whereas the frame stamps come from the backend's clock.
  auto& real = *runtime::real_clock();
  // The sound server moves a stream whose source went away to its new default source, which is
  // a monitor once no microphone is left: from then on this is the microphone lost, not the
  // system sound recorded as the user.
  auto next_check = real.now_steady() + kMonitorCheckInterval;
  for (;;) {
    // A stop message ends the wait at once; otherwise the timeout gives the two checks below a
    // turn.
    auto got = ends.stop_rx.recv_until(real, real.now_steady() + 100ms);
    if (got.status != runtime::RecvStatus::timeout) break;  // a stop message, or every sender gone
    if (frames->is_closed()) break;                           // nobody reads any more
    // Once the stream has been released because of a monitor, this test is false, so the loss is
    // signalled only once.
    if (*stream && real.now_steady() >= next_check) {
      next_check = real.now_steady() + kMonitorCheckInterval;
      if (audio.fallback->records_monitor(device)) {
        // Released at once, so the monitor is not recorded further while the thread waits for the
        // owner to stop it.
        stream->reset();
        log::warn(kCaptureLogTarget, "mic stream now records an output's monitor; the microphone is lost");
        ends.device_failed->notify();
      }
    }
  }
  // Has no effect if the stream was already released by the monitor check.
  stream->reset();
  log::info(kCaptureLogTarget, "mic stopped");
  // The sound system may keep the data callback (and its copy of the sender) after the stream is
  // gone: close the channel here so the reader sees the end once it has taken what is queued.
  frames->close();
}

}  // namespace

// Chooses the device, reads its default configuration, then runs run_fallback_mic on its own
// thread and waits for the reply. The choice goes from the preferred name to the default input to
// the first listed input that is a real microphone.
Result<MicCapture> start_fallback_mic(const AudioBackends& audio, std::optional<std::string> preferred_name) {
  log::emit_with(log::Level::info, kCaptureLogTarget, {log::field("preferred_name", preferred_name.value_or("None"))},
                 "MicCapture::start: enter");
  log::emit_with(log::Level::info, kCaptureLogTarget, {log::field("host_name", audio.fallback->host_name())},
                 "MicCapture::start: host resolved");
  // A monitor records the system sound: taking it for the microphone would transcribe the other
  // side twice, once as the user. Every step of the choice refuses one.
  bool monitor_refused = false;
  // Remembers each refusal, so that a failed search can tell "only monitors left" from "no device
  // at all".
  auto microphone = [&](const platform::FallbackInputDevice& d) {
    if (!audio.fallback->records_monitor(d)) return true;
    monitor_refused = true;
    log::emit_with(log::Level::warn, kCaptureLogTarget, {log::field("name", d.name.value_or("<unnamed input>"))},
                   "mic device records an output's monitor, not a microphone; refused");
    return false;
  };
  std::optional<platform::FallbackInputDevice> device;
  if (preferred_name) {
    if (auto devices = audio.fallback->input_devices()) {
      for (const auto& d : *devices)
        if (d.name && *d.name == *preferred_name) {
          // The search ends at the first device with that name, even when it is refused; a second
          // device of the same name is not tried.
          if (microphone(d)) device = d;
          break;
        }
    }
    // Also reached when the named device exists but was refused as a monitor, or when the devices
    // could not be listed.
    if (!device)
      log::emit_with(log::Level::warn, kCaptureLogTarget, {log::field("name", *preferred_name)},
                     "mic device not found, falling back to default");
  }
  if (!device) {
    device = audio.fallback->default_input();
    // A default that is a monitor is dropped, which opens the way to the scan of the listed
    // devices.
    if (device && !microphone(*device)) device.reset();
    if (!device) {
      log::warn(kCaptureLogTarget, "MicCapture::start: no default input device, trying the first input device");
      if (auto devices = audio.fallback->input_devices())
        for (const auto& d : *devices)
          if (microphone(d)) {
            device = d;
            break;
          }
    }
  }
  // Comes before the general case, so the caller gets the separate message when at least one
  // monitor was turned down.
  if (!device && monitor_refused) {
    log::error(kCaptureLogTarget, "MicCapture::start: no microphone left, only outputs' monitors (fallback)");
    return fail(std::string(kNoMicrophoneOnlyMonitor));
  }
  if (!device) {
    log::error(kCaptureLogTarget, "{}",
               preferred_name ? "MicCapture::start: no input devices at all (fallback)"
                              : "MicCapture::start: no input devices at all (preferred=None)");
    return fail("no input devices on system (проверьте настройки ввода звука в системе)");
  }
  // Devices may have no name; the placeholder then appears in the log, the thread name and the
  // handle.
  const std::string device_name = device->name.value_or("<unnamed input>");
  log::emit_with(log::Level::info, kCaptureLogTarget, {log::field("device_name", device_name)},
                 "MicCapture::start: device resolved");
  auto config = audio.fallback->default_input_config(*device);
  if (!config) {
    log::emit_with(log::Level::error, kCaptureLogTarget,
                   {log::field("error", config.error()), log::field("device_name", device_name)},
                   "MicCapture::start: default_input_config failed");
    return fail("default_input_config: " + config.error());
  }
  log::emit_with(log::Level::info, kCaptureLogTarget,
                 {log::field("device_name", device_name), log::field("rate", config->rate),
                  log::field("channels", config->channels)},
                 "MicCapture::start: config resolved");

  auto [frames_tx, frames_rx] = runtime::bounded_channel<AudioFrame>(kFrameChannelCapacity);
  auto [stop_tx, stop_rx] = runtime::unbounded_channel<Unit>();
  auto [startup_tx, startup_rx] = runtime::oneshot_channel<Status>();
  MicCapture handle;
  // The signals are copied from the handle, so both sides hold the same objects, while the
  // receiver and the sender leave this function for the thread.
  ThreadEnds ends{std::move(stop_rx), std::move(frames_tx), handle.overflow, handle.device_failed};
  auto spawned = spawn_thread("mic-capture:" + device_name,
                              [audio, device = *device, cfg = *config, ends = std::make_shared<ThreadEnds>(std::move(ends)),
                               startup = std::make_shared<runtime::OneShotSender<Status>>(std::move(startup_tx))]() mutable {
                                run_fallback_mic(audio, device, cfg, std::move(*ends), std::move(*startup));
                              });
  if (spawned) return fail("spawn mic thread: " + *spawned);
  // The format is already known from the configuration, so the reply carries only success or an
  // error.
  const auto state = startup_rx.wait_until(*audio.clock, audio.clock->now_steady() + 10s);
  // The detached thread may still be busy opening the device; the stop message ends it once it
  // gets to its loop.
  if (state == runtime::OneShotState::pending) {
    (void)stop_tx.try_send(Unit{});
    return fail("mic startup timed out");
  }
  auto reply = startup_rx.take();
  // Nothing to take means the thread dropped its sender without a reply.
  if (!reply) return fail("mic startup channel closed prematurely");
  if (!*reply) return fail(reply->error());
  // The stop sender moves into the handle only on success. On an error return it is destroyed
  // here, which the thread also takes as a request to stop.
  handle.stop_tx = std::move(stop_tx);
  handle.device_name = device_name;
  handle.frames = std::move(frames_rx);
  handle.rate = config->rate;
  handle.channels = config->channels;
  return handle;
}

// A failure of the native path is not returned to the caller: it is logged, and the result is
// whatever the fallback gives.
Result<MicCapture> start_mic_capture(const AudioBackends& audio, std::optional<std::string> preferred_name,
                                     std::optional<std::string> reference_name) {
  (void)reference_name;  // no echo reference on this sound system
  if (!env::switch_on("VIREL_ASSISTANT_NATIVE_WINDOWS_AUDIO")) {
    log::warn(kCaptureLogTarget, "native Windows mic processing disabled by environment");
    return start_fallback_mic(audio, std::move(preferred_name));
  }
  auto [frames_tx, frames_rx] = runtime::bounded_channel<AudioFrame>(kFrameChannelCapacity);
  auto [stop_tx, stop_rx] = runtime::unbounded_channel<Unit>();
  auto [startup_tx, startup_rx] = runtime::oneshot_channel<Result<NativeMicInfo>>();
  MicCapture handle;
  // These channels belong to the native attempt alone; the fallback creates its own, so frames of
  // the two cannot mix.
  ThreadEnds ends{std::move(stop_rx), std::move(frames_tx), handle.overflow, handle.device_failed};
  std::string error;
  // The name is copied into the thread, because it is needed again if the fallback has to run.
  auto spawned = spawn_thread("mic-capture-wasapi",
                              [audio, preferred_name, ends = std::make_shared<ThreadEnds>(std::move(ends)),
                               startup = std::make_shared<runtime::OneShotSender<Result<NativeMicInfo>>>(
                                   std::move(startup_tx))]() mutable {
                                run_native_mic(audio, preferred_name, std::move(*ends), std::move(*startup));
                              });
  if (spawned) {
    error = "spawn native Windows mic thread: " + *spawned;
  } else {
    const auto state = startup_rx.wait_until(*audio.clock, audio.clock->now_steady() + 10s);
    // The stop message matters here: the channel ends of this attempt stay in scope while the
    // fallback starts, so closing them could not yet end a late native thread.
    if (state == runtime::OneShotState::pending) {
      (void)stop_tx.try_send(Unit{});
      error = "native Windows mic startup timed out";
    } else if (auto reply = startup_rx.take(); !reply) {
      error = "native Windows mic startup channel closed prematurely";
    } else if (!*reply) {
      error = reply->error();
    } else {
      handle.stop_tx = std::move(stop_tx);
      handle.device_name = (*reply)->device;
      handle.frames = std::move(frames_rx);
      handle.rate = (*reply)->rate;
      handle.channels = (*reply)->channels;
      // Only the native path sets this; a handle from the fallback keeps its default.
      handle.native_agc = (*reply)->native_agc;
      return handle;
    }
  }
  // Reached from each failure above, with the cause in error.
  log::emit_with(log::Level::warn, kCaptureLogTarget,
                 {log::field("error", "native Windows mic processing unavailable, using the fallback back end: " + error)},
                 "native Windows mic processing unavailable; using the fallback back end");
  return start_fallback_mic(audio, std::move(preferred_name));
}

}  // namespace virel::audio
