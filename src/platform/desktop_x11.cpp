/*
 * Reads and changes X11 desktop state through GDK's default display: window rectangles, monitors,
 * keys, pointer, stacking and input shape. Xlib requests on a given window run inside an error
 * trap, so a vanished window gives an error or an empty value instead of ending the process. Waits
 * for a window to reach a rectangle sit in one list, and a ConfigureNotify filter or a timer takes
 * each out and calls back once. No lock guards that list, so waits belong on the thread that runs
 * the GTK main loop.
 */
#include "platform/desktop_x11.hpp"

#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

#include <cmath>
#include <list>
#include <memory>

// Xlib's macros collide with the project's names.
#undef Status
#undef None
#undef Bool

namespace virel::platform::x11 {

namespace {

// Null when there is no default display or it is not an X11 one, as in a Wayland session; check it
// before any Xlib call.
Display* display() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d || !GDK_IS_X11_DISPLAY(d)) return nullptr;
  return gdk_x11_display_get_xdisplay(d);
}

// No destructor pops the trap, so every path must call pop() itself. pop() waits until the server
// has handled the trapped requests, so its result (0 for none) also covers errors that arrive
// late.
struct Trap {
  GdkDisplay* d = gdk_display_get_default();
  Trap() { gdk_x11_display_error_trap_push(d); }
  int pop() { return gdk_x11_display_error_trap_pop(d); }
};

bool same(const PixelRect& a, const PixelRect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

struct Wait {
  std::uint64_t xid;
  PixelRect target;
  std::function<void(Status)> settled;
  guint timeout = 0;
  bool done = false;
};

// Allocated once and left alive, so no static destructor can free the list while a late event or
// timer still uses it.
std::list<std::shared_ptr<Wait>>& waits() {
  static auto* list = new std::list<std::shared_ptr<Wait>>();
  return *list;
}

// Ends a wait once. The caller must pass its own shared_ptr, not the list's element or the timer's
// holder, because both are destroyed in here while w is still in use.
void settle(const std::shared_ptr<Wait>& w) {
  if (w->done) return;
  w->done = true;
  if (w->timeout) g_source_remove(w->timeout);
  w->timeout = 0;
  waits().remove(w);
  auto settled = std::move(w->settled);
  // Success is reported on a match and on a timeout alike; the deadline only bounds the wait.
  settled({});
}

GdkFilterReturn on_xevent(GdkXEvent* xevent, GdkEvent*, gpointer) {
  auto* e = static_cast<XEvent*>(xevent);
  if (e->type != ConfigureNotify || waits().empty()) return GDK_FILTER_CONTINUE;
  const std::uint64_t xid = e->xconfigure.window;
  // Settle outside the iteration: a callback may start another wait.
  std::vector<std::shared_ptr<Wait>> ready;
  for (auto& w : waits())
    if (w->xid == xid) {
      // Read back from the server because the target includes the frame, which the event's size
      // leaves out.
      auto now = outer_rect(xid);
      if (now && same(*now, w->target)) ready.push_back(w);
    }
  for (auto& w : ready) settle(w);
  return GDK_FILTER_CONTINUE;
}

void ensure_filter() {
  static bool installed = false;
  if (installed) return;
  // A null window makes GDK pass the events of all windows through the filter.
  gdk_window_add_filter(nullptr, on_xevent, nullptr);
  installed = true;
}

long cardinal_property(Display* d, Window w, const char* name, long* out, int count) {
  Atom atom = XInternAtom(d, name, True);
  // With True the atom is looked up, not created: 0 means no client has ever used the name, so no
  // window can carry the property.
  if (atom == 0) return 0;
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  Trap trap;
  const int rc = XGetWindowProperty(d, w, atom, 0, count, False, XA_CARDINAL, &type, &format, &items, &after, &data);
  trap.pop();
  if (rc != Success || !data || format != 32) {
    if (data) XFree(data);
    return 0;
  }
  // Xlib hands out format 32 items as C longs, even where a long has 64 bits; reading them as
  // 32-bit integers would give wrong values.
  const long* values = reinterpret_cast<const long*>(data);
  for (unsigned long i = 0; i < items && i < static_cast<unsigned long>(count); ++i) out[i] = values[i];
  XFree(data);
  return static_cast<long>(items);
}

}  // namespace

Extents frame_extents(std::uint64_t xid) {
  Display* d = display();
  Extents e;
  if (!d) return e;
  long v[4] = {0, 0, 0, 0};
  // Anything but four values leaves the extents at their defaults. The fields of Extents must
  // follow the property's order: left, right, top, bottom.
  if (cardinal_property(d, xid, "_NET_FRAME_EXTENTS", v, 4) == 4) e = {v[0], v[1], v[2], v[3]};
  return e;
}

Result<PixelRect> outer_rect(std::uint64_t xid) {
  Display* d = display();
  if (!d) return fail("read overlay outer rectangle: no X display");
  XWindowAttributes a{};
  Window child = 0;
  int rx = 0, ry = 0;
  Trap trap;
  // Translating the window's own origin to the root gives its screen position even when it sits
  // inside a window manager's frame.
  const bool got = XGetWindowAttributes(d, xid, &a) != 0 && XTranslateCoordinates(d, xid, a.root, 0, 0, &rx, &ry, &child);
  if (trap.pop() != 0 || !got) return fail("overlay HWND is no longer valid");
  const Extents e = frame_extents(xid);
  // A client area of 800 x 600 at 105,130 with extents of 5 left, right and bottom and 30 on top
  // gives 810 x 635 at 100,100.
  return PixelRect{double(rx - e.left), double(ry - e.top), double(a.width + e.left + e.right),
                   double(a.height + e.top + e.bottom)};
}

void move_resize(std::uint64_t xid, const PixelRect& outer, unsigned deadline_ms, std::function<void(Status)> settled) {
  ensure_filter();
  auto w = std::make_shared<Wait>(Wait{xid, outer, std::move(settled)});
  waits().push_back(w);
  // The timer owns a reference of its own, which GLib frees through the destroy function whether
  // the timer fires or is removed early.
  auto* holder = new std::shared_ptr<Wait>(w);
  w->timeout = g_timeout_add_full(
      G_PRIORITY_DEFAULT, deadline_ms,
      [](gpointer p) -> gboolean {
        auto wait = *static_cast<std::shared_ptr<Wait>*>(p);
        // The source is ending by itself; clearing the id keeps settle() from removing it a second
        // time.
        wait->timeout = 0;
        settle(wait);
        return G_SOURCE_REMOVE;
      },
      holder, [](gpointer p) { delete static_cast<std::shared_ptr<Wait>*>(p); });
}

Result<std::vector<Monitor>> monitors() {
  GdkDisplay* gd = gdk_display_get_default();
  Display* d = display();
  if (!gd || !d) return fail("no X display");
  std::vector<Monitor> out;
  GdkMonitor* primary = gdk_display_get_primary_monitor(gd);
  // Returns the configuration the server already knows, without the slow probing of outputs. When
  // it is null, the monitors are still listed, without output names.
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
  for (int i = 0; i < gdk_display_get_n_monitors(gd); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(gd, i);
    GdkRectangle g{}, wa{};
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &wa);
    const double s = gdk_monitor_get_scale_factor(m);
    Monitor mon;
    mon.scale = s;
    // GDK reports logical units, and multiplying by the scale gives device pixels: 1920 x 1080 at
    // scale 2 becomes 3840 x 2160.
    mon.bounds = {g.x * s, g.y * s, g.width * s, g.height * s};
    mon.work_area = {wa.x * s, wa.y * s, wa.width * s, wa.height * s};
    // Without a declared primary monitor the first one takes that role.
    mon.primary = primary ? m == primary : i == 0;
    if (resources && GDK_IS_X11_MONITOR(m)) {
      const RROutput output = gdk_x11_monitor_get_output(m);
      Trap trap;
      if (XRROutputInfo* info = XRRGetOutputInfo(d, resources, output)) {
        if (info->name && info->nameLen > 0) mon.output = std::string(info->name, info->nameLen);
        XRRFreeOutputInfo(info);
      }
      trap.pop();
    }
    out.push_back(std::move(mon));
  }
  if (resources) XRRFreeScreenResources(resources);
  return out;
}

Keys query_keys() {
  Keys k;
  Display* d = display();
  if (!d) return k;
  char map[32] = {};
  XQueryKeymap(d, map);
  auto down = [&](KeySym sym) {
    // The map has one bit for each of 256 keycodes: code 38 is bit 6 of byte 4. Code 0 means that
    // the layout has no such key.
    const KeyCode code = XKeysymToKeycode(d, sym);
    return code != 0 && (map[code / 8] & (1 << (code % 8))) != 0;
  };
  // Left and right keys share a bit, and the bits add up: Control with Shift gives 5.
  if (down(XK_Control_L) || down(XK_Control_R)) k.modifiers |= 1;
  if (down(XK_Alt_L) || down(XK_Alt_R)) k.modifiers |= 2;
  if (down(XK_Shift_L) || down(XK_Shift_R)) k.modifiers |= 4;
  if (down(XK_Super_L) || down(XK_Super_R)) k.modifiers |= 8;
  if (down(XK_Left)) k.arrows |= 1;
  if (down(XK_Right)) k.arrows |= 2;
  if (down(XK_Up)) k.arrows |= 4;
  if (down(XK_Down)) k.arrows |= 8;
  return k;
}

Result<Pointer> query_pointer() {
  Display* d = display();
  if (!d) return fail("no X display");
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask))
    return fail("pointer is on another screen");
  return Pointer{double(rx), double(ry), (mask & Button1Mask) != 0};
}

Status make_click_through(std::uint64_t xid) {
  Display* d = display();
  if (!d) return fail("no X display");
  // A window the window manager manages is reparented into a frame, and the frame still takes
  // the pointer whatever the window's own shape: keep the window unmanaged (it has no decorations
  // and never takes the focus anyway). This takes effect at the next map.
  if (GdkWindow* gw = gdk_x11_window_lookup_for_display(gdk_display_get_default(), static_cast<::Window>(xid)))
    gdk_window_set_override_redirect(gw, TRUE);
  // Setting an empty list of rectangles leaves no input region, so clicks reach whatever lies
  // below while the window stays visible.
  Trap trap;
  XShapeCombineRectangles(d, xid, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  XFlush(d);
  if (trap.pop() != 0) return fail("could not set the input shape");
  return {};
}

// By the window manager convention, a user time of 0 asks that the window not get the focus when
// mapped, so set it before mapping.
void set_user_time_zero(std::uint64_t xid) {
  Display* d = display();
  if (!d) return;
  Atom atom = XInternAtom(d, "_NET_WM_USER_TIME", False);
  // Must be a long, as Xlib reads format 32 data in longs.
  long zero = 0;
  Trap trap;
  XChangeProperty(d, xid, atom, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&zero), 1);
  trap.pop();
}

}  // namespace virel::platform::x11

namespace virel::platform::x11 {

std::optional<std::uint64_t> active_window() {
  Display* d = display();
  if (!d) return std::nullopt;
  Atom atom = XInternAtom(d, "_NET_ACTIVE_WINDOW", True);
  if (atom == 0) return std::nullopt;
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  Trap trap;
  const int rc = XGetWindowProperty(d, DefaultRootWindow(d), atom, 0, 1, False, XA_WINDOW, &type, &format, &items,
                                    &after, &data);
  trap.pop();
  std::optional<std::uint64_t> out;
  if (rc == Success && data && format == 32 && items == 1) {
    const Window w = *reinterpret_cast<const Window*>(data);
    // The window manager stores 0 when no window is active, which is reported as no value.
    if (w != 0) out = w;
  }
  if (data) XFree(data);
  return out;
}

// Changes the stacking order only and does not ask for the focus.
Status raise_window(std::uint64_t xid) {
  Display* d = display();
  if (!d) return fail("no X display");
  Trap trap;
  XRaiseWindow(d, xid);
  XFlush(d);
  if (trap.pop() != 0) return fail("could not raise the window");
  return {};
}

}  // namespace virel::platform::x11
