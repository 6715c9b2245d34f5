#include "overlay/protection.hpp"

#include <limits>
#include <optional>

#include "overlay/log_util.hpp"
#include "overlay/stealth_file.hpp"

namespace virel::overlay {

namespace {

constexpr const char* kProtected[] = {"main", "home", "meeting-prompt"};
constexpr const char* kStyled[] = {"main", "home"};

const char* text(bool v) { return v ? "true" : "false"; }

// Sets every listed window to `previous`, appending a note per failed restore.
std::string roll_back(ProtectionPort& port, const std::vector<std::string>& windows, bool previous, std::string first) {
  for (const auto& label : windows)
    if (auto r = port.set_capture_exclusion(label, previous); !r) first += "; restore protection failed: " + r.error();
  return first;
}

}  // namespace

bool ProtectionRuntime::stealth_enabled() const {
  std::lock_guard lock(state_lock);
  return enabled_;
}

bool ProtectionRuntime::capture_exclusion_wanted() const {
  std::lock_guard lock(state_lock);
  return enabled_ || !capture_holds.empty();
}

bool ProtectionRuntime::hold_active(std::uint64_t id) const {
  std::lock_guard lock(state_lock);
  return capture_holds.contains(id);
}

std::size_t ProtectionRuntime::hold_count() const {
  std::lock_guard lock(state_lock);
  return capture_holds.size();
}

Result<std::vector<std::string>> visible_protected_windows(ProtectionPort& port) {
  std::vector<std::string> out;
  for (const char* label : kProtected) {
    if (!port.has_window(label)) continue;
    auto visible = port.is_visible(label);
    if (!visible) return fail(visible.error());
    if (*visible) out.emplace_back(label);
  }
  return out;
}

Status apply_window_stealth(ProtectionRuntime& rt, ProtectionPort& port, bool requested) {
  // Phase 1: capture exclusion, all or nothing.
  auto windows = visible_protected_windows(port);
  if (!windows) return fail(windows.error());
  {
    std::lock_guard lock(rt.state_lock);
    const bool on = requested || !rt.capture_holds.empty();
    const bool previous = rt.enabled_ || !rt.capture_holds.empty();
    for (const auto& label : *windows) {
      if (auto r = port.set_capture_exclusion(label, on); !r) return fail(roll_back(port, *windows, previous, r.error()));
    }
    rt.enabled_ = requested;
  }
  // Phase 2: the taskbar and pager flags of the visible styled windows.
  std::optional<std::string> first_failure;
  std::string labels;
  for (const char* label : kStyled) {
    if (!port.has_window(label)) continue;
    if (!labels.empty()) labels += ",";
    labels += label;
    auto visible = port.is_visible(label);
    if (!visible || !*visible) {
      log_fields(log::Level::debug, kStealthLogTarget, "stealth: отложено — окно скрыто (ляжет на show)",
                 {{"label", label}, {"enabled", text(requested)}});
      continue;
    }
    if (auto r = port.set_skip_taskbar(label, requested); !r) {
      const std::string failure = std::string("set_skip_taskbar(") + text(requested) + "): " + r.error();
      log_fields(log::Level::warn, kStealthLogTarget, "stealth: " + failure);
      if (!first_failure) first_failure = failure;
    }
  }
  // Phase 3: the tray shows only while the mode is off.
  if (port.has_tray()) {
    if (auto r = port.set_tray_visible(!requested); !r)
      log_fields(log::Level::warn, kStealthLogTarget, "stealth: tray set_visible failed (non-fatal)",
                 {{"error", r.error()}, {"visible", text(!requested)}});
  }
  if (first_failure) return fail(*first_failure);
  log_fields(log::Level::info, kStealthLogTarget, "stealth: applied", {{"enabled", text(requested)}, {"windows", labels}});
  return {};
}

Result<std::uint64_t> take_capture_hold(ProtectionRuntime& rt, ProtectionPort& port) {
  auto windows = visible_protected_windows(port);
  if (!windows) return fail(windows.error());
  std::uint64_t id = 0;
  {
    std::lock_guard lock(rt.state_lock);
    id = rt.next_hold_id == std::numeric_limits<std::uint64_t>::max() ? 1 : rt.next_hold_id + 1;
    rt.next_hold_id = id;
    rt.capture_holds.insert(id);
  }
  for (const auto& label : *windows) {
    if (auto r = port.set_capture_exclusion(label, true); !r) {
      bool wanted = false;
      {
        std::lock_guard lock(rt.state_lock);
        rt.capture_holds.erase(id);
        wanted = rt.enabled_ || !rt.capture_holds.empty();
      }
      return fail(roll_back(port, *windows, wanted, r.error()));
    }
  }
  return id;
}

Status release_capture_hold(ProtectionRuntime& rt, ProtectionPort& port, std::uint64_t id) {
  auto windows = visible_protected_windows(port);
  bool was_held = false;
  bool wanted = false;
  {
    std::lock_guard lock(rt.state_lock);
    was_held = rt.capture_holds.erase(id) > 0;
    wanted = rt.enabled_ || !rt.capture_holds.empty();
  }
  if (!windows) return fail(windows.error());
  if (!was_held) return {};
  Status first;
  for (const auto& label : *windows)
    if (auto r = port.set_capture_exclusion(label, wanted); !r && first) first = r;
  return first;
}

Status apply_stealth_mode(ProtectionRuntime& rt, ProtectionPort& port, bool enabled, const StealthEffects& effects) {
  std::lock_guard apply(rt.apply_lock);
  const bool previous = rt.stealth_enabled();
  auto applied = apply_window_stealth(rt, port, enabled);
  if (!applied) {
    if (auto restored = apply_window_stealth(rt, port, previous); !restored)
      log_fields(log::Level::error, kStealthLogTarget, "stealth: failed to restore previous mode",
                 {{"restore", restored.error()}});
    return applied;
  }
  if (effects.save) effects.save(enabled);
  if (effects.emit_changed)
    if (auto emitted = effects.emit_changed(enabled); !emitted)
      log_fields(log::Level::warn, kStealthLogTarget, "stealth: emit(stealth-changed) failed (non-fatal)",
                 {{"error", emitted.error()}});
  return {};
}

Status apply_current_stealth(ProtectionRuntime& rt, ProtectionPort& port) {
  std::lock_guard apply(rt.apply_lock);
  return apply_window_stealth(rt, port, rt.stealth_enabled());
}

}  // namespace virel::overlay
