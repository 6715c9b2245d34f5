// Which top-level window is in front: the root's _NET_ACTIVE_WINDOW, or the X input focus when no
// window manager publishes one. Main thread only (GDK's display connection).
#pragma once
#include <cstdint>

namespace virel::platform::x11 {

// True when the window in front belongs to the top-level window `xid` (both compared by their
// top-level ancestor below the root). No window in front counts as false.
bool is_foreground_window(std::uint64_t xid);

}  // namespace virel::platform::x11
