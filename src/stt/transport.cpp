/*
 * Connects a capture to speech-to-text with two kinds of blocking task that meet through shared
 * handles. The selection task settles the meeting id, stores it in the id cell, publishes the
 * transport, then joins the capture pipelines and resolves the transcript acknowledgement. Each
 * channel's attach task buffers audio until it sees the transport, reads the id cell and runs the
 * session with the buffered audio in front. The id must therefore be stored before the transport
 * is published. If no id is found, the publisher is dropped instead, which ends the waiting
 * channels.
 */
#include "stt/transport.hpp"

#include <variant>

#include "core/app_state.hpp"
#include "audio/capture_status.hpp"
#include "meeting/recovery_registry.hpp"
#include "meeting/transcript_frames.hpp"
#include "runtime/async_runtime.hpp"
#include "runtime/log.hpp"
#include "shell/app.hpp"
#include "stt/audio_buffers.hpp"

namespace virel::stt {
namespace {

using namespace std::chrono_literals;

// Returns a known id at once. Otherwise it waits until the pending generation leaves the app
// state, then tells from the current meeting id whether the start was bound or aborted.
Result<std::string> resolve_meeting_id(audio::SttTransportStart& start, runtime::Clock& clock) {
  if (start.meeting_id) return *start.meeting_id;
  if (!start.pending_start) return fail("missing pending generation");
  const std::uint64_t generation = *start.pending_start;
  // One deadline covers all rounds, so a wake-up that decides nothing does not extend the wait:
  // woken after 30 s with the generation still pending, the next wait has 15 s left.
  const auto deadline = clock.now_steady() + kBindWait;
  // Empty means the generation is still pending and the wait goes on. Once it is gone, a current
  // meeting id means success and its absence means the start was aborted.
  auto decide = [&](core::AppStateFields& f) -> std::optional<Result<std::string>> {
    if (f.pending_start == generation) return std::nullopt;
    if (f.current_meeting_id) return Result<std::string>(*f.current_meeting_id);
    return Result<std::string>(fail("pending meeting was aborted"));
  };
  for (;;) {
    // Armed before the read: a bind between the read and the wait still wakes this task.
    const std::uint64_t ticket = start.bind_notifier ? start.bind_notifier->arm() : 0;
    if (auto decided = start.state->with(decide)) return *decided;
    bool woken = start.bind_notifier && start.bind_notifier->wait_armed(ticket, clock, deadline);
    // Without a notifier nothing can end the wait early, so the state is looked at once before the
    // sleep and once at the deadline.
    if (!start.bind_notifier) clock.sleep_until(deadline);
    if (woken) continue;
    // The last look and the clearing of the pending start share one state access, so a bind that
    // arrives just before the deadline still wins over the timeout. Both branches give a result
    // here, because `decide` is empty only for the generation already ruled out.
    auto timed_out = start.state->with([&](core::AppStateFields& f) -> std::optional<Result<std::string>> {
      if (f.pending_start == generation) {
        f.pending_start.reset();
        f.pending_autostart.reset();
        return Result<std::string>(fail("pending meeting bind timed out"));
      }
      return decide(f);
    });
    if (timed_out) return *timed_out;
  }
}

// Lets a session write to a meeting's recovery journal through the shared handle, which the
// adapter holds for as long as the session keeps it.
class JournalAdapter final : public TranscriptJournal {
 public:
  explicit JournalAdapter(meeting::RecoveryJournalHandle handle) : handle_(std::move(handle)) {}
  Status journal_frame(ChannelIndex channel, const Json& message) override {
    return meeting::journal_transcript_frame(handle_, channel_letter(channel), message);
  }
  bool durable_with_capture_v2() override {
    // Both conditions are read under one lock, so the answer describes a single moment of the
    // journal.
    std::lock_guard lock(handle_->mutex);
    return handle_->journal.idle() && handle_->journal.meeting_state.capture_v2_seen;
  }

 private:
  meeting::RecoveryJournalHandle handle_;
};

class RelaySttService final : public audio::SttService {
 public:
  RelaySttService(ServicesFactory factory, std::shared_ptr<runtime::Clock> clock)
      : factory_(std::move(factory)), clock_(std::move(clock)) {}

  void start_transport(audio::SttTransportStart start) override {
    // Behind a shared_ptr the start can be moved out inside a non-mutable lambda, and the closure
    // itself stays copyable.
    auto shared = std::make_shared<audio::SttTransportStart>(std::move(start));
    runtime::shared_runtime().spawn_blocking([shared, clock = clock_] { select_stt_transport(std::move(*shared), *clock); });
  }

  // Starts two blocking tasks for the channel, the session and its abort watcher, and returns the
  // receiver of the session's end together with the abort signal.
  audio::SttChannelTask attach_channel(audio::SttChannelAttach attach) override {
    auto [done_tx, done_rx] = runtime::oneshot_channel<audio::SttTaskEnd>();
    auto abort = std::make_shared<runtime::StopSignal>();
    auto waker = std::make_shared<runtime::Waker>();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The abort signal has no wake-up of its own: a small watcher turns it into the session's.
    runtime::shared_runtime().spawn_blocking([abort, waker, cancel, finished, clock = clock_] {
      // The year-long limit stands in for no limit: the watcher normally leaves when the caller
      // aborts or when the finished session stops the signal itself.
      abort->wait_until(*clock, clock->now_steady() + std::chrono::hours(24 * 365));
      if (!finished->load()) {
        // The flag is raised before the wake-up, so the woken session finds it set when it checks.
        cancel->store(true);
        waker->wake();
      }
    });
    // The factory reads the attach inputs, so it has to run before they are moved into the shared
    // holder below.
    SessionServices services = factory_(attach);
    services.clock = clock_;
    auto shared = std::make_shared<audio::SttChannelAttach>(std::move(attach));
    auto sender = std::make_shared<runtime::OneShotSender<audio::SttTaskEnd>>(std::move(done_tx));
    runtime::shared_runtime().spawn_blocking([shared, services = std::move(services), sender, waker, cancel, abort, finished] {
      Status result = attach_stt_transport(std::move(*shared), services, waker, cancel);
      // Set before the signal is stopped; in the other order the watcher could take a normal end
      // for an abort and raise `cancel`.
      finished->store(true);
      abort->stop();  // ends the watcher
      sender->send(audio::SttTaskEnd(std::move(result)));
    });
    return audio::SttChannelTask{std::move(done_rx), abort};
  }

 private:
  ServicesFactory factory_;
  std::shared_ptr<runtime::Clock> clock_;
};

}  // namespace

// Runs the selection to its end and reports one success value for the id, the publication and the
// pipelines together.
void select_stt_transport(audio::SttTransportStart start, runtime::Clock& clock) {
  auto resolved = resolve_meeting_id(start, clock);
  bool success = true;
  if (resolved) {
    // Attach tasks read this cell as soon as they see the transport, so it is filled before the
    // publication.
    start.meeting_id_cell->set(*resolved);
    const auto elapsed = clock.now_steady() - start.started;
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    log::emit_with(log::Level::info, kCommandsTarget,
                   {log::field("mode", "relay"), log::field("elapsed_ms", elapsed_ms < 0 ? 0 : elapsed_ms)},
                   "STT transport ready after local capture");
    start.transport.publish(std::make_shared<RelayTransport>());
  } else {
    success = false;
    log::emit_with(log::Level::warn, kCommandsTarget, {log::field("error", resolved.error())},
                   "pending meeting start ended before bind");
  }
  // Gives up the publisher on both paths. After a failed bind this tells waiting channels that no
  // transport will come; after a publication they test the value first and are not affected.
  start.transport.reset();

  // The pipelines are joined even when no meeting was bound, but their outcomes then no longer
  // matter. Otherwise a dropped task, an error or a false result each turn the acknowledgement
  // into a failure.
  for (auto* handle : {&start.mic_pipeline, &start.loopback_pipeline}) {
    if (!*handle) continue;
    auto outcome = handle->wait();
    if (!resolved) continue;
    if (!outcome || !outcome->has_value()) {
      const std::string error = outcome ? outcome->error() : std::string("pipeline task dropped");
      log::emit_with(log::Level::warn, kCommandsTarget, {log::field("error", error)}, "capture pipeline task failed");
      success = false;
    } else if (!**outcome) {
      success = false;
    }
  }
  start.transcript_ack.set_value(success ? Status{} : Status(fail("transcript persistence was not acknowledged")));
}

Status attach_stt_transport(audio::SttChannelAttach attach, SessionServices services, std::shared_ptr<runtime::Waker> waker,
                            std::shared_ptr<std::atomic<bool>> cancel) {
  const ChannelIndex channel = attach.speaker == audio::Speaker::M ? kMicChannel : kSystemChannel;
  const std::string speaker(channel_letter(channel));
  runtime::Clock& clock = *services.clock;
  // The audio queue and the transport wake the same waker as the abort, so the single wait below
  // covers all three.
  attach.audio.set_waker(waker);
  if (attach.transport) attach.transport->add_waker(waker);
  const char* kEnded = "STT transport ended before buffered startup audio was acknowledged";

  ReconnectBuffer startup;
  bool audio_open = true;
  for (;;) {
    // Taken before the checks, so a wake-up that comes while they run makes the wait return
    // instead of being lost.
    const auto epoch = waker->epoch();
    if (cancel->load()) return fail(kSessionCancelled);
    if (!attach.transport) return fail(kEnded);
    if (attach.transport->value()) break;  // the transport before the audio, on every wake-up
    if (attach.transport->publisher_gone()) return fail(kEnded);
    if (audio_open) {
      bool closed = false;
      if (auto message = attach.audio.try_recv(&closed)) {
        if (!buffer_unacked_audio(startup, std::move(*message)))
          return fail("STT startup buffer reached 45 seconds before meeting bind");
        // Goes back to the top after each message, so an abort or a published transport is noticed
        // between messages and not only once the queue is empty.
        continue;
      }
      if (closed) {
        // A closed queue does not end the attach: what was buffered still has to reach a session,
        // so only the transport and the abort are watched from here on.
        audio_open = false;
        continue;
      }
    }
    waker->wait_until(clock, clock.now_steady() + std::chrono::hours(24 * 365), epoch);
  }

  log::emit_with(log::Level::info, kCommandsTarget,
                 {log::field("speaker", speaker), log::field("buffered_audio_ms", pcm_ms(startup.bytes))},
                 "tone-shadow transport attached to local startup audio");
  auto meeting_id = attach.meeting_id_cell ? attach.meeting_id_cell->get() : std::nullopt;
  if (!meeting_id) return fail("STT transport attached before meeting bind");

  SessionInputs inputs;
  inputs.channel = channel;
  // Messages not yet taken stay in the receiver and follow the buffered ones, so the handover
  // neither drops nor repeats audio.
  inputs.audio = std::move(attach.audio);
  inputs.startup_audio = std::move(startup.entries);
  inputs.meeting_id = *meeting_id;
  inputs.languages = attach.languages;
  inputs.connected_channels = attach.stt_ready_channels;
  inputs.waker = waker;
  inputs.cancel = cancel;
  return run_stt_session(std::move(inputs), std::move(services));
}

// Fills in the parts that need the running program. The random source, `connect` and
// `report_usage` stay unset for the session's defaults, and attach_channel sets the clock.
SessionServices program_session_services(const audio::SttChannelAttach& attach) {
  SessionServices services;
  services.backend = program_backend_access();
  // Held as a bare pointer by the event callback, so the App must outlive the sessions; the app
  // state below is shared and kept alive by its callbacks.
  shell::App* app = attach.app;
  services.emit = [app](std::string_view event, const OrderedJson& payload) {
    if (app) app->emit(std::string(event), payload);
  };
  services.open_journal = [](const std::string& meeting_id) -> Result<std::shared_ptr<TranscriptJournal>> {
    auto handle = meeting::recovery_registry().open_session(meeting_id);
    if (!handle) return fail(handle.error());
    return std::shared_ptr<TranscriptJournal>(std::make_shared<JournalAdapter>(*handle));
  };
  std::shared_ptr<core::AppState> state = attach.state;
  EventEmitter emit = services.emit;
  audio::EventEmitter status_emit = [emit](const std::string& event, const nlohmann::ordered_json& payload) {
    if (emit) emit(event, payload);
  };
  services.report_reconnecting = [state, status_emit](ChannelIndex channel, bool reconnecting) {
    if (state)
      audio::report_stt_reconnecting(*state, status_emit, channel == kMicChannel ? audio::Speaker::M : audio::Speaker::K,
                                     reconnecting);
  };
  services.capture_time_base = [state]() -> std::optional<CaptureTimeBase> {
    if (!state) return std::nullopt;
    // Start and offset are copied in one state access, so they belong to the same capture clock.
    return state->with([](core::AppStateFields& f) -> std::optional<CaptureTimeBase> {
      if (!f.capture_clock) return std::nullopt;
      return CaptureTimeBase{f.capture_clock->start, f.capture_clock->recording_offset_ms};
    });
  };
  return services;
}

std::shared_ptr<audio::SttService> relay_stt_service(ServicesFactory factory, std::shared_ptr<runtime::Clock> clock) {
  return std::make_shared<RelaySttService>(std::move(factory), std::move(clock));
}

}  // namespace virel::stt
