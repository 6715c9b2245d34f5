/*
 * Shows the recording state in the tray and window icons and decides how a quit from the tray menu
 * ends. The quit reads the meeting facts and the journals' idleness, then claims the exit at once,
 * spawns a wait that claims it after saving has ended, or hands the question to the overlay page
 * by an event. Both claiming paths go through the update gate, which may refuse. One process-wide
 * flag allows a single wait at a time.
 */
#include "app/tray.hpp"

#include <atomic>
#include <cmath>
#include <chrono>
#include <thread>

#include "app/brand_icons.hpp"
#include "app/home_window.hpp"
#include "logging/log_fields.hpp"
#include "app/neighbours.hpp"
#include "core/update_gate.hpp"
#include "app/window_helpers.hpp"
#include "shell/main_thread.hpp"

namespace virel::app {

namespace {

constexpr const char* kTarget = "virel_assistant_lib";

// Set by handle_tray_quit before it spawns the wait and cleared by tray_exit_wait on every way
// out. If it stayed set, later quits that need the wait would do nothing.
std::atomic<bool>& tray_exit_wait_running() {
  static std::atomic<bool> running{false};
  return running;
}

// A snapshot that may be outdated as soon as the lock is released, which is why the callers read
// it again. The defaults mean that nothing is going on.
struct Facts {
  bool active = false, persisting = false, finished = false;
};

Facts read_facts(core::AppState& state) {
  return state.with([](core::AppStateFields& f) {
    Facts facts;
    // A pending start counts as activity before any capture runs.
    facts.active = f.running || f.current_meeting_id.has_value() || f.pending_start.has_value();
    // A capture start or stop in progress counts as persisting, so it prolongs an exit wait
    // instead of ending it.
    facts.persisting = f.capture_transition || !f.persistence_waits.empty();
    facts.finished = f.meeting_finished;
    return facts;
  });
}

TrayExitTiming exit_timing(shell::App& app) {
  if (auto timing = app.state().try_get<TrayExitTiming>()) return *timing;
  return TrayExitTiming{};
}

// A gate that is not registered reads as no install.
bool install_in_progress(shell::App& app) {
  auto gate = app.state().try_get<core::UpdateGate>();
  return gate && gate->snapshot().installing;
}

// A refused claim keeps the program running; say why, and where no page will answer the user
// (anything but an install, which ends in a restart), bring the home window up.
void report_refused_exit(shell::App& app) {
  log::Field fields[] = {{"reason", exit_refusal_reason(app)}};
  log::write(log::Level::warn, kTarget, "tray exit refused", fields);
  if (!install_in_progress(app)) queue_home_recovery(app);
}

// Waits while the journals are saving or a transcript is persisting, re-checking every 20 ms for
// up to 35 s, then claims the exit. Ends with a warning when meeting activity starts, the time
// runs out, or the claim is refused.
void tray_exit_wait(shell::App& app) {
  auto n = neighbours(app);
  auto state = try_app_state(app);
  const TrayExitTiming timing = exit_timing(app);
  auto& clock = *timing.clock;
  const auto deadline = clock.now_steady() + timing.deadline;
  auto give_up = [](const char* reason) {
    tray_exit_wait_running().store(false);
    log::Field fields[] = {{"reason", reason}};
    log::write(log::Level::warn, kTarget, "tray exit stopped while waiting for durable local transcript storage",
               fields);
  };
  for (;;) {
    // Without AppState the default facts count as idle, and only the journals can hold the exit
    // back.
    Facts facts = state ? read_facts(*state) : Facts{};
    // Tested before the idle check, so a meeting that began during the wait is not cut off by the
    // exit.
    if (facts.active) return give_up("meeting activity started");
    // Anything still persisting keeps the wait going, finished meeting or not.
    if (!facts.persisting && n->recovery_journals_idle()) break;
    // Looks at where the next sleep would end. With 20 ms and 35000 ms, and checks that take no
    // time, the sleep from 34980 to 35000 still runs; after it 35020 exceeds the deadline and the
    // wait gives up, having slept 1750 times.
    if (clock.now_steady() + timing.interval > deadline) return give_up("local saving did not finish in time");
    clock.sleep_for(timing.interval);
  }
  // Cleared before the claim, so that after a refusal the next quit can start a new wait.
  tray_exit_wait_running().store(false);
  if (claim_exit_from_update_gate(app)) return;
  report_refused_exit(app);
}

void request_tray_exit(shell::App& app) {
  if (find_webview_window(app, "main")) {
    if (auto status = neighbours(app)->reveal_meeting_overlay(app); !status)
      logging::log_error_field(log::Level::warn, kTarget, "tray exit could not reveal overlay", status.error());
  } else {
    // No overlay can answer the event: show the user where they are instead of doing nothing.
    log::warn(kTarget, "tray exit: no overlay window to finish the meeting");
    queue_home_recovery(app);
  }
  // Sent on both branches, even when the overlay is missing or could not be revealed.
  app.emit("tray-exit-requested", nullptr);
}

}  // namespace

std::optional<config::RgbaImage> tray_icon_image(bool dark, bool recording) {
  const BrandIcon icon = dark ? (recording ? BrandIcon::tray_dark_recording : BrandIcon::tray_dark_idle)
                              : (recording ? BrandIcon::tray_light_recording : BrandIcon::tray_light_idle);
  return decode_png(brand_icon_png(icon));
}

std::optional<config::RgbaImage> window_icon_image(bool dark) {
  return decode_png(brand_icon_png(dark ? BrandIcon::window_dark : BrandIcon::window_light));
}

void build_tray(shell::App& app, bool stealth) {
  shell::TraySpec tray;
  tray.id = kTrayId;
  tray.tooltip = localize_for_ui(app, config::kProductName);
  // Starts with the light, idle image; update_tray_state sets the real theme and recording state.
  tray.icon = tray_icon_image(false, false);
  tray.menu = {{"tray_open", localize_for_ui(app, "Открыть"), true}, {"tray_quit", localize_for_ui(app, "Выход"), true}};
  // A left click reaches on_tray_icon_event, which brings up the home window, instead of opening
  // the menu.
  tray.menu_on_left_click = false;
  // The handlers are in place before the icon exists, so its first click already finds them.
  app.set_tray_handlers(on_tray_menu_event, on_tray_icon_event);
  if (auto status = app.backend().create_tray(tray); !status) {
    logging::log_error_field(log::Level::warn, kTarget, "tray: build failed (non-fatal)", status.error());
    return;
  }
  (void)app.backend().tray_set_visible(kTrayId, !stealth);
}

void on_tray_menu_event(shell::App& app, const shell::TrayEvent& event) {
  if (event.menu_id == "tray_open") queue_home_recovery(app);
  else if (event.menu_id == "tray_quit") handle_tray_quit(app);
}

void on_tray_icon_event(shell::App& app, const shell::TrayEvent& event) {
  if (event.kind == shell::TrayEventKind::left_click) queue_home_recovery(app);
}

void update_tray_state(shell::App& app, bool dark, bool recording) {
  auto& backend = app.backend();
  // Window icons: posted, not waited for.
  const auto icon = window_icon_image(dark);
  // Holds the image by value, because the posted job may run after update_tray_state has returned.
  // An image that could not be decoded leaves the window icons as they are.
  auto set_window_icons = [&app, icon] {
    if (!icon) return;
    auto& b = app.backend();
    for (const auto& label : b.window_labels())
      if (auto status = b.set_icon(label, *icon); !status)
        logging::log_error_field(log::Level::warn, kTarget, "window: set brand icon failed", status.error());
  };
  if (app.on_main_thread()) set_window_icons();
  else (void)app.run_on_main(set_window_icons);
  // Tray image and tooltip: each waited for.
  auto on_main = [&app](const std::function<void()>& job) {
    // On the main thread the job runs in place, with nothing posted or waited for.
    if (app.on_main_thread()) return job();
    (void)shell::run_on_main_blocking(app, [&]() -> Status {
      job();
      return {};
    });
  };
  // Stays false when the main-thread job could not run, so the tray steps are skipped then too.
  bool has_tray = false;
  on_main([&] { has_tray = backend.has_tray(kTrayId); });
  if (!has_tray) return;
  const auto image = tray_icon_image(dark, recording);
  on_main([&] {
    if (auto status = backend.tray_set_icon(kTrayId, image); !status) {
      log::Field fields[] = {{"error", status.error()}, {"recording", recording ? "true" : "false"}};
      log::write(log::Level::warn, kTarget, "tray: set_icon failed", fields);
    }
  });
  const std::string tooltip =
      localize_for_ui(app, recording ? "Вирел Ассистент: идёт запись" : config::kProductName);
  on_main([&] {
    if (auto status = backend.tray_set_tooltip(kTrayId, tooltip); !status)
      logging::log_error_field(log::Level::warn, kTarget, "tray: set_tooltip failed", status.error());
  });
}

void sync_tray_recording_state(shell::App& app, bool recording) {
  bool dark = false;
  auto read_theme = [&] {
    // The first window that exists decides. If "home" exists but its state cannot be read, the
    // theme stays light and "main" is not tried.
    for (const char* label : {"home", "main"}) {
      if (!app.backend().has_window(label)) continue;
      if (auto st = app.backend().window_state(label)) dark = st->dark_theme;
      return;
    }
  };
  if (app.on_main_thread()) read_theme();
  else (void)shell::run_on_main_blocking(app, [&]() -> Status {
      read_theme();
      return {};
    });
  update_tray_state(app, dark, recording);
}

bool claim_exit_from_update_gate(shell::App& app) {
  auto gate = app.state().try_get<core::UpdateGate>();
  auto state = try_app_state(app);
  auto n = neighbours(app);
  // The idleness checks are handed over as callables, not results, so they can be evaluated during
  // the claim rather than before it.
  core::GateIdleness idleness{n->recovery_journals_idle, n->meeting_activity_idle};
  return virel::core::claim_exit_from_update_gate(gate.get(), state.get(), idleness,
                                                 [&app](int code) { app.exit(code); });
}

// Takes a new snapshot after the refusal, so the text describes the gate as it is now. The order
// matters: an exit under way is named before an install, and an install before a starting meeting.
std::string exit_refusal_reason(shell::App& app) {
  auto gate = app.state().try_get<core::UpdateGate>();
  if (!gate) return "the update gate is not ready";
  if (!try_app_state(app)) return "the application state is not ready";
  const core::GateState s = gate->snapshot();
  if (s.exiting) return "an exit is already under way";
  if (s.installing) return "an update is being installed";
  if (s.holds > 0) return "a meeting is starting";
  return "a meeting or its local saving is still in progress";
}

// Without AppState the quit does nothing. Otherwise an idle program claims the exit, a finished
// meeting that is still persisting waits, and a running one goes to the overlay. Persisting
// without the finished flag also goes to the overlay if the journals are idle.
void handle_tray_quit(shell::App& app) {
  auto state = try_app_state(app);
  if (!state) return;
  auto n = neighbours(app);
  Facts facts = read_facts(*state);
  const bool busy = facts.active || facts.persisting;
  bool wait = !facts.active && facts.finished && facts.persisting;
  const bool journals_idle = n->recovery_journals_idle();
  if (!busy && journals_idle) {
    if (!claim_exit_from_update_gate(app)) report_refused_exit(app);
    return;
  }
  // Read again because a meeting may have started while the journals were being asked; journals
  // still saving lead to the wait only if none is active.
  Facts fresh = read_facts(*state);
  if (!journals_idle && !fresh.active) wait = true;
  if (wait) {
    // exchange tests and sets the flag in one step, so a second quit during a wait starts no
    // second one.
    if (tray_exit_wait_running().exchange(true)) return;
    app.spawn([&app] { tray_exit_wait(app); });
    return;
  }
  app.spawn([&app] { request_tray_exit(app); });
}

}  // namespace virel::app
