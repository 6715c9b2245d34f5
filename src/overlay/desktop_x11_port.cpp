// The overlay's desktop on X11: physical pixels = GDK's logical pixels × the window's integer
// scale; moves go through GTK (so it keeps its own idea of the window) and are confirmed by the
// ConfigureNotify the X layer watches for.
#include <gtk/gtk.h>

#include "overlay/desktop.hpp"
#include "platform/desktop_x11.hpp"

namespace virel::overlay {

namespace {

class X11Desktop final : public OverlayDesktop {
 public:
  explicit X11Desktop(shell::App& app) : app_(app) {}

  Result<Rect> outer_rect(const std::string& label) override {
    // An unmapped window is where GTK will map it: its requested position and size.
    auto st = app_.backend().window_state(label);
    if (!st) return fail("overlay HWND: " + st.error());
    if (!st->visible) {
      const double s = window_scale(label);
      return Rect{st->x * s, st->y * s, st->width * s, st->height * s};
    }
    auto xid = native(label);
    if (!xid) return fail(xid.error());
    auto r = platform::x11::outer_rect(*xid);
    if (!r) return fail(r.error());
    return Rect{r->x, r->y, r->width, r->height};
  }
  double window_scale(const std::string& label) override {
    auto xid = native(label);
    if (!xid) return 1;
    auto ms = platform::x11::monitors();
    // One integer scale per GDK display (GDK_SCALE); all monitors carry it.
    return ms && !ms->empty() ? ms->front().scale : 1;
  }
  Result<DesktopMonitors> monitors() override {
    auto ms = platform::x11::monitors();
    if (!ms) return fail("enumerate monitors: " + ms.error());
    DesktopMonitors out;
    for (const auto& m : *ms) {
      RawMonitor raw{m.output, {m.bounds.x, m.bounds.y, m.bounds.width, m.bounds.height},
                     {m.work_area.x, m.work_area.y, m.work_area.width, m.work_area.height}, m.scale};
      if (m.primary) out.primary = raw.bounds;
      out.list.push_back(std::move(raw));
    }
    return out;
  }
  void move_resize(const std::string& label, const Rect& outer, std::function<void(Status)> settled) override {
    auto xid = native(label);
    if (!xid) return settled(fail(xid.error()));
    const double s = window_scale(label);
    const auto e = platform::x11::frame_extents(*xid);
    auto& b = app_.backend();
    if (auto st = b.set_position(label, {outer.x / s, outer.y / s}); !st) return settled(st);
    if (auto st = b.set_size(label, {(outer.width - double(e.left + e.right)) / s,
                                     (outer.height - double(e.top + e.bottom)) / s});
        !st)
      return settled(st);
    // An unmapped window takes its geometry at once and is mapped there later.
    if (auto st = b.window_state(label); st && !st->visible) return settled({});
    platform::x11::move_resize(*xid, {outer.x, outer.y, outer.width, outer.height}, 150, std::move(settled));
  }
  Status move(const std::string& label, double x, double y) override {
    const double s = window_scale(label);
    return app_.backend().set_position(label, {x / s, y / s});
  }
  KeyState keys() override {
    auto k = platform::x11::query_keys();
    return {k.modifiers, k.arrows};
  }
  Result<PointerState> pointer() override {
    auto p = platform::x11::query_pointer();
    if (!p) return fail(p.error());
    return PointerState{p->x, p->y, p->primary_down};
  }
  Status click_through(const std::string& label) override {
    auto xid = native(label);
    if (!xid) return fail(xid.error());
    return platform::x11::make_click_through(*xid);
  }
  void every(unsigned ms, std::function<bool()> tick) override {
    auto* holder = new std::function<bool()>(std::move(tick));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms, [](gpointer p) -> gboolean { return (*static_cast<std::function<bool()>*>(p))() ? TRUE : FALSE; },
        holder, [](gpointer p) { delete static_cast<std::function<bool()>*>(p); });
  }

 private:
  Result<std::uint64_t> native(const std::string& label) {
    auto st = app_.backend().window_state(label);
    if (!st) return fail("overlay HWND: " + st.error());
    if (st->native_id == 0) return fail("overlay HWND is no longer valid");
    return st->native_id;
  }
  shell::App& app_;
};

}  // namespace

std::unique_ptr<OverlayDesktop> make_x11_desktop(shell::App& app) { return std::make_unique<X11Desktop>(app); }

}  // namespace virel::overlay
