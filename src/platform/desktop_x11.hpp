// The X11 desktop layer of the overlay: outer rects in physical pixels (frame extents included),
// moves and resizes confirmed by ConfigureNotify, monitors in physical pixels named by their
// RandR output, the held keys (XQueryKeymap, which also sees XTest keys), the pointer and its
// first button (the pointer mapping already applied), and mapping without taking the focus.
// Main thread only: it works on the GDK display's X connection.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace virel::platform::x11 {

struct PixelRect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct Monitor {
  std::optional<std::string> output;  // the RandR output's name, when known
  PixelRect bounds, work_area;        // physical pixels
  double scale = 1;
  bool primary = false;
};

// The outer rect of a top-level X window: its root position and size plus _NET_FRAME_EXTENTS.
Result<PixelRect> outer_rect(std::uint64_t xid);
// The frame extents (left, right, top, bottom) the window manager put around the window.
struct Extents {
  long left = 0, right = 0, top = 0, bottom = 0;
};
Extents frame_extents(std::uint64_t xid);

// Requests the outer rect. `settled` runs on the main thread when a ConfigureNotify of the
// window shows the requested size and position, or after `deadline_ms` otherwise.
void move_resize(std::uint64_t xid, const PixelRect& outer, unsigned deadline_ms, std::function<void(Status)> settled);

Result<std::vector<Monitor>> monitors();

// Modifier bits (0 Ctrl, 1 Alt, 2 Shift, 3 Super) and arrow bits (0 Left, 1 Right, 2 Up, 3 Down).
struct Keys {
  std::uint8_t modifiers = 0, arrows = 0;
};
Keys query_keys();

struct Pointer {
  double x = 0, y = 0;  // root, physical pixels
  bool primary_down = false;
};
Result<Pointer> query_pointer();

// Gives the window an empty input shape (clicks pass through) and keeps it out of the window
// manager's hands (its frame would take the clicks); call before the window is first shown.
Status make_click_through(std::uint64_t xid);

// The window the window manager reports as active (_NET_ACTIVE_WINDOW), when there is one.
std::optional<std::uint64_t> active_window();
// Raises the window above its siblings (the window manager restacks its frame); never activates it.
Status raise_window(std::uint64_t xid);

// Sets _NET_WM_USER_TIME 0 on the window, which tells the window manager not to focus it on map.
void set_user_time_zero(std::uint64_t xid);

}  // namespace virel::platform::x11
