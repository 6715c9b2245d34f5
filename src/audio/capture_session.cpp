/*
 * Takes a recording of microphone and system sound from start to stop. A start claims the record
 * in AppState by setting capture_transition, opens both devices, gives each a pipeline, hands the
 * pipelines to the transport and then publishes the handles that can stop them. A stop claims the
 * same flag, ends the capture and either waits for the transport's transcript acknowledgement or
 * passes that wait to a deferred task. Slow work such as opening devices and waiting runs outside
 * the state lock, so decisions are made again from the record when the lock is retaken. A duration
 * cap and a bounded flush request for the pipelines complete the set.
 */
#include "audio/capture_session.hpp"

#include <unistd.h>

#include "audio/audio_test.hpp"
#include "runtime/async_runtime.hpp"
#include "runtime/env.hpp"
#include "runtime/log.hpp"

namespace virel::audio {

using namespace std::chrono_literals;
using runtime::Unit;

namespace {

std::int64_t elapsed_ms(runtime::Clock& clock, runtime::SteadyTime since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now_steady() - since).count();
}

// A one-shot stop that any number of copies of a StopAction can fire; the first firing counts.
core::StopAction fire_once(runtime::OneShotSender<Unit> sender) {
  auto shared = std::make_shared<runtime::OneShotSender<Unit>>(std::move(sender));
  auto mutex = std::make_shared<std::mutex>();
  return [shared, mutex] {
    // Copies may be fired from different threads; the lock makes the test for an unused sender and
    // the send one step.
    std::lock_guard lock(*mutex);
    if (*shared) shared->send(Unit{});
  };
}

// Sends one message and then drops the sender that all copies share. The drop matters when the
// message does not get through: a capture thread also ends once its stop senders are gone. A later
// firing meets an empty sender.
core::StopAction thread_stop(StopSender tx) {
  auto shared = std::make_shared<StopSender>(std::move(tx));
  auto mutex = std::make_shared<std::mutex>();
  return [shared, mutex] {
    std::lock_guard lock(*mutex);
    (void)shared->try_send(Unit{});
    *shared = StopSender();
  };
}

// The first candidate that exists wins, and a failed check counts as absent. Finding none is not
// an error: the recording goes on with no model path.
std::optional<std::filesystem::path> find_model(CaptureContext& ctx) {
  auto candidates = ctx.model_candidates ? ctx.model_candidates() : default_model_candidates();
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    std::error_code ec;
    const bool exists = std::filesystem::exists(*candidate, ec) && !ec;
    log::emit_with(log::Level::info, kCommandsLogTarget,
                   {log::field("path", candidate->string()), log::field("exists", exists)}, "vad model candidate");
    if (exists) return *candidate;
  }
  log::warn(kCommandsLogTarget, "no Silero VAD model found on any candidate path — VAD disabled");
  return std::nullopt;
}

// What start_capture keeps of a channel until the end of the start: the pipeline then goes to the
// transport, the stop action and the watermark sender to AppState.
struct Channel {
  PipelineHandle pipeline;
  core::StopAction stop_pipeline;
  std::optional<core::WatermarkSender> watermark;
};

// Moves the frame receiver out of the handle but leaves the capture thread's stop sender there, so
// the caller still has to stop the device separately from the pipeline.
Channel spawn_channel(CaptureContext& ctx, Speaker speaker, CaptureHandle& handle,
                      const std::optional<std::filesystem::path>& model, const std::shared_ptr<core::MuteCell>& mute,
                      const std::shared_ptr<MeetingIdCell>& meeting_cell, const std::shared_ptr<TransportWatch>& watch,
                      const std::string& languages, bool agc, const SharedChannelSet& pipeline_ready) {
  // The request queue holds 4. A full one makes try_send fail in wait_for_stt_watermark, which
  // then reports an incomplete flush instead of blocking.
  auto [wm_tx, wm_rx] = core::new_watermark_request_queue(4);
  auto [stop_tx, stop_rx] = runtime::oneshot_channel<Unit>();
  PipelineInputs in;
  in.speaker = speaker;
  in.emit = ctx.emit;
  in.app = ctx.app;
  in.languages = languages;
  in.model_path = model;
  in.load_model = ctx.load_model;
  in.frames = std::move(handle.frames);
  in.overflow = handle.overflow;
  in.device_failed = handle.device_failed;
  in.state = ctx.state;
  in.mute = mute;
  in.meeting_id = meeting_cell;
  in.transport = watch;
  in.watermarks = std::move(wm_rx);
  in.pipeline_ready = pipeline_ready;
  in.stop = std::move(stop_rx);
  in.rate = handle.rate;
  in.channels = handle.channels;
  in.agc_requested = agc;
  in.stt = ctx.services->stt;
  in.clock = ctx.clock;
  return Channel{spawn_capture_pipeline(std::move(in)), fire_once(std::move(stop_tx)), std::move(wm_tx)};
}

}  // namespace

// Absent means 10800 s, three hours. A given 0 becomes 1 and 20000 becomes 14400, so the cap task
// always gets a usable, finite time.
std::uint64_t clamp_cap_seconds(std::optional<std::uint64_t> cap) {
  if (!cap) return 10800;
  return std::clamp<std::uint64_t>(*cap, 1, 14400);
}

// Absent means 0, and 90'000'000 is cut to 86'400'000; the type is unsigned, so no lower bound is
// needed.
std::uint64_t clamp_recording_offset(std::optional<std::uint64_t> offset) {
  return std::min<std::uint64_t>(offset.value_or(0), 86'400'000);
}

// Whole minutes, rounded down: 10800 gives 180, 90 gives 1, and a cap under a minute gives 0.
std::string duration_limit_text(std::uint64_t cap_seconds) {
  return "Достигнут лимит длительности (" + std::to_string(cap_seconds / 60) + " мин). Запись остановлена.";
}

// For a program at /opt/app/bin/x this is /opt/app/share if the model lies there, else
// /opt/app/bin. It starts from the executable's real location, so the working directory does not
// matter.
std::optional<std::filesystem::path> program_resource_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  auto dir = exe.parent_path();
  auto share = dir.parent_path() / "share";
  if (std::filesystem::is_directory(share, ec) && std::filesystem::exists(share / "silero_vad.onnx", ec)) return share;
  return dir;
}

// Order is priority, since find_model takes the first hit. A directory that cannot be determined
// leaves an empty entry, which find_model skips.
std::vector<std::optional<std::filesystem::path>> default_model_candidates() {
  std::vector<std::optional<std::filesystem::path>> out;
  auto resources = program_resource_dir();
  out.push_back(resources ? std::optional(*resources / "silero_vad.onnx") : std::nullopt);
  out.push_back(resources ? std::optional(*resources / "resources" / "silero_vad.onnx") : std::nullopt);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  out.push_back(ec ? std::nullopt : std::optional(cwd / "resources" / "silero_vad.onnx"));
  return out;
}

// From the moment capture_transition is set, each return must clear it again, as the two device
// failures and the final publish do; otherwise later starts and stops would be refused for good.
Result<core::CaptureStatus> start_capture(CaptureContext& ctx, std::optional<std::string> mic_name,
                                         std::optional<std::string> loopback_name, std::optional<std::uint64_t> cap_arg,
                                         std::optional<std::uint64_t> offset_arg) {
  auto& clock = *ctx.clock;
  // 1-4: the update gate, then the refusals; nothing changes before the start proceeds.
  auto hold = ctx.gate ? ctx.gate->hold() : std::optional<core::UpdateGateGuard>();
  if (ctx.gate && !hold) return fail(core::kUpdateInstallRunning);
  const auto started_at = clock.now_steady();
  log::info(kCommandsLogTarget, "stt_phase capture_start");
  std::vector<std::shared_future<Status>> earlier;
  std::optional<core::CaptureStatus> running_status;
  bool finishing = false, no_meeting = false;
  AudioTestStops test_stops;
  // Refusals and the claim are decided under one lock, so two starts cannot both proceed. A
  // capture that already runs is no error: its current status is returned as a success.
  ctx.state->with([&](core::AppStateFields& f) {
    if (f.capture_transition) {
      finishing = true;
      return;
    }
    if (f.running) {
      running_status = f.capture_status();
      return;
    }
    if (!f.pending_start && !f.current_meeting_id) {
      no_meeting = true;
      return;
    }
    f.capture_transition = true;
    // Taken out of the record so that this start alone waits for them, without holding the lock.
    earlier = std::exchange(f.persistence_waits, {});
    // A start that proceeds first stops a running level test and its chime.
    test_stops = stop_audio_test(f);
  });
  // The gate is needed only across the decision above; the waits and device openings below run
  // without it.
  if (hold) hold->release();
  test_stops.fire();
  if (finishing) return fail(kFinishingNotDone);
  if (running_status) return *running_status;
  if (no_meeting) return fail(kNoMeetingYet);

  // 5: earlier captures' acknowledgements.
  bool earlier_failed = false;
  // Blocks until earlier captures have settled their transcripts, before the reset below wipes
  // their failure marks. A failure is logged and does not prevent the new start.
  for (auto& ack : earlier) {
    try {
      if (!ack.get()) earlier_failed = true;
    } catch (const std::exception&) {
      earlier_failed = true;
    }
  }
  if (earlier_failed) log::warn(kCommandsLogTarget, "start_capture: explicit restart acknowledges the previous failed transcript drain");

  // 6-7: reset, then take the shared pieces.
  const std::uint64_t offset = clamp_recording_offset(offset_arg);
  std::shared_ptr<core::MuteCell> mic_mute, loopback_mute;
  SharedChannelSet pipeline_ready;
  std::optional<std::string> meeting_id;
  std::optional<std::uint64_t> pending_start;
  std::shared_ptr<core::Notifier> bind_notifier;
  ctx.state->with([&](core::AppStateFields& f) {
    // The clock counts from the call, so time spent waiting for earlier captures and opening
    // devices is included.
    f.capture_clock = core::CaptureClock{started_at, offset};
    f.capture_stopping = false;
    f.persistence_failed = false;
    // stop_capture notes this number and passes it on with its result, which ties a late outcome
    // to the capture it came from.
    ++f.capture_generation;
    f.drain_owner.reset();
    f.error.reset();
    f.issue_code.reset();
    f.running = f.mic_ok = f.loopback_ok = false;
    f.capture_started = false;
    f.started_channels = 0;
    f.stt_reconnecting = 0;
    // New objects instead of zeroing the old ones: a pipeline left over from an earlier capture
    // still holds the old set and cannot touch the new one. Both new pipelines share
    // intake_channels through pipeline_ready.
    f.intake_channels = std::make_shared<std::atomic<std::uint8_t>>(0);
    f.connected_channels = std::make_shared<std::atomic<std::uint8_t>>(0);
    mic_mute = f.mic_mute;
    loopback_mute = f.loopback_mute;
    pipeline_ready = f.intake_channels;
    meeting_id = f.current_meeting_id;
    pending_start = f.pending_start;
    bind_notifier = f.meeting_change;
  });

  // 9-12.
  auto meeting_cell = std::make_shared<MeetingIdCell>();
  if (meeting_id) meeting_cell->set(*meeting_id);
  const bool tone_shadow = env::switch_on("VIREL_ASSISTANT_TONE_SHADOW");
  const CaptureSettings settings = ctx.load_settings ? ctx.load_settings() : CaptureSettings{};
  std::string languages;
  // The comma goes before each hint but the first: "ru" and "en" become "ru,en".
  for (const auto& hint : settings.stt_language_hints) languages += (languages.empty() ? "" : ",") + hint;
  const auto model = find_model(ctx);

  // 13-14: the microphone.
  log::emit_with(log::Level::info, kCommandsLogTarget,
                 {log::field("mic_name", mic_name.value_or("None")), log::field("loopback_name", loopback_name.value_or("None"))},
                 "start_capture: calling MicCapture::start");
  auto mic = start_mic_capture(ctx.services->audio, mic_name, loopback_name);
  if (!mic) {
    log::emit_with(log::Level::error, kCommandsLogTarget,
                   {log::field("error", mic.error()), log::field("error_debug", "\"" + mic.error() + "\"")},
                   "start_capture: MicCapture::start FAILED");
    const std::string message = "микрофон не запустился: " + mic.error();
    core::CaptureStatus status = ctx.state->with([&](core::AppStateFields& f) {
      f.capture_transition = false;
      f.error = message;
      f.issue_code = kIssueMicDisconnected;
      f.running = f.mic_ok = f.loopback_ok = false;
      return f.capture_status();
    });
    emit_capture_status(ctx.emit, status);
    return fail(message);
  }
  log::emit_with(log::Level::info, kCommandsLogTarget,
                 {log::field("device", mic->device_name), log::field("rate", mic->rate), log::field("channels", mic->channels),
                  log::field("native_agc", mic->native_agc ? (*mic->native_agc ? "true" : "false") : "none")},
                 "mic ready");
  // running becomes true while capture_transition is still set, so stop_capture keeps refusing
  // until the start has published its stop handles.
  ctx.state->with([&](core::AppStateFields& f) {
    f.started_channels = channel_bit(Speaker::M);
    f.error.reset();
    f.issue_code.reset();
    f.running = f.mic_ok = true;
    f.loopback_ok = false;
    f.mic_active_flag->store(true);
  });

  // 15-16: the transport watch and the M pipeline. Gain control on the microphone only when the
  // device does not apply its own.
  auto watch = std::make_shared<TransportWatch>();
  TransportPublisher publisher(watch);
  // Only a definite false turns gain control on. The fallback path reports nothing, and that
  // counts as a no.
  const bool mic_agc = settings.agc && mic->native_agc == std::optional<bool>(false);
  // Started before the system sound is opened, which can block for seconds, while the microphone's
  // frame channel holds only 64 frames and needs a reader.
  Channel m = spawn_channel(ctx, Speaker::M, *mic, model, mic_mute, meeting_cell, watch, languages, mic_agc, pipeline_ready);

  // 17-18: the system sound.
  auto loopback = start_loopback_capture(ctx.services->audio, loopback_name);
  if (!loopback) {
    log::emit_with(log::Level::warn, kCommandsLogTarget, {log::field("error", loopback.error())},
                   "loopback failed to initialize on Windows host");
    log::warn(kCommandsLogTarget, "capture_event loopback_unavailable");
    // Nothing is in AppState yet that could stop the microphone, so it is undone here: the
    // publisher goes, the pipeline and the capture thread are told to stop, and the pipeline gets
    // up to 5 s to finish before the failure is published.
    publisher.reset();
    m.stop_pipeline();
    mic->stop();
    (void)m.pipeline.wait_until(clock, clock.now_steady() + 5s);
    core::CaptureStatus status = ctx.state->with([&](core::AppStateFields& f) {
      f.capture_transition = false;
      f.error = kTextLoopbackUnavailable;
      f.issue_code = kIssueLoopbackUnavailable;
      f.running = f.mic_ok = f.loopback_ok = false;
      f.started_channels = 0;
      f.mic_active_flag->store(false);
      return f.capture_status();
    });
    emit_capture_status(ctx.emit, status);
    return fail(kTextLoopbackUnavailable);
  }
  ctx.state->with([&](core::AppStateFields& f) {
    f.started_channels |= channel_bit(Speaker::K);
    f.loopback_ok = true;
    f.running = true;
    f.loopback_active_flag->store(true);
  });
  log::emit_with(log::Level::info, kCommandsLogTarget,
                 {log::field("device", loopback->device_name), log::field("rate", loopback->rate),
                  log::field("channels", loopback->channels)},
                 "loopback ready");
  log::emit_with(log::Level::info, kCommandsLogTarget,
                 {log::field("elapsed_ms", elapsed_ms(clock, started_at)), log::field("loopback_ok", true)},
                 "local audio capture ready");

  // 20: the K pipeline.
  Channel k = spawn_channel(ctx, Speaker::K, *loopback, model, loopback_mute, meeting_cell, watch, languages,
                            settings.agc, pipeline_ready);

  // 21: silent warm-up of the output.
  if (ctx.play_silent_warmup) {
    // Warm-up is optional help: a failure is logged and the start goes on.
    if (auto warm = ctx.play_silent_warmup(loopback_name); warm) {
      clock.sleep_for(ctx.warmup);
      // The tone would otherwise play on after the warm-up time; raising its flag ends it.
      auto flag = ctx.state->with([](core::AppStateFields& f) { return take_chime_flag(f); });
      if (flag) flag->store(true);
    } else {
      log::emit_with(log::Level::warn, kCommandsLogTarget, {log::field("error", warm.error())},
                     "capture preflight signal failed");
    }
  }

  // 23-25.
  std::promise<Status> ack;
  // Shared because the record stores it for whoever waits later, a stop or the next start. If the
  // promise is destroyed without a value, get() throws, and both waiters count that as a failed
  // transcript.
  auto ack_future = ack.get_future().share();
  SttTransportStart transport;
  transport.app = ctx.app;
  transport.pending_start = pending_start;
  // From here the transport owns both pipelines; m and k keep only their stop actions and
  // watermark senders.
  transport.mic_pipeline = std::move(m.pipeline);
  transport.loopback_pipeline = std::move(k.pipeline);
  transport.languages = languages;
  transport.meeting_id = meeting_id;
  transport.started = clock.now_steady();
  transport.state = ctx.state;
  transport.bind_notifier = bind_notifier;
  transport.transport = std::move(publisher);
  transport.meeting_id_cell = meeting_cell;
  transport.transcript_ack = std::move(ack);
  transport.tone_shadow = tone_shadow;
  ctx.services->stt->start_transport(std::move(transport));
  const std::uint64_t cap = clamp_cap_seconds(cap_arg);
  auto [cap_tx, cap_rx] = runtime::oneshot_channel<Unit>();

  // 26: publish, then decide from the record as it now is.
  std::optional<std::pair<std::string, std::optional<std::string>>> failed;
  // Until this block the record held no handles for this capture, so trouble during the start
  // could only leave marks in it. Storing the handles and reading those marks under one lock means
  // a stop either shows up here or finds the handles.
  core::CaptureStatus status = ctx.state->with([&](core::AppStateFields& f) {
    f.mic_stop_signal = m.stop_pipeline;
    f.loopback_stop_signal = k.stop_pipeline;
    f.persistence_waits.push_back(ack_future);
    f.mic_thread_stop = thread_stop(std::move(mic->stop_tx));
    f.loopback_thread_stop = thread_stop(std::move(loopback->stop_tx));
    f.mic_watermark = std::move(m.watermark);
    f.loopback_watermark = std::move(k.watermark);
    f.duration_cap_stop = fire_once(std::move(cap_tx));
    // Three outcomes: a stop in progress, or not running with an issue code, fails the start;
    // running with an issue code leaves the record as it is, so the returned status carries the
    // issue; anything else is marked fully started.
    if (f.capture_stopping || (!f.running && f.issue_code)) {
      failed.emplace(f.error.value_or(kStoppedWhileStarting), f.issue_code);
    } else if (!(f.running && f.issue_code)) {
      f.error.reset();
      f.issue_code.reset();
      f.running = f.mic_ok = f.loopback_ok = true;
      f.capture_started = true;
    }
    f.capture_transition = false;
    return f.capture_status();
  });
  if (failed) {
    // Runs after the lock is released and the handles are stored, so the ordinary stop path can
    // take everything down.
    stop_capture_with_reason(*ctx.state, ctx.emit, failed->first, failed->second);
    return fail(failed->first);
  }
  // A copy, because the task outlives this call and the caller's context.
  auto cap_ctx = std::make_shared<CaptureContext>(ctx);
  auto cap_stop = std::make_shared<runtime::OneShotReceiver<Unit>>(std::move(cap_rx));
  runtime::shared_runtime().spawn_blocking(
      [cap_ctx, cap, cap_stop] { capture_duration_cap(*cap_ctx, cap, std::move(*cap_stop)); });
  return status;
}

// Only a wait that is still pending at the deadline stops the capture. A sent stop and a dropped
// sender both mean the capture ended another way, and the task just returns.
void capture_duration_cap(CaptureContext ctx, std::uint64_t cap_seconds, runtime::OneShotReceiver<Unit> stop) {
  const auto deadline = ctx.clock->now_steady() + std::chrono::seconds(cap_seconds);
  if (stop.wait_until(*ctx.clock, deadline) != runtime::OneShotState::pending) return;
  log::emit_with(log::Level::warn, kCommandsLogTarget, {log::field("cap_seconds", cap_seconds)},
                 "capture duration cap reached — auto-stop (COST-02)");
  log::warn(kCommandsLogTarget, "capture_event duration_limit");
  stop_capture_with_reason(*ctx.state, ctx.emit, duration_limit_text(cap_seconds), std::string(kIssueDurationLimit));
}

Result<core::CaptureStatus> stop_capture(CaptureContext& ctx, bool defer) {
  std::optional<std::string> validated;
  // Validation comes before the claim, so a refused deferral leaves the recording running
  // untouched.
  if (defer) {
    auto meeting = ctx.state->with([](core::AppStateFields& f) { return f.current_meeting_id; });
    if (!meeting) return fail("active meeting unavailable");
    if (!ctx.services->deferred.validate_finish_intent) return fail("durable meeting journal unavailable");
    if (auto ok = ctx.services->deferred.validate_finish_intent(*meeting); !ok) return fail(ok.error());
    validated = *meeting;
  }
  std::optional<core::CoachRequest> coach;
  std::uint64_t generation = 0;
  const bool refused = ctx.state->with([&](core::AppStateFields& f) {
    if (f.capture_transition) return true;
    coach = std::exchange(f.coach_request, std::nullopt);
    f.capture_transition = true;
    // An owner that is already set stays, so the drain remains tied to the meeting and generation
    // that claimed it first.
    if (!f.drain_owner && f.current_meeting_id) f.drain_owner = std::make_pair(*f.current_meeting_id, f.capture_generation);
    generation = f.capture_generation;
    return false;
  });
  if (refused) return fail(kFinishingNotDone);
  coach.reset();  // cancels the coach request in flight
  stop_capture_with_reason(*ctx.state, ctx.emit, std::nullopt, std::nullopt);
  std::vector<std::shared_future<Status>> acks;
  bool persistence_failed = false;
  // Collected after the stop, so a failure recorded while stopping is seen too. The exchange hands
  // the waits to this call alone.
  ctx.state->with([&](core::AppStateFields& f) {
    acks = std::exchange(f.persistence_waits, {});
    persistence_failed = f.persistence_failed;
  });
  // The deferred finish does not wait: the task receives the acknowledgements together with the
  // generation and meeting they belong to, and the caller gets the current status at once.
  if (validated) {
    if (ctx.services->deferred.spawn_finish_task)
      ctx.services->deferred.spawn_finish_task(ctx.app, std::move(acks), persistence_failed, generation, *validated);
    return ctx.state->capture_status();
  }
  bool failed = false;
  // Each wait has no time limit, and the loop goes on after a failure, so all the captures have
  // settled before the verdict.
  for (auto& ack : acks) {
    try {
      if (!ack.get()) failed = true;
    } catch (const std::exception&) {
      failed = true;  // the sender went away without a value
    }
  }
  if (!failed && persistence_failed) failed = true;
  std::optional<core::CaptureStatus> verdict;
  {
    // The verdict and its event share one lock, so no other change to the record can come between
    // them.
    auto locked = ctx.state->lock();
    verdict = mark_transcript_persistence(*locked, generation, failed);
    if (verdict) emit_capture_status(ctx.emit, *verdict);
  }
  if (!verdict) return fail(kFinishingNotDone);
  if (failed) {
    log::warn(kCommandsLogTarget, "stop_capture: transcript persistence was not acknowledged");
    log::error(kCommandsLogTarget, "capture_event stt_persistence_failed");
    return fail("transcript persistence was not acknowledged");
  }
  return *verdict;
}

// Asks the running pipelines to flush and returns true only if each one asked has acknowledged in
// time. With no channel to ask, nothing is awaited and the result is true.
bool wait_for_stt_watermark(CaptureContext& ctx) {
  auto& clock = *ctx.clock;
  const auto start = clock.now_steady();
  std::vector<core::WatermarkSender> senders;
  ctx.state->with([&](core::AppStateFields& f) {
    if (f.mic_ok && f.mic_watermark) senders.push_back(*f.mic_watermark);
    if (f.loopback_ok && f.loopback_watermark) senders.push_back(*f.loopback_watermark);
  });
  const std::size_t channel_count = senders.size();
  bool all_sent = true;
  std::vector<runtime::OneShotReceiver<bool>> speech;
  std::vector<runtime::OneShotReceiver<Unit>> acks;
  for (auto& sender : senders) {
    auto [speech_tx, speech_rx] = runtime::oneshot_channel<bool>();
    auto [ack_tx, ack_rx] = runtime::oneshot_channel<Unit>();
    // A request that cannot be queued already rules out a true result, but the other channel is
    // still waited for so that its text gets through.
    if (sender.try_send(core::WatermarkRequest{std::move(speech_tx), std::move(ack_tx)}) == runtime::SendResult::sent) {
      speech.push_back(std::move(speech_rx));
      acks.push_back(std::move(ack_rx));
    } else {
      all_sent = false;
    }
  }
  senders.clear();
  // One absolute deadline for both replies, so two slow pipelines together cost 50 ms, not 100.
  const auto speech_deadline = clock.now_steady() + 50ms;
  bool in_time = true, speech_active = false;
  for (auto& rx : speech)
    if (rx.wait_until(clock, speech_deadline) == runtime::OneShotState::pending) in_time = false;
  // No answer in time is read as speech, which errs towards waiting longer.
  if (!in_time) {
    speech_active = true;
  } else {
    for (auto& rx : speech) {
      auto value = rx.take();
      if (!value || *value) speech_active = true;  // a dropped reply counts as speech
    }
  }
  // Counted from the start of the call, not from here: a late speech reply has used about 50 ms
  // already and leaves roughly 100 of the 150.
  const std::uint64_t soft_ms = speech_active ? 150 : 50;
  auto wait_acks = [&](runtime::SteadyTime deadline) {
    bool all = true;
    for (auto& rx : acks)
      if (rx.wait_until(clock, deadline) == runtime::OneShotState::pending) all = false;
    return all;
  };
  bool complete = wait_acks(start + std::chrono::milliseconds(soft_ms));
  // The second wait, up to 500 ms from the start, is granted only during speech; in silence the
  // call gives up after about 50 ms.
  if (!complete && speech_active) complete = wait_acks(start + 500ms);
  bool all_acked = all_sent && complete;
  // Not pending is not enough: a pipeline that dropped its reply ends the wait too, but only a
  // delivered value counts as an acknowledgement.
  for (auto& rx : acks)
    if (rx.state() != runtime::OneShotState::value) all_acked = false;
  log::emit_with(log::Level::info, kCommandsLogTarget,
                 {log::field("elapsed_ms", elapsed_ms(clock, start)), log::field("channel_count", channel_count),
                  log::field("speech_active", speech_active), log::field("soft_ms", soft_ms),
                  log::field("all_acked", all_acked)},
                 "stt_phase help_watermark");
  return all_acked;
}

}  // namespace virel::audio
