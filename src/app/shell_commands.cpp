/*
 * Runs the page commands that show, hide, toggle and resize the home and overlay windows, answers
 * whether the tray exit may finish, and logs start-up phases. Toggling home and closing the
 * overlay only queue a job through neighbours(app)->enqueue_surface_job, so the page's answer does
 * not wait for the window work and a failure there goes to the log. The jobs, toggle_home_job and
 * close_overlay_job, do their hiding through on_main, which blocks until the main thread has
 * replied. The exit path reads the meeting facts from AppState and the journal state from the
 * neighbours, and checks them again once the update gate has refused.
 */
#include "app/shell_commands.hpp"

#include <chrono>

#include "app/home_window.hpp"
#include "logging/log_fields.hpp"
#include "app/neighbours.hpp"
#include "app/tray.hpp"
#include "app/window_helpers.hpp"
#include "shell/main_thread.hpp"

namespace virel::app {

namespace {
constexpr const char* kTarget = "virel_assistant_lib";

// A window operation run on the main thread from a surface job.
Status on_main(shell::App& app, std::function<Status()> op) {
  auto r = shell::run_on_main_blocking(app, std::move(op));
  // A disconnected outcome gets this fixed text; with other outcomes the operation's own status is
  // passed on.
  if (r.outcome == shell::JobOutcome::disconnected) return fail("window update worker disconnected");
  return r.status;
}
}  // namespace

bool startup_phase_allowed(const std::string& phase) {
  // The comparison is by content, since phase is a std::string, and it is exact: "home_ready"
  // passes, "Home_ready" does not.
  for (const char* allowed : kStartupPhases)
    if (phase == allowed) return true;
  return false;
}

core::CommandResult get_app_version(shell::App& app) { return core::Json(app.context().package.version.text()); }

core::CommandResult show_home_window(shell::App& app) {
  queue_home_recovery(app);
  return core::Json(nullptr);
}

core::CommandResult toggle_home_window(shell::App& app, const std::string& label) {
  // The home window may not toggle itself: the call is logged and still answered with null, so the
  // page sees no error.
  if (label == "home") {
    log::warn(kTarget, "toggle_home_window: вызов из home-окна проигнорирован");
    return core::Json(nullptr);
  }
  if (auto status = neighbours(app)->enqueue_surface_job(app, toggle_home_job); !status)
    logging::log_error_field(log::Level::warn, kTarget, "home toggle could not be queued", status.error());
  return core::Json(nullptr);
}

void toggle_home_job(shell::App& app) {
  if (!find_webview_window(app, "home")) return ensure_home_window(app);
  // One look at the window answers both questions (minimised? visible?); a failed look brings
  // the window up, as a failed visibility question does.
  std::optional<shell::WindowState> state;
  // The references captured here stay valid because the call blocks until the job has ended.
  auto asked = shell::run_on_main_blocking(app, [&app, &state]() -> Status {
    auto st = app.backend().window_state("home");
    if (!st) return fail(st.error());
    state = *st;
    return {};
  });
  // The order of these tests matters: state is filled only when the job ran and succeeded, so it
  // may be dereferenced only after the first two have passed.
  if (asked.outcome != shell::JobOutcome::done || !asked.status || state->minimized || !state->visible)
    return ensure_home_window(app);
  if (auto hidden = on_main(app, [&app] { return app.backend().hide("home"); }); !hidden) {
    logging::log_error_field(log::Level::warn, kTarget, "toggle_home_window: hide failed", hidden.error());
    return;
  }
  neighbours(app)->restore_overlay_topmost(app);
}

core::CommandResult close_overlay_window(shell::App& app) {
  queue_overlay_close(app);
  return core::Json(nullptr);
}

void queue_overlay_close(shell::App& app) {
  if (auto status = neighbours(app)->enqueue_surface_job(app, close_overlay_job); !status)
    logging::log_error_field(log::Level::warn, kTarget, "overlay close could not be queued", status.error());
}

void close_overlay_job(shell::App& app) {
  // A missing overlay window is not an error, and neither a missing window nor a failed hide stops
  // home from being brought up, so the user is not left without a window.
  if (find_webview_window(app, "main")) {
    if (auto hidden = on_main(app, [&app] { return app.backend().hide("main"); }); !hidden)
      logging::log_error_field(log::Level::warn, kTarget, "close_overlay_window: hide failed", hidden.error());
  }
  ensure_home_window(app);
}

bool meeting_activity_busy(core::AppState* state) {
  // No state means no meeting to protect, so null counts as idle; complete_tray_exit relies on
  // this when it passes a null pointer.
  if (!state) return false;
  return state->with([](core::AppStateFields& f) {
    const bool active = f.running || f.current_meeting_id || f.pending_start;
    const bool persisting = f.capture_transition || !f.persistence_waits.empty();
    return active || persisting || f.meeting_finishing || f.persistence_failed;
  });
}

core::CommandResult complete_tray_exit(shell::App& app) {
  auto n = neighbours(app);
  const bool journals_idle = n->recovery_journals_idle();
  auto state = try_app_state(app);
  if (state) {
    // Waiting is chosen only when no meeting is active but its data is still being saved. With
    // running false, no meeting id, no pending start, meeting_finished and capture_transition
    // true, this gives true and handle_tray_quit takes over.
    const bool wait = state->with([&](core::AppStateFields& f) {
      const bool active = f.running || f.current_meeting_id || f.pending_start;
      const bool persisting = f.capture_transition || !f.persistence_waits.empty();
      return !active && ((f.meeting_finished && persisting) || !journals_idle);
    });
    if (wait) {
      handle_tray_quit(app);
      return core::Json(nullptr);
    }
    // What reaches this point busy is an active meeting, or saving that is not part of a finished
    // one: capture_transition true with meeting_finished false is refused with an error, not
    // waited for.
    const bool busy = state->with([](core::AppStateFields& f) {
      return f.running || f.current_meeting_id || f.pending_start || f.capture_transition ||
             !f.persistence_waits.empty();
    });
    if (busy) return fail("Встреча еще не завершена");
  }
  // Asked afresh, because the first sample may be out of date and was not used at all when there
  // is no AppState.
  if (!n->recovery_journals_idle()) return fail("Локальное сохранение встречи ещё не завершено");
  if (claim_exit_from_update_gate(app)) return core::Json(nullptr);
  // The gate has refused. The journals and the meeting are asked once more, so that work begun in
  // the meantime is reported to the page as the reason. meeting_activity_busy also counts
  // meeting_finishing and persistence_failed, which the earlier test leaves out.
  if (!n->recovery_journals_idle()) return fail("Локальное сохранение встречи ещё не завершено");
  if (meeting_activity_busy(state.get())) return fail("Встреча еще не завершена");
  // Refused by the gate alone (an install or a hold): the page gets null, the log gets the reason.
  log::Field fields[] = {{"reason", exit_refusal_reason(app)}};
  log::write(log::Level::warn, "virel_assistant_lib", "complete_tray_exit: exit refused by the update gate", fields);
  return core::Json(nullptr);
}

core::CommandResult report_startup_phase(core::StartupPhaseState& clock, const std::string& phase) {
  // Only a phase for which the clock returns an elapsed time is logged; the page gets null either
  // way.
  if (auto elapsed = clock.accept(phase, std::chrono::steady_clock::now()))
    log::info("client_startup", "startup_phase phase={} elapsed_ms={}", phase, *elapsed);
  return core::Json(nullptr);
}

core::CommandResult home_close(shell::App& app, const std::string& label) {
  if (label != "home") return fail("home window only");
  auto& backend = app.backend();
  if (!backend.has_tray(kTrayId)) return fail("tray unavailable");
  // The tray icon must be visible before home is hidden, otherwise the user could lose the way
  // back to the window. A failure here therefore leaves home open.
  if (auto shown = backend.tray_set_visible(kTrayId, true); !shown) {
    logging::log_error_field(log::Level::warn, "virel_assistant_lib::home_commands", "home_close: tray show failed",
                    shown.error());
    return fail("tray unavailable");
  }
  if (auto hidden = backend.hide(label); !hidden) return fail(hidden.error());
  neighbours(app)->restore_overlay_topmost(app);
  return core::Json(nullptr);
}

core::CommandResult home_toggle_maximize(shell::App& app, const std::string& label) {
  auto& backend = app.backend();
  auto st = backend.window_state(label);
  // The login screen keeps its fixed size: a double click on its bar maximises nothing.
  if (st && !st->maximizable && !st->maximized) return core::Json(nullptr);
  // When the state could not be read, the window is maximised. A fixed-size window that is already
  // maximised still gets here and is restored.
  Status status = st && st->maximized ? backend.unmaximize(label) : backend.maximize(label);
  if (!status) return fail(status.error());
  return core::Json(nullptr);
}

core::CommandResult home_set_resizable(shell::App& app, const std::string& label, bool resizable) {
  if (label != "home") return fail("home window only");
  if (auto status = app.backend().set_resizable(label, resizable); !status) return fail(status.error());
  return core::Json(nullptr);
}

}  // namespace virel::app
