// Stealth mode and capture protection. While the mode is on, or while a capture hold is active,
// the visible protected windows ("main", "home", "meeting-prompt") carry the capture-exclusion
// flag; the mode itself also keeps "main" and "home" off the taskbar and pager and hides the tray.
//
// Service for other subsystems: ProtectionRuntime with its capture holds (the coach's screenshot
// takes one just before capturing and gives it back right after, each under `apply_lock`, on the
// event-loop thread) and `stealth_enabled`.
//
// Lock order: `apply_lock` first, then the state lock; AppState's lock is never held with
// `apply_lock`.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace virel::overlay {

inline constexpr const char* kStealthChangedEvent = "stealth-changed";

class ProtectionRuntime {
 public:
  explicit ProtectionRuntime(bool enabled) : enabled_(enabled) {}

  // Serialises every change of the windows' protection; held by the caller of the operations below.
  std::mutex apply_lock;

  bool stealth_enabled() const;
  // `enabled` or any capture hold.
  bool capture_exclusion_wanted() const;
  bool hold_active(std::uint64_t id) const;
  std::size_t hold_count() const;

  // The state lock and its fields (for the operations of this module).
  mutable std::mutex state_lock;
  bool enabled_;                         // guarded by state_lock
  std::set<std::uint64_t> capture_holds;  // guarded by state_lock
  std::uint64_t next_hold_id = 0;        // guarded by state_lock
};

// The windows and the tray as protection sees them; event-loop thread only.
class ProtectionPort {
 public:
  virtual ~ProtectionPort() = default;
  virtual bool has_window(const std::string& label) = 0;
  virtual Result<bool> is_visible(const std::string& label) = 0;
  virtual Status set_capture_exclusion(const std::string& label, bool excluded) = 0;
  // Off the taskbar and the pager while `skip` (the X11 form of a tool window).
  virtual Status set_skip_taskbar(const std::string& label, bool skip) = 0;
  virtual bool has_tray() = 0;
  virtual Status set_tray_visible(bool visible) = 0;
};

// "main", "home", "meeting-prompt" in this order: existing and visible ones. The first failing
// visibility query is the result.
Result<std::vector<std::string>> visible_protected_windows(ProtectionPort& port);

// Applies a mode (caller holds apply_lock): capture flags with rollback, taskbar flags of the
// visible "main"/"home" (hidden ones are deferred to their next showing), the tray.
Status apply_window_stealth(ProtectionRuntime& runtime, ProtectionPort& port, bool requested);

// Capture holds (caller holds apply_lock). Ids never repeat 0: after the largest value comes 1.
Result<std::uint64_t> take_capture_hold(ProtectionRuntime& runtime, ProtectionPort& port);
Status release_capture_hold(ProtectionRuntime& runtime, ProtectionPort& port, std::uint64_t id);

// The body of set_stealth_mode's job: takes apply_lock, applies, then saves and emits; on a
// failure puts the previous mode back and reports the first failure.
struct StealthEffects {
  std::function<void(bool)> save;            // failures logged inside
  std::function<Status(bool)> emit_changed;  // "stealth-changed" to every window
};
Status apply_stealth_mode(ProtectionRuntime& runtime, ProtectionPort& port, bool enabled, const StealthEffects& effects);

// The re-application (run_protection_update's job): apply_lock, then the current mode.
Status apply_current_stealth(ProtectionRuntime& runtime, ProtectionPort& port);

}  // namespace virel::overlay
