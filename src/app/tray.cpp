#include "app/tray.hpp"

#include <atomic>
#include <cmath>
#include <chrono>
#include <thread>

#include "app/home_window.hpp"
#include "app/log_fields.hpp"
#include "app/neighbours.hpp"
#include "app/update_gate.hpp"
#include "app/window_helpers.hpp"
#include "shell/main_thread.hpp"

namespace virel::app {

namespace {

constexpr const char* kTarget = "virel_assistant_lib";

std::atomic<bool>& tray_exit_wait_running() {
  static std::atomic<bool> running{false};
  return running;
}

// A round glyph with a "V", near-black on light themes and near-white on dark ones, with an
// optional red recording mark in the lower right corner.
config::RgbaImage glyph(std::uint32_t size, bool dark, bool recording) {
  config::RgbaImage image{size, size, std::vector<std::uint8_t>(size * size * 4, 0)};
  const std::uint8_t tone = dark ? 0xF2 : 0x1A;
  const double c = (size - 1) / 2.0, r = size * 0.46, stroke = size * 0.09;
  for (std::uint32_t y = 0; y < size; ++y)
    for (std::uint32_t x = 0; x < size; ++x) {
      std::uint8_t* p = &image.rgba[(y * size + x) * 4];
      const double dx = x - c, dy = y - c;
      const double d = std::sqrt(dx * dx + dy * dy);
      const double t = static_cast<double>(y) / size;  // the V narrows downwards
      const double left = size * (0.25 + 0.25 * t), right = size * (0.75 - 0.25 * t);
      const bool ring = d <= r && d >= r - stroke;
      const bool v = t > 0.25 && t < 0.75 && (std::abs(x - left) < stroke / 1.5 || std::abs(x - right) < stroke / 1.5);
      if (ring || v) p[0] = p[1] = p[2] = tone, p[3] = 0xFF;
      if (recording) {
        const double mx = x - size * 0.78, my = y - size * 0.78;
        if (mx * mx + my * my <= (size * 0.18) * (size * 0.18)) p[0] = 0xE5, p[1] = 0x2E, p[2] = 0x2E, p[3] = 0xFF;
      }
    }
  return image;
}

struct Facts {
  bool active = false, persisting = false, finished = false;
};

Facts read_facts(AppState& state) {
  return state.with([](AppStateFields& f) {
    Facts facts;
    facts.active = f.running || f.current_meeting_id.has_value() || f.pending_start.has_value();
    facts.persisting = f.capture_transition || !f.persistence_waits.empty();
    facts.finished = f.meeting_finished;
    return facts;
  });
}

void tray_exit_wait(shell::App& app) {
  auto n = neighbours(app);
  auto state = try_app_state(app);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(35);
  auto stop = [] {
    tray_exit_wait_running().store(false);
    log::warn(kTarget, "tray exit stopped while waiting for durable local transcript storage");
  };
  for (;;) {
    Facts facts = state ? read_facts(*state) : Facts{};
    if (facts.active) return stop();
    bool wait = facts.finished && facts.persisting;
    if (!wait) wait = !n->recovery_journals_idle();
    if (!wait) break;
    if (std::chrono::steady_clock::now() + std::chrono::milliseconds(20) > deadline) return stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  tray_exit_wait_running().store(false);
  Facts facts = state ? read_facts(*state) : Facts{};
  if (facts.active || facts.persisting) return;
  if (n->recovery_journals_idle()) {
    (void)app.run_on_main([&app] { (void)claim_exit_from_update_gate(app); });
  }
}

void request_tray_exit(shell::App& app) {
  if (find_webview_window(app, "main")) {
    if (auto status = neighbours(app)->reveal_meeting_overlay(app); !status)
      log_error_field(log::Level::warn, kTarget, "tray exit could not reveal overlay", status.error());
  }
  app.emit("tray-exit-requested", nullptr);
}

}  // namespace

config::RgbaImage tray_icon_image(bool dark, bool recording) { return glyph(32, dark, recording); }
config::RgbaImage window_icon_image(bool dark) { return glyph(256, dark, false); }

void build_tray(shell::App& app, bool stealth) {
  shell::TraySpec tray;
  tray.id = kTrayId;
  tray.tooltip = localize_for_ui(app, config::kProductName);
  tray.icon = tray_icon_image(false, false);
  tray.menu = {{"tray_open", localize_for_ui(app, "Открыть"), true}, {"tray_quit", localize_for_ui(app, "Выход"), true}};
  tray.menu_on_left_click = false;
  app.set_tray_handlers(on_tray_menu_event, on_tray_icon_event);
  if (auto status = app.backend().create_tray(tray); !status) {
    log_error_field(log::Level::warn, kTarget, "tray: build failed (non-fatal)", status.error());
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
  const auto icon = window_icon_image(dark);
  for (const auto& label : backend.window_labels())
    if (auto status = backend.set_icon(label, icon); !status)
      log_error_field(log::Level::warn, kTarget, "window: set brand icon failed", status.error());
  if (!backend.has_tray(kTrayId)) return;
  if (auto status = backend.tray_set_icon(kTrayId, tray_icon_image(dark, recording)); !status) {
    log::Field fields[] = {{"error", status.error()}, {"recording", recording ? "true" : "false"}};
    log::write(log::Level::warn, kTarget, "tray: set_icon failed", fields);
  }
  const std::string tooltip =
      localize_for_ui(app, recording ? "Вирел Ассистент: идёт запись" : config::kProductName);
  if (auto status = backend.tray_set_tooltip(kTrayId, tooltip); !status)
    log_error_field(log::Level::warn, kTarget, "tray: set_tooltip failed", status.error());
}

bool claim_exit_from_update_gate(shell::App& app) {
  auto gate = app.state().try_get<UpdateGate>();
  auto state = try_app_state(app);
  auto n = neighbours(app);
  GateIdleness idleness{n->recovery_journals_idle, n->meeting_activity_idle};
  return virel::app::claim_exit_from_update_gate(gate.get(), state.get(), idleness,
                                                 [&app](int code) { app.exit(code); });
}

void handle_tray_quit(shell::App& app) {
  auto state = try_app_state(app);
  if (!state) return;
  auto n = neighbours(app);
  Facts facts = read_facts(*state);
  const bool busy = facts.active || facts.persisting;
  bool wait = !facts.active && facts.finished && facts.persisting;
  const bool journals_idle = n->recovery_journals_idle();
  if (!busy && journals_idle) {
    (void)claim_exit_from_update_gate(app);
    return;
  }
  Facts fresh = read_facts(*state);
  if (!journals_idle && !fresh.active) wait = true;
  if (wait) {
    if (tray_exit_wait_running().exchange(true)) return;
    app.spawn([&app] { tray_exit_wait(app); });
    return;
  }
  app.spawn([&app] { request_tray_exit(app); });
}

}  // namespace virel::app
