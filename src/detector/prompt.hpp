// The meeting prompt: the small always-on-top window that offers to start the assistant for a
// meeting the detector noticed. Showing it (once per detection, on the detector thread), placing
// it at the top right of the monitor the user works on, its 15 s timeout and 250 ms topmost
// reinforcement, the closing operations, and the bodies of its commands.
//
// The window work and the timers go through PromptDesktop, so the rules run in unit tests on a fake
// desktop with its own timeline; the program's desktop posts every window operation to the
// event-loop thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "detector/prompt_state.hpp"
#include "runtime/result.hpp"

namespace virel::detector {

inline constexpr const char* kPromptLabel = "meeting-prompt";
inline constexpr const char* kDetectorTarget = "virel_assistant_lib::meeting_detector";
inline constexpr double kPromptWidth = 548, kPromptHeight = 72, kPromptMargin = 16;
inline constexpr auto kPromptTimeout = std::chrono::seconds(15);
inline constexpr auto kTopmostInterval = std::chrono::milliseconds(250);
inline constexpr auto kAutoCloseDelay = std::chrono::milliseconds(50);

inline constexpr const char* kNotAvailable = "meeting start is not available";
inline constexpr const char* kHomeUnavailable = "home window is unavailable";

enum class ShowKind { already_shown, superseded, failed, shown };
struct ShowOutcome {
  ShowKind kind = ShowKind::shown;
  std::string error;  // failed only
};

// A monitor's work area in physical pixels and its scale factor.
struct MonitorArea {
  double x = 0, y = 0, width = 0, height = 0, scale = 1;
};
struct WindowRect {
  double left = 0, top = 0, right = 0, bottom = 0;
};

struct PromptPlacement {
  std::int32_t width_px = 0, margin_px = 0, x = 0, y = 0;
};
// Nearest integer, halves away from zero, saturating to the 32-bit range; NaN is 0.
std::int32_t round_to_i32(double value);
// Truncated towards zero, saturating; NaN is 0.
std::int32_t truncate_to_i32(double value);
// Top right corner of the work area, 16 × scale from its edges.
PromptPlacement prompt_placement(const MonitorArea& monitor);
// The page address. Only "dark" and "light" are passed on; anything else becomes "system", so
// no stored text can add parameters to the address.
std::string prompt_page_url(std::string_view theme);

// The desktop as the prompt sees it. Called from the detector thread, the prompt's tasks and the
// commands (event-loop thread); every call blocks until done.
class PromptDesktop {
 public:
  virtual ~PromptDesktop() = default;
  // The assistant surfaces are hidden by the toggle (false when no toggle exists).
  virtual bool surfaces_hidden() = 0;
  // The program is busy with a meeting of its own (AppState; true when AppState is missing).
  virtual bool activity_blocks_prompt() = 0;
  // The `theme` of the quick settings (the default when they cannot be read).
  virtual std::string theme() = 0;
  // Capture exclusion applies (stealth mode or a capture hold).
  virtual bool capture_exclusion_wanted() = 0;
  virtual bool window_exists(const std::string& label) = 0;
  // Builds the prompt window, hidden and unfocused, with the page `url`.
  virtual Status build_window(const std::string& url, bool capture_excluded) = 0;
  // Asks the prompt window to close (nothing when it does not exist).
  virtual Status close_window() = 0;
  // The foreground window's outer rectangle in physical pixels, when there is one.
  virtual std::optional<WindowRect> foreground_rect() = 0;
  virtual Result<std::optional<MonitorArea>> monitor_at(std::int32_t x, std::int32_t y) = 0;
  virtual Result<std::optional<MonitorArea>> primary_monitor() = 0;
  // Moves the prompt window to a physical position.
  virtual Status set_position(std::int32_t x, std::int32_t y) = 0;
  // Under the protection lock: the capture exclusion as it applies now, then set_topmost.
  virtual Status protect_and_raise() = 0;
  // Above other windows and shown, without activating it.
  virtual Status set_topmost() = 0;
  // "meeting-start-requested" with a null payload to every window.
  virtual Status emit_start_requested() = 0;
  virtual void warn(const char* message, const std::string& error) = 0;
  // Runs `task` once `delay` has passed, off the calling thread (the shared async runtime).
  virtual void after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

class MeetingPrompt : public std::enable_shared_from_this<MeetingPrompt> {
 public:
  MeetingPrompt(std::shared_ptr<MeetingPromptState> state, std::shared_ptr<PromptDesktop> desktop);

  const std::shared_ptr<MeetingPromptState>& state() const { return state_; }
  PromptDesktop& desktop() { return *desktop_; }

  // On the detector thread.
  ShowOutcome show();
  // close_meeting_prompt: closes the window when it exists; a failure is only logged.
  void close();
  // The switch-off rule: no pending start, hide rule, close.
  void switch_off();

  // Commands (event-loop thread; the dispatcher has checked the calling window).
  void set_authenticated(bool value);
  void set_available(bool value);
  Status accept();
  void dismiss();
  bool take_pending_start();
  // The quick setting meeting_start_suggestions was patched.
  void suggestions_changed(bool enabled);
  // The program leaves: exiting, hide rule, close.
  void exit();

  // Tasks (public for tests).
  void spawn_auto_close();
  void spawn_timeout(std::uint64_t generation);
  void spawn_topmost(std::uint64_t generation);

 private:
  bool still_current(std::uint64_t generation);
  void place();
  void topmost_tick(std::uint64_t generation, bool warned);

  std::shared_ptr<MeetingPromptState> state_;
  std::shared_ptr<PromptDesktop> desktop_;
};

// The program's prompt, registered by set-up as managed state; none before that.
void register_meeting_prompt(shell::App& app, std::shared_ptr<MeetingPrompt> prompt);
std::shared_ptr<MeetingPrompt> find_meeting_prompt(shell::App& app);
// For the surfaces toggle: the hide rule, then the window closed (nothing before set-up).
void hide_meeting_prompt(shell::App& app);

}  // namespace virel::detector
