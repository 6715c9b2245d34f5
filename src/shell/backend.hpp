// The window-system side of the shell. A back end owns the event loop, the native windows with
// their web views, and the tray; the shell (App) drives it and receives page messages, window
// events and tray events through BackendHost. Two back ends exist: GTK 3 + WebKitGTK on X11 for
// the program and an in-memory one for unit tests.
//
// Threading: every window and tray operation is called on the event-loop (main) thread only;
// post() and request_exit() may be called from any thread.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/app_config.hpp"
#include "runtime/result.hpp"
#include "shell/reply.hpp"

namespace virel::shell {

using config::RgbaImage;
using config::WindowSettings;

struct Size {
  double width = 0, height = 0;
};
struct Position {
  double x = 0, y = 0;
};

// A page's coordinate or length as a window system int: none when it is not finite, else
// clamped to the int range (a double outside it cast to int is undefined).
std::optional<int> window_int(double value);
// The same clamped to [lowest, highest]; non-finite reads as `fallback`.
int window_int_within(double value, int lowest, int highest, int fallback = 0);

// A snapshot of a window, for queries and the test control socket. Logical pixels.
struct WindowState {
  std::string label;
  std::string title;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool resizable = true;
  bool maximizable = true;  // the window manager offers no maximise, and maximize() is ignored
  bool decorated = true;
  bool keep_above = false;
  bool skip_taskbar = false;
  bool capture_excluded = false;
  bool transparent = false;
  bool accept_focus = true;
  double x = 0, y = 0, width = 0, height = 0;
  std::optional<Size> min_size, max_size;
  bool dark_theme = false;
  std::string url;
  bool page_ready = false;
  std::uint64_t native_id = 0;  // the X window id (0 when none)
  double scale = 1;             // the window's own scale factor (physical = logical × scale)
};

// A monitor in logical pixels; work_area leaves out panels and docks.
struct MonitorInfo {
  std::string name;
  Position position;
  Size size;
  Position work_position;
  Size work_size;
  double scale = 1;
  bool primary = false;
};

enum class WindowEventKind { resized, moved, close_requested, destroyed, focused, scale_changed, theme_changed };
struct WindowEvent {
  WindowEventKind kind;
  bool focused = false;  // focused: gained (true) or lost
  bool dark = false;     // theme_changed: the new theme is dark
  Position position;
  Size size;
};

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};
struct TraySpec {
  std::string id;
  std::string tooltip;
  std::optional<RgbaImage> icon;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
};
enum class TrayEventKind { left_click, right_click, middle_click, double_click, menu_item };
struct TrayEvent {
  TrayEventKind kind;
  std::string menu_id;  // menu_item only
};

// What a page request for an asset receives.
struct AssetResponse {
  int status = 200;
  std::string mime;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type and CSP included
};

class BackendHost {
 public:
  virtual ~BackendHost() = default;
  // A request of an "app://" page; `path` is the request's path (query dropped).
  virtual AssetResponse serve_asset(std::string_view path) = 0;
  // The script injected into every page before its own scripts.
  virtual std::string init_script() = 0;
  // A bridge message ({cmd, args} or {ready}) from a page; main thread.
  virtual void on_page_message(const std::string& label, bool own_origin, const std::string& body, Reply reply) = 0;
  // A page starts loading (its listeners are gone); main thread.
  virtual void on_page_loading(const std::string& label) = 0;
  virtual void on_window_event(const std::string& label, const WindowEvent& event) = 0;
  virtual void on_tray_event(const TrayEvent& event) = 0;
  // SIGTERM or SIGINT arrived while the loop runs; main thread.
  virtual void on_exit_signal(int signal_number) { (void)signal_number; }
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual void attach(BackendHost* host) = 0;

  // Event loop.
  virtual bool is_main_thread() const = 0;
  // Queues a job for the main thread; fails once the loop has ended.
  virtual Status post(std::function<void()> job) = 0;
  // Runs the loop; `on_ready` runs on it first. Returns the exit code given to request_exit.
  virtual int run(std::function<void()> on_ready) = 0;
  virtual void request_exit(int code) = 0;

  // Windows.
  virtual Status create_window(const WindowSettings& settings) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual Result<WindowState> window_state(std::string_view label) const = 0;
  virtual Status show(std::string_view label) = 0;
  virtual Status hide(std::string_view label) = 0;
  virtual Status close(std::string_view label) = 0;
  virtual Status focus(std::string_view label) = 0;
  virtual Status minimize(std::string_view label) = 0;
  virtual Status unminimize(std::string_view label) = 0;
  virtual Status maximize(std::string_view label) = 0;
  virtual Status unmaximize(std::string_view label) = 0;
  virtual Status set_resizable(std::string_view label, bool resizable) = 0;
  virtual Status set_maximizable(std::string_view label, bool maximizable) = 0;
  virtual Status set_min_size(std::string_view label, std::optional<Size> size) = 0;
  virtual Status set_max_size(std::string_view label, std::optional<Size> size) = 0;
  virtual Status set_title(std::string_view label, const std::string& title) = 0;
  virtual Status set_always_on_top(std::string_view label, bool on) = 0;
  virtual Status set_position(std::string_view label, Position position) = 0;
  virtual Status set_size(std::string_view label, Size size) = 0;
  virtual Status set_skip_taskbar(std::string_view label, bool skip) = 0;
  virtual Status set_content_protected(std::string_view label, bool excluded) = 0;
  // Whether the desktop honours set_content_protected, i.e. screen recorders and screen sharing
  // really leave the window out. X11 has no such mechanism; the flag is then only recorded.
  virtual bool capture_exclusion_supported() const { return false; }
  virtual Status set_icon(std::string_view label, const RgbaImage& icon) = 0;
  virtual Status center(std::string_view label) = 0;
  // Starts a window-manager move of the window from the pointer's current position.
  virtual Status start_dragging(std::string_view label) = 0;
  // Has a transparent window's page drawn again in full from a fresh buffer, so pixels of content
  // that went away (a closed popup, the other tab) do not stay behind. Requests made within one
  // event-loop turn give one redraw; a hidden, minimised or opaque window is left alone.
  virtual Status refresh_surface(std::string_view label) = 0;
  virtual std::vector<MonitorInfo> monitors() const = 0;
  // Pointer position in logical pixels.
  virtual Result<Position> cursor_position() const = 0;
  // Calls window.__VIREL_IPC__.dispatch(id, message) in the window's page.
  virtual Status deliver(std::string_view label, std::uint64_t callback_id, const Json& message) = 0;
  // Runs a script body in the page (may `await`); the callback gets its JSON result.
  virtual void eval(std::string_view label, const std::string& script, std::function<void(Result<Json>)> done) = 0;

  // Tray.
  virtual Status create_tray(const TraySpec& tray) = 0;
  virtual bool has_tray(std::string_view id) const = 0;
  virtual Status tray_set_visible(std::string_view id, bool visible) = 0;
  virtual Status tray_set_tooltip(std::string_view id, const std::string& tooltip) = 0;
  virtual Status tray_set_icon(std::string_view id, const std::optional<RgbaImage>& icon) = 0;
  virtual Status tray_set_menu(std::string_view id, const std::vector<TrayMenuItem>& menu) = 0;
  virtual Result<bool> tray_visible(std::string_view id) const = 0;
  // What the tray currently shows (tooltip, image, menu), for diagnostics and tests.
  virtual Result<TraySpec> tray_snapshot(std::string_view id) const {
    (void)id;
    return fail("tray snapshot not available");
  }
};

}  // namespace virel::shell
