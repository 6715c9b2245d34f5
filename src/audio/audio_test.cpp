/*
 * Plays a looping test melody on an output and reports the live loudness of a microphone or output
 * monitor, each in the background while its caller gets only the outcome of the start. The two
 * halves share AppState: a start puts its own atomic flag there under the lock, and whoever takes
 * that flag out raises it to end the work. The background loops poll their flag and also end on a
 * time limit. Stop actions taken under the lock are fired after it is released. A level task
 * clears the record only while its own flag is still in it, so an old task cannot disturb a newer
 * test.
 */
#include "audio/audio_test.hpp"

#include <cmath>
#include <numbers>
#include <random>
#include <system_error>
#include <thread>

#include "runtime/async_runtime.hpp"
#include "runtime/log.hpp"

namespace virel::audio {

using namespace std::chrono_literals;
using runtime::Unit;

// ---- chime ------------------------------------------------------------------------------------

float ChimeTone::next_sample() {
  // Time comes from the frame count, not a clock, so the pitch does not depend on callback timing.
  // A float holds whole numbers exactly up to 2^24, far above the 1.44 million frames of 30 s at
  // 48 kHz.
  const float t = static_cast<float>(frame) / rate;
  const float g = std::fmod(t, cycle);
  // With 0.22 s per note a cycle lasts 1.32 s: t = 1.5 gives g = 0.18, so k = 0 and u is about
  // 0.82. The cap at 5 keeps the index inside the table if rounding pushes g / 0.22 up to 6.
  const int k = std::min(static_cast<int>(std::floor(g / 0.22f)), 5);
  const float u = std::clamp((g - 0.22f * static_cast<float>(k)) / 0.22f, 0.0f, 1.0f);
  // A raised cosine, 0 at both ends of a note and 1 in its middle. Notes change at zero volume,
  // which avoids a click, since the phase does not line up from one frequency to the next.
  const float w = 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * u);
  ++frame;
  return std::sin(2.0f * std::numbers::pi_v<float> * kChimeNotes[k] * t) * amplitude * w;
}

void fill_chime(ChimeTone& tone, platform::OutputSampleFormat format, void* data, std::size_t frames) {
  const std::size_t channels = std::max<std::uint16_t>(1, tone.channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const float s = tone.next_sample();
    // Whatever is not i16 is written as f32, so a caller must turn other formats away first, as
    // play_chime does.
    if (format == platform::OutputSampleFormat::i16) {
      const float v = std::clamp(s * 32767.0f, -32768.0f, 32767.0f);
      const auto sample = static_cast<std::int16_t>(v);  // truncated toward zero
      auto* out = static_cast<std::int16_t*>(data) + i * channels;
      std::fill(out, out + channels, sample);
    } else {
      auto* out = static_cast<float*>(data) + i * channels;
      std::fill(out, out + channels, s);
    }
  }
}

// The cast is unchecked: f.chime may hold nothing but the flag type play_test_chime_body stores.
// The field is left null, so a second call returns null and callers test for it.
std::shared_ptr<std::atomic<bool>> take_chime_flag(core::AppStateFields& f) {
  return std::static_pointer_cast<std::atomic<bool>>(std::exchange(f.chime, nullptr));
}

namespace {

// Runs on the chime's own thread and owns the stream for as long as it sounds. Each way out sends
// exactly one reply, because play_test_chime_body blocks on it.
void play_chime(ChimeContext ctx, std::optional<std::string> name, std::shared_ptr<std::atomic<bool>> stop,
                runtime::OneShotSender<Status> reply, bool audible) {
  auto& system = *ctx.system;
  std::optional<std::string> device;
  if (name) {
    auto outputs = system.output_devices();
    if (!outputs) {
      reply.send(fail("устройства вывода недоступны: " + outputs.error()));
      return;
    }
    for (const auto& o : *outputs)
      if (o == *name) {
        device = o;
        break;
      }
    if (!device)
      log::emit_with(log::Level::warn, kAudioTestLogTarget, {log::field("name", *name)},
                     "chime: устройство не найдено, беру дефолт");
  }
  if (!device) device = system.default_output();
  if (!device) {
    reply.send(fail("в системе нет устройств вывода звука"));
    return;
  }
  auto config = system.default_output_config(*device);
  if (!config) {
    reply.send(fail("конфиг вывода: " + config.error()));
    return;
  }
  if (config->format == platform::OutputSampleFormat::other) {
    reply.send(fail("формат вывода не поддержан: " + config->format_name));
    return;
  }
  // Shared with the callback, which keeps its own reference and advances the frame count from one
  // buffer to the next.
  auto tone = std::make_shared<ChimeTone>();
  tone->channels = config->channels;
  tone->rate = static_cast<float>(config->rate);
  tone->amplitude = audible ? 0.12f : 0.0f;
  const auto format = config->format;
  auto stream = system.build_output_stream(
      *device, *config, [tone, format](void* data, std::size_t frames) { fill_chime(*tone, format, data, frames); },
      [stop](const std::string& error) {
        log::emit_with(log::Level::warn, kAudioTestLogTarget, {log::field("error", error)}, "chime stream err");
        // A stream error raises the same flag as a stop request, so the loop below ends at its
        // next check, about 50 ms later at most.
        stop->store(true);
      });
  if (!stream) {
    reply.send(fail("поток вывода: " + stream.error()));
    return;
  }
  if (auto played = (*stream)->play(); !played) {
    stream->reset();
    reply.send(fail("старт вывода: " + played.error()));
    return;
  }
  // Replying before the loop frees the caller as soon as sound plays; this thread stays to keep
  // the stream open.
  reply.send(Status{});
  const auto t0 = ctx.clock->now_steady();
  while (!stop->load() && !chime_time_up(ctx.clock->now_steady() - t0)) ctx.clock->sleep_for(50ms);
  stream->reset();
}

}  // namespace

bool chime_time_up(std::chrono::nanoseconds elapsed) {
  // The cast drops the fraction: 29.9 s counts as 29 and plays on, 30.0 s is the first value that
  // ends it.
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed) > 29s;
}

Status play_test_chime_body(const ChimeContext& ctx, std::optional<std::string> device, bool from_capture, bool audible) {
  if (device && device->empty()) device.reset();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> previous;
  // The check and the swap share one lock, so a refusal leaves a playing chime alone and two
  // starts cannot both miss each other's flag.
  const bool refused = ctx.state->with([&](core::AppStateFields& f) {
    if (f.running && !from_capture) return true;
    previous = take_chime_flag(f);
    f.chime = flag;
    return false;
  });
  if (refused) return fail(kMeetingRunning);
  if (previous) previous->store(true);
  auto [reply_tx, reply_rx] = runtime::oneshot_channel<Status>();
  // Behind a pointer, the sender can be moved out of a lambda whose captures are const.
  auto reply = std::make_shared<runtime::OneShotSender<Status>>(std::move(reply_tx));
  try {
    std::thread([ctx, device, flag, reply, audible] {
      runtime::set_current_thread_name("test-chime");
      play_chime(ctx, device, flag, std::move(*reply), audible);
    }).detach();
  } catch (const std::system_error& e) {
    return fail(std::string("поток чирпа: ") + e.what());
  }
  auto result = reply_rx.wait();
  if (!result) return fail("тестовый сигнал прервался");
  return *result;
}

// ---- level test -------------------------------------------------------------------------------

AudioTestStops stop_audio_test(core::AppStateFields& f) {
  // Emptying the field also tells a level task that is still running that the record is no longer
  // its own.
  if (auto flag = std::exchange(f.audio_test_flag, nullptr)) flag->store(true);
  AudioTestStops stops{std::exchange(f.audio_test_stop, nullptr)};
  if (auto chime = take_chime_flag(f)) chime->store(true);
  return stops;
}

// An rms of 0.1 is -20 dB and gives 40 / 54, about 0.74; 0.001 gives 0, and about 0.5 (-6 dB)
// gives 1. The negated comparison sends NaN to 0 as well.
float audio_test_level(float level_max) {
  if (!(level_max > 0.000001f)) return 0.0f;
  return std::clamp((20.0f * std::log10(level_max) + 60.0f) / 54.0f, 0.0f, 1.0f);
}

namespace {

void emit_level(const EventEmitter& emit, const std::string& kind, float level, bool frames_seen, bool done) {
  nlohmann::ordered_json j;
  j["kind"] = kind;
  j["level"] = std::isfinite(level) ? nlohmann::ordered_json(level) : nlohmann::ordered_json(nullptr);
  j["frames_seen"] = frames_seen;
  j["done"] = done;
  // A throwing emitter is only logged; otherwise the final event could keep audio_level_task from
  // releasing the capture.
  try {
    if (emit) emit("audio-test-level", j);
  } catch (const std::exception& e) {
    log::emit_with(log::Level::warn, kAudioTestLogTarget,
                   {log::field("kind", kind), log::field("done", done), log::field("error", e.what())},
                   "audio_test: emit failed");
  }
}

void audio_level_task(LevelTestContext ctx, std::string kind, std::shared_ptr<std::atomic<bool>> flag,
                      FrameReceiver frames) {
  auto& clock = *ctx.audio.clock;
  auto waker = std::make_shared<runtime::Waker>();
  frames.set_waker(waker);
  const auto start = clock.now_steady();
  // The first tick is due at once, so the page hears from the test before a frame has to arrive.
  auto next_tick = start;
  float level_max = 0.0f;
  bool frames_seen = false;
  std::minstd_rand coin(std::random_device{}());
  for (;;) {
    if (flag->load() || clock.now_steady() - start > ctx.limit) break;
    // Read before the clock and the queue are checked, so a frame that arrives between the check
    // and the wait still ends the wait.
    const auto epoch = waker->epoch();
    const bool tick_ready = clock.now_steady() >= next_tick;
    bool closed = false;
    const bool frame_ready = frames.size() > 0;
    auto do_tick = [&] {
      emit_level(ctx.emit, kind, audio_test_level(level_max), frames_seen, false);
      level_max = 0.0f;
      next_tick += ctx.interval;
      const auto now = clock.now_steady();
      if (next_tick <= now) next_tick = now + ctx.interval;  // after a late tick, one period on
    };
    // When a tick and a frame are both due, a coin toss picks one, so a full queue cannot hold
    // back the events nor ticks the frames.
    if (tick_ready && (!frame_ready || coin() % 2 == 0)) {
      do_tick();
      continue;
    }
    if (auto frame = frames.try_recv(&closed)) {
      frames_seen = true;
      double sum = 0.0;
      for (float x : frame->samples) sum += static_cast<double>(x) * x;
      const float rms = frame->samples.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / frame->samples.size()));
      if (!std::isnan(rms)) level_max = std::max(level_max, rms);
      continue;
    }
    if (closed) break;  // the capture thread has ended
    // The extra millisecond gets past the strict comparison at the top of the loop; waking exactly
    // at the limit would not end it.
    waker->wait_until(clock, std::min(next_tick, start + ctx.limit + 1ms), epoch);
  }
  emit_level(ctx.emit, kind, 0.0f, frames_seen, true);
  AudioTestStops stops;
  ctx.state->with([&](core::AppStateFields& f) {
    // If a newer test has taken over, the flag and the capture stop in the record are that test's
    // and must stay.
    if (f.audio_test_flag == flag) {
      f.audio_test_flag.reset();
      stops.capture_stop = std::exchange(f.audio_test_stop, nullptr);
    }
  });
  stops.fire();
}

}  // namespace

Status start_audio_level_test(const LevelTestContext& ctx, const std::string& kind, std::optional<std::string> device) {
  if (device && device->empty()) device.reset();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  AudioTestStops stops;
  const bool refused = ctx.state->with([&](core::AppStateFields& f) {
    if (f.running) return true;
    stops = stop_audio_test(f);
    f.audio_test_flag = flag;
    return false;
  });
  if (refused) return fail(kMeetingRunning);
  stops.fire();
  Result<CaptureHandle> capture = fail("");
  if (kind == "system") {
    capture = start_loopback_capture(ctx.audio, device);
    if (!capture) return fail("захват системного звука не запустился: " + capture.error());
  } else if (kind == "mic") {
    capture = start_mic_capture(ctx.audio, device, std::nullopt);
    if (!capture) return fail("микрофон не запустился: " + capture.error());
  } else {
    ctx.state->with([&](core::AppStateFields& f) {
      if (f.audio_test_flag == flag) f.audio_test_flag.reset();
    });
    return fail("неизвестный вид проверки: " + kind);
  }
  log::emit_with(log::Level::info, kAudioTestLogTarget, {log::field("device", capture->device_name)},
                 "{}", kind == "mic" ? "audio test: mic capture started" : "audio test: loopback capture started");
  auto stop_tx = std::make_shared<StopSender>(std::move(capture->stop_tx));
  // Opening the device blocks, and meanwhile a stop or another test may have removed the flag.
  // Ownership is therefore checked again under the lock that stores the stop action; if it is
  // lost, this capture is stopped right here and the call still succeeds.
  const bool current = ctx.state->with([&](core::AppStateFields& f) {
    if (f.audio_test_flag != flag) return false;
    f.audio_test_stop = [stop_tx] {
      (void)stop_tx->try_send(Unit{});
      *stop_tx = StopSender();
    };
    return true;
  });
  if (!current) {
    (void)stop_tx->try_send(Unit{});
    return {};
  }
  auto frames = std::make_shared<FrameReceiver>(std::move(capture->frames));
  runtime::shared_runtime().spawn_blocking(
      [ctx, kind, flag, frames] { audio_level_task(ctx, kind, flag, std::move(*frames)); });
  return {};
}

void stop_audio_level_test(core::AppState& state) {
  auto stops = state.with([](core::AppStateFields& f) { return stop_audio_test(f); });
  stops.fire();
}

}  // namespace virel::audio
