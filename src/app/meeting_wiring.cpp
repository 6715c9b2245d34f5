/*
 * Connects the meeting commands and three Neighbours slots to the meeting subsystem. A command
 * handler takes the application from its environment, builds the lifecycle services or a start
 * port where the operation needs them, calls the meeting function and turns the result into a
 * command result. The port is a set of callbacks that hold the application by reference, so the
 * application must outlive it. Its window work runs on the main thread through blocking calls,
 * while whole surface jobs go to the surface worker and the caller waits for their answer.
 */
#include "app/meeting_wiring.hpp"

#include <chrono>
#include <future>
#include <thread>

#include "app/home_window.hpp"
#include "app/shell_commands.hpp"
#include "app/tray.hpp"
#include "core/update_gate.hpp"
#include "app/window_helpers.hpp"
#include "auth/auth_context.hpp"
#include "meeting/checkpoint.hpp"
#include "meeting/meeting_finish.hpp"
#include "meeting/program_services.hpp"
#include "meeting/recovery_registry.hpp"
#include "meeting/recovery_repair.hpp"
#include "meeting/start_commands.hpp"
#include "overlay/host.hpp"
#include "platform/activation_guard.hpp"
#include "meeting/transcript_frames.hpp"
#include "shell/main_thread.hpp"
#ifdef VIREL_TEST_HOOKS
#include "shell/test_control.hpp"
#endif

namespace virel::app {

namespace {

void tray_recording(shell::App& app, bool recording) { sync_tray_recording_state(app, recording); }

// The tray callback keeps a reference to the application, so the services must not outlive it.
meeting::LifecycleServices services(shell::App& app) {
  return meeting::program_lifecycle_services(app, [&app](bool on) { tray_recording(app, on); });
}

// The overlay window as the program builds it at start-up (transparent, frameless, on top, shown
// without focus), with the translated title and the overlay's size limits.
config::WindowSettings overlay_window_settings(shell::App& app) {
  config::WindowSettings w = new_webview_window_builder(app, "main", "index.html");
  // A configured "main" window replaces the builder's record as a whole instead of being merged
  // into it, and the last match wins. The assignments below then override either source.
  for (const auto& configured : app.context().config.windows)
    if (configured.label == "main") w = configured;
  w.title = localize_for_ui(app, "Вирел Ассистент");
  w.width = 560;
  w.height = 400;
  w.min_width = 320;
  w.min_height = 400;
  // Removes any configured upper limit on the width, in step with the empty maximum set in
  // recreate_overlay_window.
  w.max_width.reset();
  // The window stays hidden on creation, so recreate_overlay_window can apply the protection
  // before a separate step shows it.
  w.visible = false;
  w.focus = false;
  return w;
}

// Builds a lost overlay window anew (main thread, under the activation guard so nothing takes the
// focus), then applies the stealth protection; a window that cannot be protected is destroyed.
Status recreate_overlay_window(shell::App& app) {
  const auto settings = overlay_window_settings(app);
  auto built = shell::run_on_main_blocking(app, [&app, &settings]() -> Status {
    return platform::with_activation_guard([&]() -> Status {
      // A window that is already there counts as success. Nothing is built or resized then, but
      // the protection update after this job still runs on it.
      if (app.has_window("main")) return {};
      if (auto created = app.create_window(settings); !created) return created;
      auto& b = app.backend();
      if (auto s = b.set_min_size("main", shell::Size{320, 400}); !s) return s;
      return b.set_max_size("main", std::nullopt);
    });
  });
  // The outcome is checked before the status: a disconnected worker gets its own message, whatever
  // the status holds.
  if (built.outcome == shell::JobOutcome::disconnected) return fail("recreate overlay window 'main': window update worker disconnected");
  if (!built.status) return fail("recreate overlay window 'main': " + built.status.error());
  if (auto protected_ = run_protection_update(app); !protected_) {
    (void)shell::run_on_main_blocking(app, [&app]() -> Status {
      // The window may already be gone, which counts as closed. The result of closing is dropped
      // so that the caller gets the protection error that led here.
      return app.has_window("main") ? app.backend().close("main") : Status{};
    });
    return fail("recreate overlay: apply_stealth failed: " + protected_.error());
  }
  return {};
}

// Minimises "home" under the activation guard, then waits (bounded) for the window manager to
// confirm the iconic state, which X11 reports asynchronously.
Status minimize_home_surface(shell::App& app) {
  // The guard covers only the minimise request, not the wait that follows. A missing home window
  // is an error here, whereas hide_home treats it as success.
  auto minimized = shell::run_on_main_blocking(app, [&app]() -> Status {
    return platform::with_activation_guard([&app]() -> Status {
      if (!app.has_window("home")) return fail("home window not found");
      return app.backend().minimize("home");
    });
  });
  if (minimized.outcome == shell::JobOutcome::disconnected) return fail("window update worker disconnected");
  if (!minimized.status) return minimized.status;
  // The steady clock keeps the 1500 ms limit unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  // Each pass reads the state in a short main-thread job and sleeps on the calling thread, which
  // leaves the main loop free to handle the window manager's events between reads. With 10 ms
  // pauses that makes at most about 150 reads.
  for (;;) {
    bool iconic = false;
    auto read = shell::run_on_main_blocking(app, [&app, &iconic]() -> Status {
      auto st = app.backend().window_state("home");
      // An unreadable state counts as not minimised, so a window closed during the wait ends in
      // the timeout error.
      iconic = st && st->minimized;
      return {};
    });
    if (read.outcome == shell::JobOutcome::disconnected) return fail("window update worker disconnected");
    // Tested before the deadline, so a window found iconic on the last read still succeeds even if
    // the time has just run out.
    if (iconic) return {};
    if (std::chrono::steady_clock::now() >= deadline) return fail("home surface did not minimize");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Nothing runs while the port is being filled. The callbacks look up the gate, the overlay host
// and the state when they are called, so they see what is registered at that moment.
meeting::StartPort start_port(shell::App& app) {
  meeting::StartPort port;
  // The guard is handed to the caller, which decides how long to keep it. With no gate registered
  // the answer is empty.
  port.hold_update_gate = [&app]() -> std::optional<core::UpdateGateGuard> {
    auto gate = app.state().try_get<core::UpdateGate>();
    if (!gate) return std::nullopt;
    return gate->hold();
  };
  port.overlay_exists = [&app] { return app.has_window("main"); };
  port.recreate_overlay = [&app]() -> Status { return recreate_overlay_window(app); };
  port.session = [] {
    auto snap = auth::auth_context().transitions().snapshot();
    // The in-progress value is reduced to a yes or no: 0 gives false, while 1 and 2 both give
    // true. The generation is passed on unchanged.
    return meeting::SessionSnapshot{snap.in_progress != 0, snap.generation};
  };
  // Turns the queued surface job into a blocking call: the job's status travels back through a
  // promise while this thread waits on the future.
  port.run_surface_job = [&app](std::function<Status()> job) -> Status {
    // A promise can only be moved, but std::function needs a callable that can be copied, so the
    // promise is held by a shared pointer.
    auto reply = std::make_shared<std::promise<Status>>();
    auto answer = reply->get_future();
    auto queued = neighbours(app)->enqueue_surface_job(
        app, [reply, job = std::move(job)](shell::App&) { reply->set_value(job()); });
    if (!queued) return fail("shortcut_runtime_unavailable");
    // Gives up this thread's share of the promise. If the queue then drops the job without running
    // it, the last owner goes, the promise breaks and get() throws; with this share still held,
    // get() would wait forever.
    reply.reset();
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return fail("channel closed");
    }
  };
  port.new_meeting_reset = [&app]() -> Status {
    auto host = overlay::OverlayHost::find(app);
    if (!host) return fail("overlay motion is not initialized");
    auto reset = host->overlay_motion_request(overlay::NewMeetingReset{});
    // The request can fail in two ways: the call itself returns an error, or it returns an answer
    // that holds a failure. Both have to be checked before the reset counts as done.
    if (!reset) return fail(reset.error());
    if (auto* failed = overlay::as_failed(*reset)) return fail(failed->text);
    return {};
  };
  port.show_overlay_without_focus = [&app]() -> Status {
    auto host = overlay::OverlayHost::find(app);
    if (!host) return fail("overlay motion is not initialized");
    return host->show_overlay_surface(false);
  };
  port.hide_home = [&app]() -> Status {
    auto r = shell::run_on_main_blocking(app, [&app]() -> Status {
      // No home window means there is nothing to hide, so the step succeeds.
      if (!app.has_window("home")) return {};
      return app.backend().hide("home");
    });
    if (r.outcome == shell::JobOutcome::disconnected) return fail("window update worker disconnected");
    return r.status;
  };
  port.restore_overlay_topmost = [&app] { neighbours(app)->restore_overlay_topmost(app); };
  port.tray_recording = [&app](bool on) { tray_recording(app, on); };
  port.stop_capture = [&app] {
    auto state = try_app_state(app);
    if (!state) return;
    // The fields change inside with(), but the resulting work is fired only after with() has
    // returned, so it does not run inside the state access.
    auto work = state->with([](core::AppStateFields& f) { return core::AppState::mark_capture_stopping(f, std::nullopt, std::nullopt); });
    work.fire();
  };
  port.queue_overlay_close = [&app] { queue_overlay_close(app); };
  port.emit_unit = [&app](const std::string& event) { return app.emit(event, nullptr); };
  port.reset_window_runtime = [&app] { reset_window_runtime(app); };
  port.clock = runtime::real_clock();
  port.stealth_enabled = [&app] {
    auto host = overlay::OverlayHost::find(app);
    // Without an overlay host the answer is true, the stricter of the two.
    return host ? host->protection()->stealth_enabled() : true;
  };
  port.return_shortcut_registered = [&app] { return neighbours(app)->return_shortcut_registered(app); };
  port.minimize_home_guarded = [&app] { return minimize_home_surface(app); };
  return port;
}

#ifdef VIREL_TEST_HOOKS
// Test op "meeting_journal_frame" {channel, message}: journals one relay result into the current
// meeting's journal as the speech-to-text session would.
// Test op "destroy_overlay_window": destroys the overlay window, as a crash of its web view or a
// window-manager kill would, so that open_overlay has to build it anew.
void register_meeting_test_ops() {
  shell::register_test_op("destroy_overlay_window", [](shell::App& app, const shell::Json&) {
    auto closed = shell::run_on_main_blocking(app, [&app]() -> Status {
      return app.has_window("main") ? app.backend().close("main") : Status{};
    });
    // Both parts are needed: the job must have run to its end, and its own status must be a
    // success. An overlay that was already missing also counts as closed.
    const bool ok = closed.outcome == shell::JobOutcome::done && closed.status;
    return shell::Json{{"ok", ok}, {"value", ok ? shell::Json(nullptr) : shell::Json("close failed")}};
  });
  shell::register_test_op("meeting_journal_frame", [](shell::App& app, const shell::Json& req) {
    auto answer = [](bool ok, shell::Json value) { return shell::Json{{"ok", ok}, {"value", std::move(value)}}; };
    auto state = try_app_state(app);
    if (!state) return answer(false, "AppState is not registered");
    auto meeting_id = state->with([](core::AppStateFields& f) { return f.current_meeting_id; });
    if (!meeting_id) return answer(false, "no current meeting");
    auto journal = meeting::recovery_registry().open_session(*meeting_id);
    if (!journal) return answer(false, journal.error());
    // "M" is the channel both when the request is not an object and when it names no channel.
    const std::string channel = req.is_object() ? req.value("channel", std::string("M")) : "M";
    // The message goes through text to turn the shell's JSON value into the meeting subsystem's. A
    // request without a message journals a null value.
    meeting::Json message = req.is_object() && req.contains("message") ? meeting::Json::parse(req["message"].dump()) : meeting::Json();
    auto done = meeting::journal_transcript_frame(*journal, channel, message);
    if (!done) return answer(false, done.error());
    return answer(true, nullptr);
  });
}
#endif

// For commands with no value to return: success becomes JSON null and failure keeps its text.
core::CommandResult done(const Status& status) {
  if (!status) return fail(status.error());
  return core::Json(nullptr);
}

}  // namespace

// Only stores handlers and touches no application, so it can run before one is built.
void wire_meeting_lifecycle(core::CommandServices& s, Neighbours& n) {
#ifdef VIREL_TEST_HOOKS
  register_meeting_test_ops();
#endif
  s.meeting.checkpoint_meeting = [](core::CommandEnv& env, core::StateRef state, std::uint32_t duration, bool finish) {
    return done(meeting::checkpoint_meeting(meeting::recovery_registry(), *state, env.window_label, duration, finish));
  };
  s.meeting.finish_current_meeting = [](core::CommandEnv& env, core::StateRef, std::optional<std::uint32_t> duration,
                                        std::optional<bool> open_detail) {
    // A missing open_detail counts as false, while a missing duration is passed on as missing for
    // the meeting code to settle.
    return done(meeting::finish_current_meeting(services(env.app), duration, open_detail.value_or(false)));
  };
  s.meeting.clear_current_meeting = [](core::CommandEnv& env, core::StateRef, std::uint32_t duration) -> core::CommandResult {
    auto cleared = meeting::clear_current_meeting(services(env.app), env.window_label, duration);
    if (!cleared) return fail(cleared.error());
    // The cleared value itself is the command's answer, so this handler does not go through
    // done().
    return core::Json(*cleared);
  };
  s.meeting.open_overlay = [](core::CommandEnv& env, core::OptText meeting_id, std::optional<bool> pending,
                              std::optional<core::Json> resume, core::StateRef state) -> core::CommandResult {
    auto port = start_port(env.app);
    return meeting::open_overlay(*state, port, meeting_id, pending.value_or(false), resume);
  };
  s.meeting.bind_pending_meeting = [](core::CommandEnv& env, std::uint64_t generation, std::string meeting_id,
                                      core::StateRef state) {
    auto port = start_port(env.app);
    return done(meeting::bind_pending_meeting(*state, port, generation, meeting_id));
  };
  s.meeting.abort_pending_meeting = [](core::CommandEnv& env, std::uint64_t generation, core::StateRef state) {
    auto port = start_port(env.app);
    return done(meeting::abort_pending_meeting(*state, port, generation));
  };
  s.meeting.return_to_active_meeting = [](core::CommandEnv& env, core::StateRef state) {
    auto port = start_port(env.app);
    return done(meeting::return_to_active_meeting(*state, port));
  };
  s.meeting.home_minimize = [](core::CommandEnv& env) {
    auto port = start_port(env.app);
    return done(meeting::home_minimize(port));
  };
  // The tray's quit during a meeting shows the overlay the way a meeting start does: a surface
  // job with the focus guard and the overlay's placement, never a bare show from a worker.
  n.reveal_meeting_overlay = [](shell::App& app) -> Status {
    auto state = try_app_state(app);
    if (!state) return fail("state not managed");
    auto port = start_port(app);
    return meeting::reveal_meeting_overlay(*state, port, false);
  };
  // The update gate's and the tray exit's "no meeting work is going on", by the meeting
  // subsystem's rule. A stop still waiting for its transcript's verdict is part of the capture's
  // transition.
  n.meeting_activity_idle = [](const core::AppStateFields& f, bool journals_idle) {
    meeting::MeetingActivity activity;
    activity.capture_running = f.running;
    activity.current_meeting = f.current_meeting_id.has_value();
    activity.pending_start = f.pending_start.has_value();
    // One outstanding persistence wait is enough: with capture_transition false and one entry in
    // persistence_waits, the activity still reports a transition.
    activity.capture_transition = f.capture_transition || !f.persistence_waits.empty();
    activity.running_capture = f.capture_started;
    activity.finish_in_progress = f.meeting_finishing;
    activity.persistence_failed = f.persistence_failed;
    return meeting::meeting_activity_idle(activity, journals_idle);
  };
  // The repair task: every 15 s for the life of the process.
  n.spawn_recovery_repair_task = [](shell::App& app) {
    // These services are built without the tray callback that services() supplies to the commands.
    meeting::spawn_recovery_repair_task(meeting::program_lifecycle_services(app));
  };
}

}  // namespace virel::app
