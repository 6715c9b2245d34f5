// The one path by which a geometry reaches the overlay window, run on the main thread: re-check
// that the change is still wanted (generation, shown, keys), keep the native minimum in step
// with the monitor, move/resize without activating, and answer with the rect read back once the
// window system has confirmed it (asynchronous: the answer may come after the job returns).
#pragma once
#include <functional>

#include "overlay/motion_worker.hpp"

namespace virel::overlay {

// The overlay window as the apply job sees it (main thread only). Physical pixels.
class OverlayWindowPort {
 public:
  virtual ~OverlayWindowPort() = default;
  virtual bool exists() = 0;
  // The outer rect (frame included); errors carry their full text.
  virtual Result<Rect> outer_rect() = 0;
  virtual Status clear_max_size() = 0;
  virtual Status set_min_size(std::uint32_t width, std::uint32_t height) = 0;
  // Requests the outer rect; `settled` runs on the main thread once the window system confirmed
  // it or a short deadline passed, with an error when the request itself failed.
  virtual void move_resize(const Rect& target, std::function<void(Status)> settled) = 0;
  virtual KeyState read_keys() = 0;
  virtual bool overlay_shown() = 0;
  virtual bool motion_blocked() = 0;
};

void apply_overlay_geometry(const GeometryJob& job, OverlayWindowPort& port,
                            std::function<void(GeometryOutcome)> answer);

}  // namespace virel::overlay
