/*
 * Carries out the commands that open the overlay and start, bind, abort or return to a meeting.
 * open_overlay either sets the current meeting at once or hands out a generation for a start whose
 * meeting id comes later; bind_pending_meeting then supplies the id and abort_pending_meeting
 * gives the start up. Both start paths end in reveal_for_start, which waits for capture and shows
 * the overlay or undoes the start. Shared fields are read and changed inside state.with, while
 * windows, tray and capture are driven through StartPort outside it.
 */
#include "meeting/start_commands.hpp"

#include "meeting/start_state.hpp"
#include "runtime/log.hpp"
#include "runtime/uuid.hpp"

namespace virel::meeting {

namespace {

constexpr const char* kTarget = "virel_assistant_lib::commands";

// Both fields are required, and the first one missing or not a non-negative integer ends the
// decoding with its error. The meeting id stays empty because open_overlay takes only the two
// numbers from the result.
Result<core::PendingAutostart> decode_resume(const nlohmann::ordered_json& resume) {
  const std::string prefix = "invalid args `resume` for command `open_overlay`: ";
  if (!resume.is_object()) return fail(prefix + "invalid type: expected struct ResumeCtx");
  auto field = [&](const char* key) -> Result<std::uint64_t> {
    auto it = resume.find(key);
    if (it == resume.end()) return fail(prefix + "missing field `" + key + "`");
    if (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0))
      return it->get<std::uint64_t>();
    return fail(prefix + "invalid type: expected u64 for `" + key + "`");
  };
  auto elapsed = field("elapsedSec");
  if (!elapsed) return fail(elapsed.error());
  auto cap = field("capSeconds");
  if (!cap) return fail(cap.error());
  return core::PendingAutostart{std::nullopt, *elapsed, *cap};
}

void failed_start_cleanup(core::AppState& state, StartPort& port, const std::string& meeting_id) {
  state.with([&](core::AppStateFields& f) { clear_failed_start(f, meeting_id); });
  if (port.stop_capture) port.stop_capture();
  if (port.tray_recording) port.tray_recording(false);
}

Status reveal_for_start(core::AppState& state, StartPort& port, const std::string& meeting_id) {
  const bool ready = wait_capture_ready(state, *port.clock, meeting_id);
  // If capture is ready but the overlay is missing or cannot be revealed, the caller gets the
  // overlay_unavailable code; the reveal's own error text is dropped.
  if (ready && port.overlay_exists()) {
    if (reveal_meeting_overlay(state, port, true)) return {};
  }
  // Taken before the cleanup, because the code may come from issue_code, which belongs to the
  // state the cleanup is given to change.
  std::string code = start_failure_code(state, ready);
  failed_start_cleanup(state, port, meeting_id);
  return fail(code);
}

}  // namespace

bool wait_capture_ready(core::AppState& state, runtime::Clock& clock, const std::string& meeting_id) {
  const auto deadline = clock.now_steady() + kReadinessLimit;
  for (;;) {
    auto r = state.with([&](core::AppStateFields& f) { return capture_readiness(f, meeting_id); });
    if (r == Readiness::ready) return true;
    if (r == Readiness::give_up) return false;
    if (clock.now_steady() >= deadline) break;
    clock.sleep_for(kReadinessPoll);
  }
  // One last read after the deadline, so a capture that became ready just after the previous poll
  // still counts.
  return state.with([&](core::AppStateFields& f) { return capture_readiness(f, meeting_id); }) == Readiness::ready;
}

std::string start_failure_code(core::AppState& state, bool capture_ready) {
  if (capture_ready) return "MEETING_START_FAILED:overlay_unavailable";
  auto issue = state.with([](core::AppStateFields& f) { return f.issue_code; });
  // Without a recorded issue the code is startup_timeout, even if the wait ended early by giving
  // up.
  return "MEETING_START_FAILED:" + issue.value_or("startup_timeout");
}

Status meeting_reveal_task(core::AppState& state, StartPort& port, const RevealSnapshot& snapshot, bool new_meeting) {
  const SessionSnapshot now = port.session();
  // The job may run well after it was queued. A sign-in transition at either moment, or a
  // different session generation, means the request belongs to an outdated session, so no window
  // is touched.
  if (snapshot.session.transition_in_progress || now.transition_in_progress ||
      now.generation != snapshot.session.generation)
    return fail("meeting reveal superseded by authentication change");
  // Likewise, a meeting that was replaced, ended or bound since the snapshot makes this reveal
  // outdated.
  bool same = state.with([&](core::AppStateFields& f) {
    return f.current_meeting_id == snapshot.current_meeting_id && f.pending_start == snapshot.pending_start;
  });
  if (!same) return fail("meeting reveal superseded");
  if (new_meeting) {
    if (auto reset = port.new_meeting_reset(); !reset) return reset;
  }
  // The overlay is shown before the home window is hidden, so a failure to show it leaves the user
  // with the home window.
  if (auto shown = port.show_overlay_without_focus(); !shown) return shown;
  if (auto hidden = port.hide_home(); !hidden) return hidden;
  if (port.reset_window_runtime) port.reset_window_runtime();
  port.restore_overlay_topmost();
  return {};
}

Status reveal_meeting_overlay(core::AppState& state, StartPort& port, bool new_meeting) {
  // Taken before queueing and copied into the job, which compares it with the values at run time.
  // `state` and `port` are captured by reference and must outlive the job.
  RevealSnapshot snapshot;
  snapshot.session = port.session();
  state.with([&](core::AppStateFields& f) {
    snapshot.current_meeting_id = f.current_meeting_id;
    snapshot.pending_start = f.pending_start;
  });
  return port.run_surface_job(
      [&state, &port, snapshot, new_meeting] { return meeting_reveal_task(state, port, snapshot, new_meeting); });
}

Result<nlohmann::ordered_json> open_overlay(core::AppState& state, StartPort& port,
                                            const std::optional<std::string>& meeting_id, bool pending_start,
                                            const std::optional<nlohmann::ordered_json>& resume) {
  // The id becomes the current meeting and later a file name and request path: refuse anything
  // that is not UUID text before any state changes.
  if (meeting_id && !uuid::is_uuid_text(*meeting_id)) return fail("Некорректный meeting_id");
  std::optional<core::PendingAutostart> resumed;
  if (resume && !resume->is_null()) {
    auto decoded = decode_resume(*resume);
    if (!decoded) return fail(decoded.error());
    resumed = *decoded;
  }
  std::optional<std::uint64_t> generation;
  bool meeting_set = false;
  {
    // Held to the end of this block, so the start is recorded while the gate is held. It is
    // released before the window work and the wait for capture.
    auto hold = port.hold_update_gate();
    if (!hold) return fail(core::kUpdateInstallRunning);
    std::string refusal;
    state.with([&](core::AppStateFields& f) {
      // All refusals come before the first write, so a refused call leaves the state as it was.
      // Opening again with the id of the current meeting is allowed.
      if (f.current_meeting_id && (!meeting_id || *meeting_id != *f.current_meeting_id)) {
        refusal = "Сначала завершите текущую встречу";
        return;
      }
      if (f.pending_start) {
        refusal = "Запуск встречи уже выполняется";
        return;
      }
      if (pending_start && meeting_id) {
        refusal = "Ожидающий запуск не должен содержать meeting_id";
        return;
      }
      if (pending_start) generation = hand_out_start_generation(f);
      if (meeting_id) {
        f.current_meeting_id = *meeting_id;
        meeting_set = true;
      }
      // Written for a plain open as well. Without resume data the meeting starts at 0 elapsed
      // seconds with the default cap.
      f.pending_autostart = core::PendingAutostart{
          meeting_id, resumed ? resumed->elapsed_sec : 0,
          resumed && resumed->cap_seconds ? *resumed->cap_seconds : kDefaultCapSeconds};
    });
    if (!refusal.empty()) return fail(refusal);
  }
  if (meeting_set && port.tray_recording) port.tray_recording(true);

  if (!port.overlay_exists()) {
    log::write(log::Level::warn, kTarget, "open_overlay: window 'main' missing — recreating from config");
    if (auto rebuilt = port.recreate_overlay(); !rebuilt) {
      cancel_pending_start(state, generation);
      if (port.tray_recording) port.tray_recording(false);
      return fail(rebuilt.error());
    }
  }
  // A plain open, with neither a pending start nor an id, has no capture to wait for and reveals
  // the overlay directly.
  if (!generation && !meeting_set) {
    if (auto revealed = reveal_meeting_overlay(state, port, false); !revealed) {
      if (port.tray_recording) port.tray_recording(false);
      return fail(revealed.error());
    }
  }
  if (port.emit_unit)
    if (auto sent = port.emit_unit("start-meeting"); !sent)
      log::emit_with(log::Level::warn, kTarget, {log::field("error", sent.error())},
                     "open_overlay: emit('start-meeting') failed");
  // A pending start returns its generation at once, without a reveal. The caller passes the number
  // to bind_pending_meeting or abort_pending_meeting.
  if (generation) return nlohmann::ordered_json(*generation);
  if (!meeting_set) return nlohmann::ordered_json(nullptr);
  if (auto started = reveal_for_start(state, port, *meeting_id); !started) return fail(started.error());
  return nlohmann::ordered_json(nullptr);
}

Status bind_pending_meeting(core::AppState& state, StartPort& port, std::uint64_t generation,
                            const std::string& meeting_id) {
  if (!uuid::is_uuid_text(meeting_id)) return fail("Некорректный meeting_id");
  // Fails when the generation is no longer the pending one, so a late bind cannot take over a
  // newer start.
  if (!bind_pending_start(state, generation, meeting_id)) return fail("Запуск встречи уже отменён или заменён");
  return reveal_for_start(state, port, meeting_id);
}

Status abort_pending_meeting(core::AppState& state, StartPort& port, std::uint64_t generation) {
  enum class Act { nothing, drop_pending, idle_stop } act = Act::nothing;
  std::shared_ptr<core::Notifier> wake;
  state.with([&](core::AppStateFields& f) {
    // An empty pending_start never equals a number, so only the start that got this generation is
    // dropped. If another start is pending or a meeting is running, the abort does nothing and
    // leaves its capture alone; if neither exists, capture is still stopped.
    if (f.pending_start == generation) {
      f.pending_start.reset();
      f.pending_autostart.reset();
      wake = f.meeting_change;
      act = Act::drop_pending;
    } else if (!f.pending_start && !f.current_meeting_id) {
      act = Act::idle_stop;
    }
  });
  // Waiters are woken after state.with has returned, when the cleared fields are in place for them
  // to read. The shared pointer copy keeps the notifier alive until then.
  if (wake) wake->notify_waiters();
  if (act == Act::nothing) return {};
  if (port.stop_capture) port.stop_capture();
  if (port.tray_recording) port.tray_recording(false);
  if (port.queue_overlay_close) port.queue_overlay_close();
  return {};
}

Status return_to_active_meeting(core::AppState& state, StartPort& port) {
  if (!state.with([](core::AppStateFields& f) { return f.current_meeting_id.has_value(); }))
    return fail("Нет активной встречи");
  if (!port.overlay_exists()) return fail("Окно активной встречи не найдено");
  return reveal_meeting_overlay(state, port, false);
}

Status home_minimize(StartPort& port) {
  auto answer = port.run_surface_job([&port]() -> Status {
    // In stealth mode the home window is minimised only if the return shortcut is registered.
    // Checking inside the job uses the values at the time of minimising, not of the request.
    if (port.stealth_enabled() && !port.return_shortcut_registered()) return fail("shortcut_return_unavailable");
    if (auto minimized = port.minimize_home_guarded(); !minimized) return minimized;
    port.restore_overlay_topmost();
    return {};
  });
  // The job queue's own "no reply" text; this command reports the worker's.
  if (!answer && answer.error() == "channel closed") return fail("window update worker disconnected");
  return answer;
}

}  // namespace virel::meeting
