// The overlay subsystem inside the program: its runtimes (motion, protection), the motion
// worker thread, the centre guide, the native drag, the reveals that show windows without taking
// the focus, and the bodies of the overlay's commands.
//
// Services for other subsystems (shortcuts, meeting reveal, coach screenshot):
//   OverlayHost::find(app)                  the host, once set-up registered it
//   host.motion_access()                    post/await motion requests (motion_runtime.hpp)
//   host.overlay_motion_request(request)    blocking; not on the event-loop thread
//   host.show_overlay_surface(focus)        the overlay reveal; not on the event-loop thread
//   host.ensure_overlay_visible()           puts the overlay away (unmapped, parked position kept)
//   host.protection()                       ProtectionRuntime with its capture holds
//   platform::with_activation_guard         the activation guard (platform/activation_guard.hpp)
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "overlay/desktop.hpp"
#include "overlay/geometry_apply.hpp"
#include "overlay/motion_runtime.hpp"
#include "overlay/motion_worker.hpp"
#include "overlay/protection.hpp"
#include "shell/app.hpp"

namespace virel::overlay {

using OrderedJson = nlohmann::ordered_json;

// What the host needs of the program's state.
struct OverlayHooks {
  // The shortcut runtime's "overlay shown" flag.
  std::function<bool()> overlay_shown;
  // AppState's parked flag (true also when AppState is missing).
  std::function<bool()> motion_blocked;
  // AppState's parked position of the overlay and its parked flag.
  std::function<std::optional<std::pair<std::int32_t, std::int32_t>>()> parked_position;
  std::function<void(std::optional<std::pair<std::int32_t, std::int32_t>> position, bool parked)> set_parked;
  // Home out of the always-on-top band, the overlay in it (logged, never fails).
  std::function<void()> restore_overlay_topmost;
};

class OverlayHost : public std::enable_shared_from_this<OverlayHost> {
 public:
  OverlayHost(shell::App& app, std::unique_ptr<OverlayDesktop> desktop, OverlayHooks hooks, bool stealth);
  ~OverlayHost();

  static std::shared_ptr<OverlayHost> find(shell::App& app);

  shell::App& app() { return app_; }
  const std::shared_ptr<OverlayMotionRuntime>& motion() const { return motion_; }
  const std::shared_ptr<ProtectionRuntime>& protection() const { return protection_; }
  MotionAccess motion_access();
  OverlayHooks& hooks() { return hooks_; }

  // Starts `overlay-motion`; on failure every later post is refused.
  void start_motion_worker();

  // Protection (event-loop thread, as the jobs of the protection UI worker).
  ProtectionPort& protection_port();
  Status apply_current_stealth_job();
  Result<std::uint64_t> take_capture_hold();
  Status release_capture_hold(std::uint64_t id);

  // Commands (task threads).
  Result<OrderedJson> cancel_overlay_motion(std::optional<std::uint64_t> generation);
  Result<OrderedJson> set_overlay_geometry(double x, double y, double width, double height, std::uint64_t generation);
  Result<OrderedJson> begin_overlay_pointer_gesture();
  Result<OrderedJson> start_overlay_drag();
  Result<OrderedJson> set_overlay_height(double height, bool grow_only);
  Result<OrderedJson> overlay_window_command(const std::string& action, bool accelerated);
  Result<OrderedJson> get_stealth_mode();
  Result<OrderedJson> set_stealth_mode(bool enabled);

  // Surfaces (not on the event-loop thread).
  Result<OverlayMotionReply> overlay_motion_request(MotionPayload request);
  Status show_overlay_surface(bool focus);
  Status ensure_overlay_visible();
  // The home reveal (event-loop thread): placed while unmapped, shown under the guard.
  Status reveal_home_preserving_focus(const std::string& label);
  // The window-event listener's notice that "main" moved (event-loop thread).
  void overlay_moved();

  // For the motion environment (event-loop thread).
  OverlayWindowPort& window_port();
  OverlayDesktop& desktop() { return *desktop_; }
  Status ensure_center_guide();
  Status show_center_guide(const GuideJob& job);
  void hide_center_guide();

 private:
  Result<std::uint64_t> begin_pointer_gesture_request();
  void finish_drag(std::uint64_t generation, Status outcome);

  shell::App& app_;
  std::unique_ptr<OverlayDesktop> desktop_;
  OverlayHooks hooks_;
  std::shared_ptr<OverlayMotionRuntime> motion_ = std::make_shared<OverlayMotionRuntime>();
  std::shared_ptr<ProtectionRuntime> protection_;
  std::unique_ptr<OverlayWindowPort> window_port_;
  std::unique_ptr<ProtectionPort> protection_port_;
  std::unique_ptr<MotionEnvironment> env_;
  std::unique_ptr<MotionWorker> worker_;
  std::thread worker_thread_;
};

// The JSON form of the gesture bounds, keys in their fixed order.
OrderedJson pointer_bounds_json(const OverlayPointerBounds& b);

// The centre guide window's settings (frameless transparent strip, never focused).
config::WindowSettings center_guide_window();

}  // namespace virel::overlay
