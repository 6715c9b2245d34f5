// The assistant surfaces toggle: one shortcut hides every assistant window that is on screen (the
// home window and the overlay) and a second press brings back exactly what it hid, never taking
// the keyboard focus from the application in front. Runs on the shortcut worker only.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace virel::settings {

inline constexpr const char* kVisibilityLogTarget = "virel_assistant_lib::window_visibility";

struct HiddenSurfaces {
  std::optional<std::string> meeting_id;  // the meeting current when the windows were hidden
  bool home = false;
  bool overlay = false;
  bool operator==(const HiddenSurfaces&) const = default;
};

class VisibilityRuntime {
 public:
  std::optional<HiddenSurfaces> hidden() const;
  void store(HiddenSurfaces record);  // stores the record, then sets surfaces_hidden
  void clear();                       // clears surfaces_hidden, then empties the record
  bool surfaces_hidden() const { return surfaces_hidden_.load(); }

 private:
  mutable std::mutex mutex_;
  std::optional<HiddenSurfaces> hidden_;
  std::atomic<bool> surfaces_hidden_{false};
};

// Rects in physical pixels.
struct PixelBox {
  std::int64_t x = 0, y = 0, width = 0, height = 0;
};
// Visible, not minimised, and overlapping at least one monitor strictly on both axes.
bool surface_on_screen(bool visible, bool minimized, const PixelBox& window, const std::vector<PixelBox>& monitors);

// What the toggle needs of the windows and the other subsystems.
class VisibilityPort {
 public:
  virtual ~VisibilityPort() = default;
  virtual std::optional<std::string> current_meeting_id() = 0;
  // AppState's parked flag (true when there is no AppState).
  virtual bool overlay_parked() = 0;
  virtual bool window_exists(const std::string& label) = 0;
  virtual bool surface_on_screen(const std::string& label) = 0;
  // The overlay shown without focus at its place.
  virtual Status show_overlay_surface() = 0;
  // The home window brought back without taking focus, then focused when asked.
  virtual Status run_window_update(bool focus) = 0;
  // The overlay put away (parked), its window staying shown.
  virtual Status park_overlay() = 0;
  // The home window hidden on the event-loop thread under the activation guard.
  virtual Status hide_home() = 0;
  // The shortcut runtime's toggle_registered (false when there is no runtime).
  virtual bool toggle_registered() = 0;
  // The meeting prompt's shown flag cleared (its generation raised when it was set), then closed.
  virtual void close_meeting_prompt() = 0;
};

// Hides what is on screen, or brings back what the last hide took away.
Status toggle_assistant_surfaces(VisibilityRuntime& runtime, VisibilityPort& port);
// Parks the overlay and hides the home window, as flagged.
Status run_surface_visibility_job(bool overlay, bool home, VisibilityPort& port);

}  // namespace virel::settings
