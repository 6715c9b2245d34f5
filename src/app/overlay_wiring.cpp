/*
 * Connects the overlay commands and the overlay-related Neighbours slots to the overlay host.
 * register_protection has to run first, because it creates the host and registers it, with its
 * protection and motion objects, as managed state; register_visibility_and_motion can then start
 * the motion worker. The command handlers look the host up on each call and fail with a message
 * when there is none. In the other direction, the hooks let the host read the shortcut runtime's
 * flag and read and write the parked state in AppState.
 */
#include "app/overlay_wiring.hpp"

#include "logging/log_fields.hpp"
#include "app/window_helpers.hpp"
#include "overlay/host.hpp"
#include "settings/shortcut_runtime.hpp"
#include "shell/main_thread.hpp"
#ifdef VIREL_TEST_HOOKS
#include "shell/test_control.hpp"
#endif

namespace virel::app {

namespace {

constexpr const char* kMain = "main";

// A layering failure is only logged, so callers carry on as if the step had succeeded.
void restore_overlay_topmost(shell::App& app) {
  if (auto status = apply_native_layering(app); !status)
    logging::log_error_field(log::Level::warn, "virel_assistant_lib::window_visibility",
                    "restore_overlay_topmost: native layering failed", status.error());
}

// The hooks look up their sources on each call, so they can be handed to the host before the
// shortcut runtime or AppState is registered. Until then the overlay counts as not shown, motion
// as blocked and the parked position as unknown.
overlay::OverlayHooks hooks_for(shell::App& app) {
  overlay::OverlayHooks h;
  // Published by the shortcut worker at every synchronisation.
  h.overlay_shown = [&app] {
    auto runtime = app.state().try_get<settings::ShortcutRuntime>();
    return runtime && runtime->overlay_shown.load();
  };
  h.motion_blocked = [&app] {
    auto state = try_app_state(app);
    // Missing state reads as blocked, so motion is not reported as free before AppState can
    // confirm it.
    return !state || state->with([](core::AppStateFields& f) { return f.overlay_reveal_blocking; });
  };
  h.parked_position = [&app]() -> std::optional<std::pair<std::int32_t, std::int32_t>> {
    auto state = try_app_state(app);
    if (!state) return std::nullopt;
    return state->with([](core::AppStateFields& f) { return f.overlay_reveal_geometry; });
  };
  h.set_parked = [&app](std::optional<std::pair<std::int32_t, std::int32_t>> position, bool parked) {
    auto state = try_app_state(app);
    if (!state) return;
    // An empty position leaves the stored one alone, while the flag is written each time. After
    // ({10, 20}, true) and then (empty, false), the geometry is still {10, 20} but motion is no
    // longer blocked.
    state->with([&](core::AppStateFields& f) {
      if (position) f.overlay_reveal_geometry = position;
      f.overlay_reveal_blocking = parked;
    });
  };
  h.restore_overlay_topmost = [&app] { restore_overlay_topmost(app); };
  return h;
}

// Runs the body only when a host exists, and converts its answer to a command result. The body is
// called before this returns, which is why handlers may capture their arguments by reference.
template <class F>
core::CommandResult with_host(core::CommandEnv& env, F&& body) {
  auto host = overlay::OverlayHost::find(env.app);
  if (!host) return fail("overlay motion is not initialized");
  return body(*host);
}

#ifdef VIREL_TEST_HOOKS
shell::Json op_answer(const Status& status) {
  if (status) return shell::Json{{"ok", true}, {"value", nullptr}};
  return shell::Json{{"ok", false}, {"value", status.error()}};
}

void register_overlay_test_ops() {
  // The meeting reveal's own steps: a fresh placement, the focus-free showing, topmost.
  shell::register_test_op("overlay_meeting_reveal", [](shell::App& app, const shell::Json& req) {
    auto host = overlay::OverlayHost::find(app);
    if (!host) return op_answer(fail("overlay motion is not initialized"));
    const bool focus = req.is_object() && req.value("focus", false);
    auto reset = host->overlay_motion_request(overlay::NewMeetingReset{});
    if (!reset) return op_answer(fail(reset.error()));
    // A request that went through can still carry a failure in its answer, so this is checked
    // apart from the error above.
    if (auto* f = overlay::as_failed(*reset)) return op_answer(fail(f->text));
    auto shown = host->show_overlay_surface(focus);
    // Topmost is restored only after a successful showing; the shortcut worker is settled in both
    // cases.
    if (shown) restore_overlay_topmost(app);
    // The worker publishes the shown flag when it synchronises, so waiting here lets a following
    // "overlay_motion" operation read the new value.
    neighbours(app)->settle_shortcuts(app);
    return op_answer(shown);
  });
  shell::register_test_op("overlay_put_away", [](shell::App& app, const shell::Json&) {
    auto host = overlay::OverlayHost::find(app);
    if (!host) return op_answer(fail("overlay motion is not initialized"));
    auto parked = host->ensure_overlay_visible();
    neighbours(app)->settle_shortcuts(app);
    return op_answer(parked);
  });
  shell::register_test_op("overlay_show", [](shell::App& app, const shell::Json& req) {
    auto host = overlay::OverlayHost::find(app);
    if (!host) return op_answer(fail("overlay motion is not initialized"));
    auto shown = host->show_overlay_surface(req.is_object() && req.value("focus", false));
    neighbours(app)->settle_shortcuts(app);
    return op_answer(shown);
  });
  shell::register_test_op("overlay_motion", [](shell::App& app, const shell::Json&) {
    auto host = overlay::OverlayHost::find(app);
    if (!host) return op_answer(fail("overlay motion is not initialized"));
    // The parked and shown values are read through the host's own hooks, so a test sees the same
    // answers as the host.
    shell::Json v{{"generation", host->motion()->current_generation()},
                  {"parked", host->hooks().motion_blocked()},
                  {"shown", host->hooks().overlay_shown()}};
    return shell::Json{{"ok", true}, {"value", v}};
  });
}
#endif

}  // namespace

void wire_overlay(core::CommandServices& s, Neighbours& n) {
  n.register_protection = [](shell::App& app, bool stealth) {
    // The hooks are passed in at construction and hold the application by reference, so the
    // application has to outlive the host.
    auto host = std::make_shared<overlay::OverlayHost>(app, overlay::make_x11_desktop(app), hooks_for(app), stealth);
    app.state().manage(host);
    app.state().manage(host->protection());
    app.state().manage(host->motion());
  };
  n.register_visibility_and_motion = [](shell::App& app) {
    auto host = overlay::OverlayHost::find(app);
    // Without a host this returns quietly and no motion worker is started, so it must come after
    // register_protection.
    if (!host) return;
    // The overlay is resized by its own handles and the motion worker, never by the frame.
    if (app.has_window(kMain)) (void)app.backend().set_resizable(kMain, true);
    host->start_motion_worker();
  };
  n.apply_current_stealth_job = [](shell::App& app) -> Status {
    auto host = overlay::OverlayHost::find(app);
    // With no host there is no protection to apply, and the job succeeds; the reveal below reports
    // the same absence as an error.
    return host ? host->apply_current_stealth_job() : Status{};
  };
  n.reveal_preserving_focus = [](shell::App& app, const std::string& label) -> Status {
    auto host = overlay::OverlayHost::find(app);
    if (!host) return fail("overlay motion is not initialized");
    return host->reveal_home_preserving_focus(label);
  };
  n.restore_overlay_topmost = restore_overlay_topmost;
  n.stop_overlay_motion = [](shell::App& app) {
    if (auto host = overlay::OverlayHost::find(app)) overlay::stop_overlay_motion(host->motion_access());
  };
  // The label is ignored here, so telling which window moved is left to the caller.
  n.overlay_moved = [](shell::App& app, const std::string&) {
    if (auto host = overlay::OverlayHost::find(app)) host->overlay_moved();
  };

  auto& o = s.overlay;
  o.cancel_overlay_motion = [](core::CommandEnv& env, std::optional<std::uint64_t> generation) {
    return with_host(env, [&](overlay::OverlayHost& h) { return h.cancel_overlay_motion(generation); });
  };
  o.set_overlay_geometry = [](core::CommandEnv& env, double x, double y, double w, double hgt, std::uint64_t generation) {
    return with_host(env, [&](overlay::OverlayHost& h) { return h.set_overlay_geometry(x, y, w, hgt, generation); });
  };
  o.start_overlay_drag = [](core::CommandEnv& env) {
    return with_host(env, [](overlay::OverlayHost& h) { return h.start_overlay_drag(); });
  };
  o.begin_overlay_pointer_gesture = [](core::CommandEnv& env) {
    return with_host(env, [](overlay::OverlayHost& h) { return h.begin_overlay_pointer_gesture(); });
  };
  o.set_overlay_height = [](core::CommandEnv& env, double height, bool grow_only) {
    return with_host(env, [&](overlay::OverlayHost& h) { return h.set_overlay_height(height, grow_only); });
  };
  o.overlay_window_command = [](core::CommandEnv& env, std::string action, bool accelerated) {
    return with_host(env, [&](overlay::OverlayHost& h) { return h.overlay_window_command(action, accelerated); });
  };
  o.get_stealth_mode = [](core::CommandEnv& env) {
    return with_host(env, [](overlay::OverlayHost& h) { return h.get_stealth_mode(); });
  };
  // The state argument goes unused: the host alone carries out the change, and its answer becomes
  // the command's result.
  o.set_stealth_mode = [](core::CommandEnv& env, core::StateRef, bool enabled) {
    return with_host(env, [&](overlay::OverlayHost& h) { return h.set_stealth_mode(enabled); });
  };
#ifdef VIREL_TEST_HOOKS
  register_overlay_test_ops();
#endif
}

}  // namespace virel::app
