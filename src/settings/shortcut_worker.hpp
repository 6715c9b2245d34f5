// The `assistant-shortcuts` worker: the only thing that registers global shortcuts. It owns the
// settings in force and their revision, keeps the registrations equal to what is wanted at every
// moment (overlay shown, focus context of the assistant windows, cancel switch), turns presses
// into overlay actions, replaces and stores the settings on request, and runs the window-surface
// jobs of other subsystems in the same order as everything else.
//
// The worker reaches windows, the hot-key registrar, events and the overlay through a small port,
// so the unit tests drive it with a fake.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "overlay/motion_types.hpp"
#include "runtime/json.hpp"
#include "settings/shortcut_runtime.hpp"

namespace virel::settings {

// An assistant window as the context rule sees it.
struct ShortcutWindowView {
  bool visible = false;
  bool minimized = false;
  bool in_front = false;  // its top-level window is the one in front
};

class ShortcutPort {
 public:
  virtual ~ShortcutPort() = default;
  // Registration jobs on the event-loop thread; the worker waits for each. `text` is the
  // accelerator text (error texts of the registrar).
  virtual Status register_hot_key(const PlannedShortcut& entry, const std::string& text) = 0;
  virtual Status unregister_hot_key(const PlannedShortcut& entry, const std::string& text) = 0;
  // None when the window does not exist or its state cannot be read.
  virtual std::optional<ShortcutWindowView> window(std::string_view label) = 0;
  virtual bool window_exists(std::string_view label) = 0;
  // The rule of the assistant surfaces toggle for "the overlay counts as shown".
  virtual bool overlay_surface_shown() = 0;
  virtual void stop_overlay_motion() = 0;
  // Sets the motion runtime's reduced-motion flag and wakes its worker (nothing without one).
  virtual void set_reduced_motion(bool on) = 0;
  // Emits an event to every window.
  virtual Status emit(std::string_view event, const json::OrderedJson& payload) = 0;
  virtual Status toggle_assistant_surfaces() = 0;
  // A window action of the overlay ("reset", "monitor-next", …) driven to completion.
  virtual Status overlay_window_action(const std::string& id, bool accelerated) = 0;
  // A held-direction request to the overlay motion worker, waiting for its reply.
  virtual Status held_direction(overlay::HeldDirection request) = 0;
};

// The accelerator text of a hot key: "shift+", "control+", "alt+", "super+" as present, then the
// key's code name ("control+Enter", "shift+control+ArrowUp", "Escape").
std::string accelerator_text(const ParsedAccelerator& accelerator);
// toggle_overlay, quick_help, …, move_window, resize_window, change_monitor.
std::string shortcut_action_key(const PlannedShortcut& entry);
bool shortcut_binding_active(const PlannedShortcut& entry, bool overlay_shown, bool cancel_enabled,
                             ShortcutContext context);

struct MotionBinding {
  std::string id;
  ParsedAccelerator accelerator;
  bool accelerated = false;
};
// The plan's move and resize entries, in plan order.
std::vector<MotionBinding> collect_motion_bindings(const std::vector<PlannedShortcut>& plan);
// The held-direction request of a pressed motion id, with one chord per motion binding.
Result<overlay::HeldDirection> build_held_direction(std::string_view pressed_id, bool accelerated,
                                                    const std::vector<MotionBinding>& motion);

// The start-up write-back of an older settings file in the current shortcut schema.
Status write_back_migrated_settings();
// Stores new bindings in the quick settings file (schema 2, migration warning cleared).
Status store_global_shortcuts(const GlobalShortcutSettings& settings);

class ShortcutWorker {
 public:
  ShortcutWorker(ShortcutRuntime& runtime, ShortcutPort& port, GlobalShortcutSettings settings);

  // Validation of the handed-over settings, the migration write-back, the first synchronisation.
  void start();
  // Serves one message completely (answered, events emitted).
  void handle(ShortcutWorkerMessage message);
  // start, then every message until the queue closes.
  void run(runtime::Receiver<ShortcutWorkerMessage>& queue);

  void sync();
  ShortcutSnapshot snapshot();
  ShortcutContext effective_context();

  // Read-only views for tests and diagnostics.
  const std::map<std::uint32_t, PlannedShortcut>& registered() const { return registered_; }
  const std::map<std::uint32_t, std::string>& failures() const { return failures_; }
  std::uint64_t revision() const { return revision_; }
  const GlobalShortcutSettings& settings() const { return settings_; }
  const std::optional<std::string>& migration_warning() const { return migration_warning_; }

 private:
  // The registration plan of the settings in force (validation is pure: it is redone only when
  // the settings change).
  const Result<std::vector<PlannedShortcut>>& plan();
  void take_overlay_actions_down();
  void press(const ShortcutEvent& event);
  Result<ShortcutSnapshot> replace(ReplaceSettings& message);
  Status set_context(const SetContext& message);
  Status run_motion_shortcut(const PlannedShortcut& entry);

  ShortcutRuntime& runtime_;
  ShortcutPort& port_;
  GlobalShortcutSettings settings_;
  std::optional<std::string> migration_warning_;
  std::optional<ShortcutSnapshot> last_snapshot_;
  std::map<std::uint32_t, PlannedShortcut> registered_;
  std::map<std::uint32_t, std::string> failures_;
  std::map<std::string, ShortcutContext> contexts_;
  std::uint64_t revision_ = 1;
  bool cancel_enabled_ = false;
  ShortcutContext last_context_ = ShortcutContext::normal;
  std::optional<std::pair<GlobalShortcutSettings, Result<std::vector<PlannedShortcut>>>> plan_cache_;
};

}  // namespace virel::settings
