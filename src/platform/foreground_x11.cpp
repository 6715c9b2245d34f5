#include "platform/foreground_x11.hpp"

#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#undef Status
#undef None
#undef Bool

namespace virel::platform::x11 {

namespace {

constexpr Window kNoWindow = 0;

// The ancestor of `w` whose parent is the root (the window manager's frame, or the window itself).
Window top_level(Display* dpy, Window w) {
  const Window root = DefaultRootWindow(dpy);
  for (int depth = 0; w != kNoWindow && w != root && depth < 64; ++depth) {
    Window r = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy, w, &r, &parent, &children, &count)) return kNoWindow;
    if (children) XFree(children);
    if (parent == root || parent == kNoWindow) return w;
    w = parent;
  }
  return kNoWindow;
}

Window active_window(Display* dpy) {
  const Window root = DefaultRootWindow(dpy);
  Atom active = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", True);
  if (active != 0) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, root, active, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
      Window w = (type == XA_WINDOW && format == 32 && count == 1) ? *reinterpret_cast<Window*>(data) : kNoWindow;
      XFree(data);
      // A window manager that keeps the property says which window is active (0: none).
      if (type == XA_WINDOW) return w;
    }
  }
  Window focus = kNoWindow;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  if (focus == PointerRoot || focus == root) return kNoWindow;
  return focus;
}

}  // namespace

bool is_foreground_window(std::uint64_t xid) {
  GdkDisplay* gd = gdk_display_get_default();
  if (!gd || !GDK_IS_X11_DISPLAY(gd) || xid == 0) return false;
  Display* dpy = gdk_x11_display_get_xdisplay(gd);
  gdk_x11_display_error_trap_push(gd);
  const Window front = active_window(dpy);
  bool same = false;
  if (front != kNoWindow) {
    const Window a = top_level(dpy, front);
    const Window b = top_level(dpy, static_cast<Window>(xid));
    same = a != kNoWindow && a == b;
  }
  // A window destroyed meanwhile only makes the answer false.
  if (gdk_x11_display_error_trap_pop(gd) != 0) return false;
  return same;
}

}  // namespace virel::platform::x11
