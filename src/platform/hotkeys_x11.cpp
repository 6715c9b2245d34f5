// Hot keys on X11: a passive grab (XGrabKey) on the root window for every Lock/NumLock variant of
// the accelerator, on GDK's own display connection, with a GDK event filter that turns the grabbed
// key's events into presses and releases.
//
// What the X server does, and what this layer makes of it:
// - a held grabbed key repeats its KeyPress with no KeyRelease in between: a press of a key that
//   is already down is dropped, so each physical press is reported once;
// - while the grab is active the releases of other keys arrive here too, and the grabbed key's
//   release may come after its modifiers went up: the release is matched by keycode alone.
#include "platform/hotkeys.hpp"

#include <array>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#undef Status
#undef None
#undef Bool

namespace virel::platform {

namespace {

// Linux input event codes; X servers with the evdev key codes (Xorg, Xvfb) number keys code + 8.
std::optional<unsigned> evdev_code(std::string_view code) {
  static const std::map<std::string_view, unsigned> table = {
      {"Escape", 1},        {"Digit1", 2},        {"Digit2", 3},         {"Digit3", 4},         {"Digit4", 5},
      {"Digit5", 6},        {"Digit6", 7},        {"Digit7", 8},         {"Digit8", 9},         {"Digit9", 10},
      {"Digit0", 11},       {"Minus", 12},        {"Equal", 13},         {"Tab", 15},           {"KeyQ", 16},
      {"KeyW", 17},         {"KeyE", 18},         {"KeyR", 19},          {"KeyT", 20},          {"KeyY", 21},
      {"KeyU", 22},         {"KeyI", 23},         {"KeyO", 24},          {"KeyP", 25},          {"BracketLeft", 26},
      {"BracketRight", 27}, {"Enter", 28},        {"KeyA", 30},          {"KeyS", 31},          {"KeyD", 32},
      {"KeyF", 33},         {"KeyG", 34},         {"KeyH", 35},          {"KeyJ", 36},          {"KeyK", 37},
      {"KeyL", 38},         {"Semicolon", 39},    {"Quote", 40},         {"Backquote", 41},     {"Backslash", 43},
      {"KeyZ", 44},         {"KeyX", 45},         {"KeyC", 46},          {"KeyV", 47},          {"KeyB", 48},
      {"KeyN", 49},         {"KeyM", 50},         {"Comma", 51},         {"Period", 52},        {"Slash", 53},
      {"NumpadMultiply", 55}, {"Space", 57},      {"F1", 59},            {"F2", 60},            {"F3", 61},
      {"F4", 62},           {"F5", 63},           {"F6", 64},            {"F7", 65},            {"F8", 66},
      {"F9", 67},           {"F10", 68},          {"Numpad7", 71},       {"Numpad8", 72},       {"Numpad9", 73},
      {"NumpadSubtract", 74}, {"Numpad4", 75},    {"Numpad5", 76},       {"Numpad6", 77},       {"NumpadAdd", 78},
      {"Numpad1", 79},      {"Numpad2", 80},      {"Numpad3", 81},       {"Numpad0", 82},       {"NumpadDecimal", 83},
      {"F11", 87},          {"F12", 88},          {"NumpadEnter", 96},   {"NumpadDivide", 98},  {"Home", 102},
      {"ArrowUp", 103},     {"PageUp", 104},      {"ArrowLeft", 105},    {"ArrowRight", 106},   {"End", 107},
      {"ArrowDown", 108},   {"PageDown", 109},    {"Insert", 110},       {"Delete", 111},       {"NumpadEqual", 117},
      {"NumpadComma", 121}, {"F13", 183},         {"F14", 184},          {"F15", 185},          {"F16", 186},
      {"F17", 187},         {"F18", 188},         {"F19", 189},          {"F20", 190},          {"F21", 191},
      {"F22", 192},         {"F23", 193},         {"F24", 194},
  };
  auto it = table.find(code);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

bool numpad_digit(std::string_view code) { return code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9'; }

Display* display() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d || !GDK_IS_X11_DISPLAY(d)) return nullptr;
  return gdk_x11_display_get_xdisplay(d);
}

constexpr unsigned kModifierMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

unsigned x_modifiers(std::uint32_t modifiers) {
  unsigned m = 0;
  if (modifiers & kHotKeyShift) m |= ShiftMask;
  if (modifiers & kHotKeyControl) m |= ControlMask;
  if (modifiers & kHotKeyAlt) m |= Mod1Mask;
  if (modifiers & kHotKeySuper) m |= Mod4Mask;
  return m;
}

// The modifier bit NumLock sits on (Mod2 on every common map).
unsigned num_lock_mask(Display* dpy) {
  unsigned mask = Mod2Mask;
  XModifierKeymap* map = XGetModifierMapping(dpy);
  if (!map) return mask;
  const KeyCode num_lock = XKeysymToKeycode(dpy, XK_Num_Lock);
  for (int mod = 0; mod < 8 && num_lock != 0; ++mod) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[mod * map->max_keypermod + k] == num_lock) mask = 1u << mod;
    }
  }
  XFreeModifiermap(map);
  return mask;
}

struct Grab {
  HotKey key;
  unsigned modifiers = 0;
  std::vector<int> keycodes;
  std::vector<unsigned> variants;
};

class X11HotKeys final : public HotKeyRegistrar {
 public:
  X11HotKeys() = default;
  ~X11HotKeys() override {
    if (filtering_) gdk_window_remove_filter(nullptr, &X11HotKeys::filter, this);
  }

  Status register_hot_key(const HotKey& key) override {
    Display* dpy = display();
    if (!dpy) return fail(std::string("hot keys need an X11 display"));
    if (grabs_.contains(key.id)) return fail("hot key " + key.text + " is registered already");
    auto code = evdev_code(key.code);
    if (!code) return fail("hot key " + key.text + ": no key code for " + key.code);
    if (!filtering_) {
      gdk_window_add_filter(nullptr, &X11HotKeys::filter, this);
      filtering_ = true;
    }
    if (!auto_repeat_checked_) {
      // Repeats then come as presses only; they are dropped below either way.
      XkbSetDetectableAutoRepeat(dpy, True, nullptr);
      num_lock_ = num_lock_mask(dpy);
      auto_repeat_checked_ = true;
    }
    Grab grab{key, x_modifiers(key.modifiers), {static_cast<int>(*code + 8)}, {}};
    // Both Enter keys count as Enter.
    if (key.code == "Enter") grab.keycodes.push_back(static_cast<int>(*evdev_code("NumpadEnter") + 8));
    // A keypad digit is a digit only with NumLock on; without it the key is a cursor key.
    if (numpad_digit(key.code)) grab.variants = {num_lock_, num_lock_ | LockMask};
    else grab.variants = {0u, LockMask, num_lock_, num_lock_ | LockMask};

    const Window root = DefaultRootWindow(dpy);
    GdkDisplay* gd = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gd);
    for (int keycode : grab.keycodes)
      for (unsigned variant : grab.variants)
        XGrabKey(dpy, keycode, grab.modifiers | variant, root, False, GrabModeAsync, GrabModeAsync);
    XSync(dpy, False);
    const int error = gdk_x11_display_error_trap_pop(gd);
    if (error != 0) {
      // Whatever part was grabbed is given back; another client's grabs are not touched.
      ungrab(dpy, grab);
      if (error == BadAccess) return fail(std::string(kHotKeyTakenPrefix) + key.text);
      return fail("hot key " + key.text + ": X error " + std::to_string(error));
    }
    grabs_.emplace(key.id, std::move(grab));
    return {};
  }

  Status unregister_hot_key(std::uint32_t id) override {
    auto it = grabs_.find(id);
    if (it == grabs_.end()) return fail("hot key " + std::to_string(id) + " is not registered");
    Display* dpy = display();
    if (!dpy) return fail(std::string("hot keys need an X11 display"));
    GdkDisplay* gd = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gd);
    ungrab(dpy, it->second);
    XSync(dpy, False);
    const int error = gdk_x11_display_error_trap_pop(gd);
    if (error != 0) return fail("hot key " + it->second.key.text + ": X error " + std::to_string(error));
    for (auto d = down_.begin(); d != down_.end();) d = d->second == id ? down_.erase(d) : std::next(d);
    grabs_.erase(it);
    return {};
  }

  void set_listener(HotKeyListener listener) override { listener_ = std::move(listener); }

 private:
  static void ungrab(Display* dpy, const Grab& grab) {
    const Window root = DefaultRootWindow(dpy);
    GdkDisplay* gd = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gd);
    for (int keycode : grab.keycodes)
      for (unsigned variant : grab.variants) XUngrabKey(dpy, keycode, grab.modifiers | variant, root);
    XSync(dpy, False);
    if (gdk_x11_display_error_trap_pop(gd) != 0) {
      // A variant that was never grabbed reports nothing worth keeping.
    }
  }

  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11HotKeys*>(data);
    auto* ev = static_cast<XEvent*>(xevent);
    if (ev->type == KeyPress) return self->on_press(ev->xkey);
    if (ev->type == KeyRelease) return self->on_release(ev->xkey);
    return GDK_FILTER_CONTINUE;
  }

  GdkFilterReturn on_press(const XKeyEvent& e) {
    const unsigned mods = e.state & kModifierMask;
    for (const auto& [id, grab] : grabs_) {
      if (grab.modifiers != mods) continue;
      bool hit = false;
      for (int keycode : grab.keycodes) hit = hit || static_cast<int>(e.keycode) == keycode;
      if (!hit) continue;
      if (numpad_digit(grab.key.code) && !(e.state & num_lock_)) continue;
      // A repeat of a key already down is not a new press.
      if (down_.contains(static_cast<int>(e.keycode))) return GDK_FILTER_REMOVE;
      down_[static_cast<int>(e.keycode)] = id;
      if (listener_) listener_(id, HotKeyState::pressed);
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }

  GdkFilterReturn on_release(const XKeyEvent& e) {
    auto it = down_.find(static_cast<int>(e.keycode));
    if (it == down_.end()) return GDK_FILTER_CONTINUE;
    const std::uint32_t id = it->second;
    down_.erase(it);
    if (listener_) listener_(id, HotKeyState::released);
    return GDK_FILTER_REMOVE;
  }

  std::map<std::uint32_t, Grab> grabs_;
  std::map<int, std::uint32_t> down_;  // keycode -> id of the grab it pressed
  HotKeyListener listener_;
  unsigned num_lock_ = Mod2Mask;
  bool auto_repeat_checked_ = false;
  bool filtering_ = false;
};

}  // namespace

std::unique_ptr<HotKeyRegistrar> make_x11_hot_keys() { return std::make_unique<X11HotKeys>(); }

}  // namespace virel::platform
