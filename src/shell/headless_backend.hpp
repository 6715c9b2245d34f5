// An in-memory window back end for unit tests: windows are records, the event loop is a job
// queue on the thread that calls run(), pages are simulated (deliveries and evaluated scripts are
// recorded; a test can answer eval() through a script responder).
#pragma once
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "shell/backend.hpp"

namespace virel::shell {

class HeadlessBackend final : public Backend {
 public:
  struct Delivery {
    std::string label;
    std::uint64_t callback_id;
    Json message;
  };

  void attach(BackendHost* host) override;
  bool is_main_thread() const override;
  Status post(std::function<void()> job) override;
  int run(std::function<void()> on_ready) override;
  void request_exit(int code) override;

  Status create_window(const WindowSettings& settings) override;
  bool has_window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  Result<WindowState> window_state(std::string_view label) const override;
  Status show(std::string_view label) override;
  Status hide(std::string_view label) override;
  Status close(std::string_view label) override;
  Status focus(std::string_view label) override;
  Status minimize(std::string_view label) override;
  Status unminimize(std::string_view label) override;
  Status maximize(std::string_view label) override;
  Status unmaximize(std::string_view label) override;
  Status set_resizable(std::string_view label, bool resizable) override;
  Status set_maximizable(std::string_view label, bool maximizable) override;
  Status set_min_size(std::string_view label, std::optional<Size> size) override;
  Status set_max_size(std::string_view label, std::optional<Size> size) override;
  Status set_title(std::string_view label, const std::string& title) override;
  Status set_always_on_top(std::string_view label, bool on) override;
  Status set_position(std::string_view label, Position position) override;
  Status set_size(std::string_view label, Size size) override;
  Status set_skip_taskbar(std::string_view label, bool skip) override;
  Status set_content_protected(std::string_view label, bool excluded) override;
  bool capture_exclusion_supported() const override { return capture_exclusion_supported_; }
  Status set_icon(std::string_view label, const RgbaImage& icon) override;
  Status center(std::string_view label) override;
  Status start_dragging(std::string_view label) override;
  Status refresh_surface(std::string_view label) override;
  std::vector<MonitorInfo> monitors() const override;
  Result<Position> cursor_position() const override { return Position{0, 0}; }
  Status deliver(std::string_view label, std::uint64_t callback_id, const Json& message) override;
  void eval(std::string_view label, const std::string& script, std::function<void(Result<Json>)> done) override;

  Status create_tray(const TraySpec& tray) override;
  bool has_tray(std::string_view id) const override;
  Status tray_set_visible(std::string_view id, bool visible) override;
  Status tray_set_tooltip(std::string_view id, const std::string& tooltip) override;
  Status tray_set_icon(std::string_view id, const std::optional<RgbaImage>& icon) override;
  Status tray_set_menu(std::string_view id, const std::vector<TrayMenuItem>& menu) override;
  Result<bool> tray_visible(std::string_view id) const override;
  Result<TraySpec> tray_snapshot(std::string_view id) const override;

  // Test helpers (any thread).
  std::vector<Delivery> deliveries() const;
  std::optional<TraySpec> tray(std::string_view id) const;
  // The icon last set on a window.
  std::optional<RgbaImage> window_icon(std::string_view label) const;
  // How many full redraws a window's page was given (refresh_surface on a shown transparent window).
  int surface_refreshes(std::string_view label) const;
  // The colour theme a window reports.
  void set_dark_theme(std::string_view label, bool dark);
  void set_script_responder(std::function<Result<Json>(const std::string& label, const std::string& script)> fn);
  // Makes the next operation on `label` fail with `text` (once).
  void fail_next(std::string label, std::string text);
  bool running() const;
  // Whether the pretend desktop honours capture exclusion (set before the App is built).
  void set_capture_exclusion_supported(bool supported) { capture_exclusion_supported_ = supported; }
  // Screen size used for centring.
  static constexpr double kScreenWidth = 1920, kScreenHeight = 1080;

 private:
  struct Window {
    WindowSettings settings;
    WindowState state;
    std::optional<RgbaImage> icon;
    int surface_refreshes = 0;
  };
  Result<Window*> find(std::string_view label);
  Status check_fault(std::string_view label);

  BackendHost* host_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool capture_exclusion_supported_ = false;
  bool loop_running_ = false;
  bool loop_ended_ = false;
  std::optional<int> exit_code_;
  std::thread::id main_thread_;

  // Touched on the main thread only, but read by test helpers under mutex_.
  std::map<std::string, Window, std::less<>> windows_;
  std::map<std::string, TraySpec, std::less<>> trays_;
  std::map<std::string, bool, std::less<>> tray_visible_;
  std::vector<Delivery> deliveries_;
  std::map<std::string, std::string, std::less<>> faults_;
  std::function<Result<Json>(const std::string&, const std::string&)> responder_;
};

}  // namespace virel::shell
