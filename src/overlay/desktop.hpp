// The desktop as the overlay's host sees it, in physical pixels; main thread only.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "overlay/geometry.hpp"
#include "overlay/motion_worker.hpp"
#include "shell/app.hpp"

namespace virel::overlay {

struct DesktopMonitors {
  std::vector<RawMonitor> list;
  std::optional<Rect> primary;  // bounds of the primary monitor, when one is known
};

struct PointerState {
  double x = 0, y = 0;
  bool primary_down = false;
};

class OverlayDesktop {
 public:
  virtual ~OverlayDesktop() = default;
  // The outer rect (frame included); "overlay HWND is no longer valid" when the window is gone.
  virtual Result<Rect> outer_rect(const std::string& label) = 0;
  // The window's own scale factor.
  virtual double window_scale(const std::string& label) = 0;
  virtual Result<DesktopMonitors> monitors() = 0;
  // Requests the outer rect; `settled` runs once the window system confirmed it or a short
  // deadline passed.
  virtual void move_resize(const std::string& label, const Rect& outer, std::function<void(Status)> settled) = 0;
  // Moves without waiting (the drag's steps).
  virtual Status move(const std::string& label, double x, double y) = 0;
  virtual KeyState keys() = 0;
  virtual Result<PointerState> pointer() = 0;
  virtual Status click_through(const std::string& label) = 0;
  // Calls `tick` on the main loop every `ms` until it answers false.
  virtual void every(unsigned ms, std::function<bool()> tick) = 0;
};

// The X11 layer (GUI builds).
std::unique_ptr<OverlayDesktop> make_x11_desktop(shell::App& app);

}  // namespace virel::overlay
