// System sound: an output's monitor, recorded on the thread "loopback-capture".
//
// An output delivers nothing while nothing plays on some systems, so the thread fills gaps with
// synthesised silence: the frames it sends form a gap-free timeline from the stream's start
// instant that, in silence, runs about one gap threshold (at least 100 ms) behind real time. Late
// packets overlapping silence already sent are trimmed by the shared timeline rule.
#include <cmath>
#include <system_error>
#include <thread>

#include "audio/capture_handle.hpp"
#include "audio/capture_threads.hpp"
#include "runtime/async_runtime.hpp"
#include "runtime/log.hpp"

namespace virel::audio {

using runtime::Unit;
using namespace std::chrono_literals;

namespace {

// Records what an output plays and hands it over as timed frames. start_loopback_capture creates
// the channels, starts a detached thread and waits for its one startup reply; run_loopback picks
// the endpoint, opens the stream, replies, then loops until stopped. Each pass takes a packet or,
// when none is there, may emit zeros, and both move the same timeline forward. Failures before the
// reply come back as error text, while later ones reach the owner through the overflow and
// device_failed signals shared with the handle.
struct LoopbackInfo {
  std::string device;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

// The prefix tells the caller which step of opening failed; the text from the stream error is
// appended to it.
std::string loopback_step_context(platform::CaptureStep step) {
  switch (step) {
    case platform::CaptureStep::create_stream: return "get_iaudioclient: ";
    case platform::CaptureStep::read_format: return "get_mixformat: ";
    case platform::CaptureStep::initialize: return "initialize loopback client: ";
    case platform::CaptureStep::service: return "get_audiocaptureclient: ";
    case platform::CaptureStep::start: return "loopback start failed: ";
  }
  return "";
}

// Moved into the thread function as a parameter, so the frame sender is released when that
// function returns. The two signals are the same objects the handle holds.
struct LoopbackEnds {
  runtime::Receiver<Unit> stop_rx;
  FrameSender frames;
  std::shared_ptr<runtime::PermitSignal> overflow, device_failed;
};

// A missing default is an error here, even if other outputs exist; the first endpoint is not taken
// in its place.
Result<platform::AudioEndpoint> default_render(platform::AudioConnection& connection) {
  auto list = connection.endpoints(platform::AudioDirection::render);
  if (!list) return fail("default render device: " + list.error());
  if (!list->default_endpoint) return fail("default render device: no default output");
  return *list->default_endpoint;
}

void run_loopback(AudioBackends audio, std::optional<std::string> name, LoopbackEnds ends,
                  runtime::OneShotSender<Result<LoopbackInfo>> startup) {
  auto connection = audio.system->connect();
  if (!connection) {
    startup.send(fail("DeviceEnumerator::new: " + connection.error()));
    return;
  }
  std::optional<platform::AudioEndpoint> endpoint;
  // Names must match exactly and the first match wins. A failed listing ends in the same warning
  // and fallback as an unknown name.
  if (name) {
    if (auto list = (*connection)->endpoints(platform::AudioDirection::render)) {
      for (const auto& e : list->endpoints)
        if (e.name == *name) {
          endpoint = e;
          break;
        }
    }
    if (!endpoint)
      log::emit_with(log::Level::warn, kLoopbackLogTarget, {log::field("name", *name)},
                     "loopback device not found, falling back to default");
  }
  if (!endpoint) {
    auto def = default_render(**connection);
    if (!def) {
      startup.send(fail(def.error()));
      return;
    }
    endpoint = *def;
  }
  LoopbackInfo info;
  info.device = endpoint->name.empty() ? std::string("render") : endpoint->name;
  // Read before the stream is opened, so the time spent opening it lies inside the timeline.
  const Instant start = audio.clock->now_steady();
  platform::CaptureFormat format;
  auto stream = (*connection)->open_capture(platform::AudioDirection::render, *endpoint, format);
  if (!stream) {
    // Only a failure of the start step is logged here; failures of the other steps are reported
    // just through the startup reply.
    if (stream.error().step == platform::CaptureStep::start)
      log::emit_with(log::Level::error, kLoopbackLogTarget, {log::field("error", stream.error().text)},
                     "loopback start failed");
    startup.send(fail(loopback_step_context(stream.error().step) + stream.error().text));
    return;
  }
  info.rate = format.rate;
  info.channels = format.channels;
  // If the reply cannot be delivered, the caller has given up, and the thread ends before
  // recording anything.
  if (!startup.send(info)) return;
  log::emit_with(log::Level::info, kLoopbackLogTarget,
                 {log::field("device", info.device), log::field("rate", info.rate), log::field("channels", info.channels),
                  log::field("bits", 32), log::field("sample_type", "Float")},
                 "loopback running");

  // At least 1, because the rate is used below to turn frames into time.
  const std::uint32_t rate = std::max<std::uint32_t>(1, format.rate);
  const std::uint16_t channels = std::max<std::uint16_t>(1, format.channels);
  const std::uint32_t buffer_frames = (*stream)->buffer_frames();
  // The gap threshold is derived from the buffer length, so recording cannot go on without it.
  // Startup has already been reported as successful, which leaves device_failed as the way to tell
  // the owner.
  if (buffer_frames == 0) {
    log::emit_with(log::Level::warn, kLoopbackLogTarget, {log::field("error", "the stream reports no buffer")},
                   "loopback buffer size unavailable");
    ends.device_failed->notify();
  } else {
    const Nanos buffered = duration_from_frames(buffer_frames, rate);
    // A buffer of 4800 frames at 48 kHz is exactly 100 ms; a larger one raises the threshold to
    // its own length, so audio still sitting in the buffer is not overtaken by silence.
    const Nanos gap_threshold = buffered > 100ms ? buffered : Nanos(100ms);
    CaptureTimeline timeline = new_capture_timeline(start, format.rate, format.channels);

    float peak = 0.0f;
    double sum_squares = 0.0;
    std::uint64_t samples = 0, drops = 0;
    Instant report_at = audio.clock->now_steady();
    bool handled_before = false;

    auto stop_requested = [&] {
      bool closed = false;
      if (ends.stop_rx.try_recv(&closed)) return true;
      return closed;  // every stop sender is gone
    };

    while (!stop_requested()) {
      // Polls without waiting, so that a packet already queued is taken before any silence is
      // made.
      auto got = (*stream)->next_packet(0ms);
      if (got && !*got) {
        // Silence filling while the output delivers nothing.
        const Instant now = audio.clock->now_steady();
        const Instant cutoff = now - gap_threshold;
        // Clamped at zero because the count becomes unsigned next, and a negative gap would turn
        // into a huge one.
        const Nanos gap = cutoff > timeline.emitted_until ? cutoff - timeline.emitted_until : Nanos(0);
        const auto gap_ns = static_cast<std::uint64_t>(gap.count());
        // Whole seconds and the remainder are scaled separately so that a long gap does not
        // overflow 64 bits. At 48 kHz a gap of 20 ms gives 960 frames.
        const std::uint64_t gap_frames = gap_ns / 1'000'000'000 * rate + gap_ns % 1'000'000'000 * rate / 1'000'000'000;
        // At most 50 ms per pass, 2400 frames at 48 kHz; a longer gap is filled over several
        // passes, with the stop check and a packet poll between them.
        const std::uint64_t n = std::min<std::uint64_t>(gap_frames, rate / 20);
        // Under 10 ms of gap the thread waits for a packet instead of sending tiny frames. A
        // packet or an error from this wait falls through to the handling below.
        if (n < rate / 100) {
          got = (*stream)->next_packet(kCaptureIdleWait);
          if (got && !*got) continue;
        } else {
          // The frame is stamped with the end of what was already sent, before that mark moves on,
          // so silence joins the previous frame without a hole.
          AudioFrame frame{std::vector<float>(n * channels, 0.0f), timeline.emitted_until, 0};
          timeline.emitted_until += duration_from_frames(n, rate);
          auto sent = try_send_audio_frame(ends.frames, std::move(frame));
          // A full queue ends the capture, because skipping the frame would leave a hole in the
          // timeline.
          if (sent == runtime::SendResult::full) {
            ends.overflow->notify();
            break;
          }
          if (sent == runtime::SendResult::closed) break;
          continue;
        }
      }
      // Covers an error from either read above.
      if (!got) {
        log::emit_with(log::Level::warn, kLoopbackLogTarget, {log::field("error", got.error())},
                       "loopback read_from_device");
        ends.device_failed->notify();
        break;
      }
      platform::CapturePacket& packet = **got;
      if (packet.discontinuity) {
        if (handled_before) log::warn(kLoopbackLogTarget, "loopback reported an audio discontinuity; continuing");
        else log::info(kLoopbackLogTarget, "loopback reported a discontinuity on its first packet");
      }
      if (packet.timestamp_error) log::warn(kLoopbackLogTarget, "loopback reported an unreliable audio timestamp");
      // The contents of a packet flagged silent do not count as sound, so they are zeroed before
      // the statistics and the timeline see them.
      if (packet.silent) std::fill(packet.samples.begin(), packet.samples.end(), 0.0f);
      if (packet.samples.empty()) {
        handled_before = true;
        continue;
      }
      // The figures cover packets as delivered, before overlap is trimmed, and leave out the
      // silence made above.
      for (float x : packet.samples) {
        peak = std::max(peak, std::fabs(x));
        sum_squares += static_cast<double>(x) * x;
        ++samples;
      }
      // An unreliable timestamp is withheld, which leaves the device position and the current time
      // to place the packet.
      std::optional<Instant> instant = packet.timestamp_error ? std::nullopt : packet.device_instant;
      auto frame = trim_capture_overlap(timeline, std::move(packet.samples), packet.device_position, instant,
                                        packet.discontinuity ? 1 : 0, audio.clock->now_steady());
      handled_before = true;
      // No frame means nothing of this packet is to be sent.
      if (!frame) continue;
      auto sent = try_send_audio_frame(ends.frames, std::move(*frame));
      if (sent == runtime::SendResult::full) {
        ++drops;
        ends.overflow->notify();
        break;
      }
      if (sent == runtime::SendResult::closed) break;  // nobody reads any more
      const Instant now = audio.clock->now_steady();
      // Reached only after a packet was sent, so a quiet output writes no diagnostics, and an
      // interval can run longer than 2 s.
      if (now - report_at >= 2s) {
        const double rms = samples ? std::sqrt(sum_squares / static_cast<double>(samples)) : 0.0;
        log::emit_with(log::Level::info, kLoopbackLogTarget,
                       {log::field("device", info.device), log::field("peak", peak), log::field("rms", rms),
                        log::field("samples", samples), log::field("drops", drops)},
                       "loopback diag (K/системный звук)");
        report_at = now;
        peak = 0.0f;
        sum_squares = 0.0;
        samples = drops = 0;
      }
    }
  }
  stream->reset();
  log::info(kLoopbackLogTarget, "loopback stopped");
}

}  // namespace

// Blocks the caller for up to 10 s of the backend's clock. The handle is filled in only after a
// successful reply.
Result<LoopbackCapture> start_loopback_capture(const AudioBackends& audio, std::optional<std::string> device_name) {
  auto [frames_tx, frames_rx] = runtime::bounded_channel<AudioFrame>(kFrameChannelCapacity);
  auto [stop_tx, stop_rx] = runtime::unbounded_channel<Unit>();
  auto [startup_tx, startup_rx] = runtime::oneshot_channel<Result<LoopbackInfo>>();
  LoopbackCapture handle;
  auto ends = std::make_shared<LoopbackEnds>(
      LoopbackEnds{std::move(stop_rx), std::move(frames_tx), handle.overflow, handle.device_failed});
  auto startup = std::make_shared<runtime::OneShotSender<Result<LoopbackInfo>>>(std::move(startup_tx));
  try {
    std::thread([audio, device_name, ends, startup]() mutable {
      runtime::set_current_thread_name("loopback-capture");
      run_loopback(audio, device_name, std::move(*ends), std::move(*startup));
    }).detach();
  } catch (const std::system_error& e) {
    // The std::thread constructor throws when the system cannot start a thread.
    return fail(std::string("spawn loopback thread: ") + e.what());
  }
  const auto state = startup_rx.wait_until(*audio.clock, audio.clock->now_steady() + 10s);
  // The thread may still be opening the device. The stop message and the dropped channel ends make
  // it finish by itself, since a detached thread cannot be joined.
  if (state == runtime::OneShotState::pending) {
    (void)stop_tx.try_send(Unit{});
    return fail("loopback setup failed: loopback startup timed out");
  }
  auto reply = startup_rx.take();
  // An empty reply means the thread let go of its sender without answering.
  if (!reply) return fail("loopback setup failed: loopback startup channel closed prematurely");
  if (!*reply) return fail("loopback setup failed: " + reply->error());
  handle.stop_tx = std::move(stop_tx);
  handle.device_name = (*reply)->device;
  handle.frames = std::move(frames_rx);
  handle.rate = (*reply)->rate;
  handle.channels = (*reply)->channels;
  return handle;
}

}  // namespace virel::audio
