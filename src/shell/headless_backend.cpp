// In-memory back end: window records and a job-queue event loop.
#include "shell/headless_backend.hpp"

namespace virel::shell {

namespace {
Status not_found(std::string_view label) { return fail("window not found: " + std::string(label)); }
}  // namespace

void HeadlessBackend::attach(BackendHost* host) { host_ = host; }

// False before run() starts and again once it returns, even on the thread that called it, because
// the thread id counts only while loop_running_ is set.
bool HeadlessBackend::is_main_thread() const {
  std::lock_guard lock(mutex_);
  return loop_running_ && std::this_thread::get_id() == main_thread_;
}

// Works from any thread, and also before run(): early jobs wait in the queue until the loop
// starts. The mutex is released before the notify so the woken loop can take it straight away.
Status HeadlessBackend::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (loop_ended_) return fail("event loop has ended");
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return {};
}

int HeadlessBackend::run(std::function<void()> on_ready) {
  {
    // The thread id and flag are set before on_ready, so is_main_thread() is already true inside
    // that callback. on_ready runs without the lock and ahead of every queued job.
    std::lock_guard lock(mutex_);
    main_thread_ = std::this_thread::get_id();
    loop_running_ = true;
  }
  if (on_ready) on_ready();
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      // The predicate guards against spurious wakeups and against an exit or job that arrived
      // before the wait began.
      wake_.wait(lock, [this] { return exit_code_.has_value() || !jobs_.empty(); });
      // Jobs posted before the exit still run; the loop ends once the queue is empty.
      if (exit_code_ && jobs_.empty()) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs with mutex_ released, since the mutex is not recursive and a job may call post(),
    // request_exit() or the window methods.
    job();
  }
  std::lock_guard lock(mutex_);
  // From here post() fails. The clear below discards a job that was queued after the loop saw an
  // empty queue but before this lock was taken.
  loop_ended_ = true;
  loop_running_ = false;
  jobs_.clear();
  // The loop breaks only when exit_code_ is set, so the dereference always has a value.
  return *exit_code_;
}

// The first code wins: request_exit(3) followed by request_exit(0) makes run() return 3. A call
// made before run() is kept too, so the loop drains its queue and then ends.
void HeadlessBackend::request_exit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (!exit_code_) exit_code_ = code;
  }
  wake_.notify_all();
}

bool HeadlessBackend::running() const {
  std::lock_guard lock(mutex_);
  return loop_running_;
}

// The caller must already hold mutex_; locking here would deadlock. The pointer refers to a map
// node, so adding other windows leaves it valid, but erasing this one does not. Use it only while
// the lock is held.
Result<HeadlessBackend::Window*> HeadlessBackend::find(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(not_found(label).error());
  return &it->second;
}

// Consumes a fault planted by fail_next(), so the operation after the failing one goes through.
// Call with mutex_ held. The text is copied first because erasing the entry destroys it.
Status HeadlessBackend::check_fault(std::string_view label) {
  auto it = faults_.find(label);
  if (it == faults_.end()) return {};
  std::string text = it->second;
  faults_.erase(it);
  return fail(text);
}

// The label need not exist yet, which lets a test make create_window() fail. A second call for the
// same label before the fault is used replaces the text. Tray operations look under "tray:" plus
// the id, for example "tray:main" for the tray "main".
void HeadlessBackend::fail_next(std::string label, std::string text) {
  std::lock_guard lock(mutex_);
  faults_[std::move(label)] = std::move(text);
}

Status HeadlessBackend::create_window(const WindowSettings& s) {
  {
    std::lock_guard lock(mutex_);
    // Checked before the duplicate test, so a planted fault is reported and used up even if the
    // label is taken.
    if (auto fault = check_fault(s.label); !fault) return fault;
    if (windows_.contains(s.label)) return fail("a window with label `" + s.label + "` already exists");
    Window w;
    w.settings = s;
    WindowState& st = w.state;
    st.label = s.label;
    st.title = s.title;
    st.visible = s.visible;
    // A window created hidden never starts focused, whatever the settings ask for.
    st.focused = s.visible && s.focus;
    st.resizable = s.resizable;
    st.decorated = s.decorations;
    st.keep_above = s.always_on_top;
    st.skip_taskbar = s.skip_taskbar;
    st.capture_excluded = s.content_protected;
    st.transparent = s.transparent;
    st.accept_focus = s.focusable;
    st.width = s.width;
    st.height = s.height;
    // One given bound is enough to create a limit, and the other side becomes 0: min_width 400
    // alone gives a minimum of 400 by 0. With neither given, the state keeps its default.
    if (s.min_width || s.min_height) st.min_size = Size{s.min_width.value_or(0), s.min_height.value_or(0)};
    if (s.max_width || s.max_height) st.max_size = Size{s.max_width.value_or(0), s.max_height.value_or(0)};
    // Centring overrides any x and y in the settings. An 800 by 600 window on the 1920 by 1080
    // screen lands at 560, 240.
    if (s.center) {
      st.x = (kScreenWidth - s.width) / 2;
      st.y = (kScreenHeight - s.height) / 2;
    } else {
      st.x = s.x.value_or(0);
      st.y = s.y.value_or(0);
    }
    st.url = "app://localhost/" + s.url;
    windows_.emplace(s.label, std::move(w));
  }
  // Called after the lock is released and the record is stored, so the host can query the new
  // window from inside the callback.
  if (host_) host_->on_page_loading(s.label);
  return {};
}

bool HeadlessBackend::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

std::vector<std::string> HeadlessBackend::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, _] : windows_) out.push_back(label);
  return out;
}

Result<WindowState> HeadlessBackend::window_state(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(not_found(label).error());
  return it->second.state;
}

// Generates one window operation: lock, planted fault, lookup, then BODY with `st` as the window's
// state and `w` as its record. SIG must name its first parameter `label`. Commas in BODY must sit
// inside parentheses, because braces do not stop the preprocessor from splitting arguments there.
#define VIREL_HEADLESS_OP(NAME, SIG, BODY)              \
  Status HeadlessBackend::NAME SIG {                    \
    std::lock_guard lock(mutex_);                       \
    if (auto fault = check_fault(label); !fault) return fault; \
    auto w = find(label);                               \
    if (!w) return fail(w.error());                     \
    WindowState& st = (*w)->state;                      \
    BODY;                                               \
    return {};                                          \
  }

// Some operations touch more than their own flag. Showing also restores a minimized window, while
// hiding or minimizing drops its focus. Focusing clears the flag on every window first, so
// focusing a hidden one leaves none focused. Maximizing a window that is not maximizable succeeds
// without changing anything, and one already maximized stays so.
VIREL_HEADLESS_OP(show, (std::string_view label), { st.visible = true; st.minimized = false; })
VIREL_HEADLESS_OP(hide, (std::string_view label), { st.visible = false; st.focused = false; })
VIREL_HEADLESS_OP(focus, (std::string_view label), {
  for (auto& [_, other] : windows_) other.state.focused = false;
  st.focused = st.visible;
})
VIREL_HEADLESS_OP(minimize, (std::string_view label), { st.minimized = true; st.focused = false; })
VIREL_HEADLESS_OP(unminimize, (std::string_view label), { st.minimized = false; })
VIREL_HEADLESS_OP(maximize, (std::string_view label), { st.maximized = st.maximized || st.maximizable; })
VIREL_HEADLESS_OP(unmaximize, (std::string_view label), { st.maximized = false; })
VIREL_HEADLESS_OP(set_resizable, (std::string_view label, bool resizable), { st.resizable = resizable; })
VIREL_HEADLESS_OP(set_maximizable, (std::string_view label, bool maximizable), { st.maximizable = maximizable; })
VIREL_HEADLESS_OP(set_min_size, (std::string_view label, std::optional<Size> size), { st.min_size = size; })
VIREL_HEADLESS_OP(set_max_size, (std::string_view label, std::optional<Size> size), { st.max_size = size; })
VIREL_HEADLESS_OP(set_title, (std::string_view label, const std::string& title), { st.title = title; })
VIREL_HEADLESS_OP(set_always_on_top, (std::string_view label, bool on), { st.keep_above = on; })
VIREL_HEADLESS_OP(set_position, (std::string_view label, Position p), { st.x = p.x; st.y = p.y; })
VIREL_HEADLESS_OP(set_size, (std::string_view label, Size s), { st.width = s.width; st.height = s.height; })
VIREL_HEADLESS_OP(set_skip_taskbar, (std::string_view label, bool skip), { st.skip_taskbar = skip; })
VIREL_HEADLESS_OP(set_content_protected, (std::string_view label, bool excluded), { st.capture_excluded = excluded; })
VIREL_HEADLESS_OP(set_icon, (std::string_view label, const RgbaImage& icon), {
  (void)st;
  (*w)->icon = icon;
})
VIREL_HEADLESS_OP(center, (std::string_view label), {
  st.x = (kScreenWidth - st.width) / 2;
  st.y = (kScreenHeight - st.height) / 2;
})
#undef VIREL_HEADLESS_OP

Status HeadlessBackend::close(std::string_view label) {
  {
    std::lock_guard lock(mutex_);
    if (auto fault = check_fault(label); !fault) return fault;
    auto it = windows_.find(label);
    if (it == windows_.end()) return not_found(label);
    windows_.erase(it);
  }
  // Sent after the record is erased and the lock released, so has_window() is already false for
  // this label when the host hears of it.
  if (host_) host_->on_window_event(std::string(label), WindowEvent{WindowEventKind::destroyed});
  return {};
}

Status HeadlessBackend::start_dragging(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (!windows_.contains(label)) return not_found(label);
  return {};
}

Status HeadlessBackend::refresh_surface(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto fault = check_fault(label); !fault) return fault;
  auto w = find(label);
  if (!w) return fail(w.error());
  const WindowState& st = (*w)->state;
  // A hidden, minimized or opaque window still gets a success result, but its count stays the
  // same.
  if (st.transparent && st.visible && !st.minimized) ++(*w)->surface_refreshes;
  return {};
}

// One monitor at the origin with the same dimensions that create_window() and center() use for
// centring.
std::vector<MonitorInfo> HeadlessBackend::monitors() const {
  return {MonitorInfo{"headless-0", {0, 0}, {kScreenWidth, kScreenHeight}, {0, 0}, {kScreenWidth, kScreenHeight}, 1, true}};
}

// Messages for all windows go into one list in call order. Closing a window does not remove what
// was delivered to it.
Status HeadlessBackend::deliver(std::string_view label, std::uint64_t callback_id, const Json& message) {
  std::lock_guard lock(mutex_);
  if (!windows_.contains(label)) return not_found(label);
  deliveries_.push_back(Delivery{std::string(label), callback_id, message});
  return {};
}

void HeadlessBackend::eval(std::string_view label, const std::string& script,
                           std::function<void(Result<Json>)> done) {
  // Copied under the lock and called after it is released, so a responder may use the back end
  // itself and set_script_responder() may replace it meanwhile.
  std::function<Result<Json>(const std::string&, const std::string&)> responder;
  {
    std::lock_guard lock(mutex_);
    if (!windows_.contains(label)) {
      done(std::unexpected(not_found(label).error()));
      return;
    }
    responder = responder_;
  }
  // `done` runs before eval() returns. Without a responder the script counts as successful with a
  // JSON null result.
  done(responder ? responder(std::string(label), script) : Result<Json>(Json(nullptr)));
}

// Creating a tray with an existing id replaces its spec and makes it visible again. Both maps are
// written together, so they hold the same ids.
Status HeadlessBackend::create_tray(const TraySpec& tray) {
  std::lock_guard lock(mutex_);
  if (auto fault = check_fault("tray:" + tray.id); !fault) return fault;
  trays_[tray.id] = tray;
  tray_visible_[tray.id] = true;
  return {};
}

bool HeadlessBackend::has_tray(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return trays_.contains(id);
}

Status HeadlessBackend::tray_set_visible(std::string_view id, bool visible) {
  std::lock_guard lock(mutex_);
  if (auto fault = check_fault("tray:" + std::string(id)); !fault) return fault;
  if (!trays_.contains(id)) return fail("tray icon not found");
  // Visibility lives in its own map, so the stored TraySpec does not change when a tray is hidden.
  tray_visible_[std::string(id)] = visible;
  return {};
}

Status HeadlessBackend::tray_set_tooltip(std::string_view id, const std::string& tooltip) {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return fail("tray icon not found");
  it->second.tooltip = tooltip;
  return {};
}

// Passing nullopt removes the stored icon.
Status HeadlessBackend::tray_set_icon(std::string_view id, const std::optional<RgbaImage>& icon) {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return fail("tray icon not found");
  it->second.icon = icon;
  return {};
}

Status HeadlessBackend::tray_set_menu(std::string_view id, const std::vector<TrayMenuItem>& menu) {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return fail("tray icon not found");
  it->second.menu = menu;
  return {};
}

Result<bool> HeadlessBackend::tray_visible(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = tray_visible_.find(id);
  if (it == tray_visible_.end()) return fail("tray icon not found");
  return it->second;
}

// Returns a copy, so a test can inspect it while further messages are being recorded.
std::vector<HeadlessBackend::Delivery> HeadlessBackend::deliveries() const {
  std::lock_guard lock(mutex_);
  return deliveries_;
}

std::optional<TraySpec> HeadlessBackend::tray(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second;
}

// Replaces any earlier responder; an empty function brings back the null answer in eval().
void HeadlessBackend::set_script_responder(
    std::function<Result<Json>(const std::string&, const std::string&)> fn) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(fn);
}

}  // namespace virel::shell

namespace virel::shell {

// nullopt means either that the window is unknown or that no icon was set on it.
std::optional<RgbaImage> HeadlessBackend::window_icon(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.icon;
}

// The count is part of the window record, so it is 0 for an unknown label and starts over when a
// window is closed and created again.
int HeadlessBackend::surface_refreshes(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? 0 : it->second.surface_refreshes;
}

// An unknown label is ignored without an error.
void HeadlessBackend::set_dark_theme(std::string_view label, bool dark) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second.state.dark_theme = dark;
}

// Same lookup as tray(), but a missing id comes back as an error instead of nullopt.
Result<TraySpec> HeadlessBackend::tray_snapshot(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return fail("tray icon not found");
  return it->second;
}

}  // namespace virel::shell
