/*
 * Joins the overlay's motion and protection code to the running program. Small adapters answer the
 * geometry, protection and motion interfaces through the app back end and the desktop, moving the
 * worker's window calls onto the main thread. The motion commands post a request to the worker and
 * turn its reply into JSON. The overlay reveal parks a hidden window, maps it and then asks the
 * worker to restore it, applying capture protection under a shared lock. Several calls wait for a
 * main-thread job or for the worker, so those must not be made from the main thread.
 */
#include "overlay/host.hpp"

#include <cmath>

#include "overlay/log_util.hpp"
#include "overlay/stealth_file.hpp"
#include "platform/activation_guard.hpp"
#include "runtime/async_runtime.hpp"
#include "runtime/clock.hpp"
#include "shell/main_thread.hpp"

namespace virel::overlay {

namespace {

constexpr const char* kMain = "main";
// Also the label in center_guide_window, so the lookups here and the created window agree.
constexpr const char* kGuide = "center-guide";
constexpr const char* kTray = "virel-tray";
constexpr const char* kVisibilityTarget = "virel_assistant_lib::window_visibility";

// A main-thread job whose dropped answer reads as `lost`.
Status on_main(shell::App& app, std::function<Status()> job, const char* lost = "window update worker disconnected") {
  // Waits for the job's status, which is what lets callers capture their locals by reference.
  auto r = shell::run_on_main_blocking(app, std::move(job));
  if (r.outcome == shell::JobOutcome::disconnected) return fail(lost);
  return r.status;
}

OrderedJson null_json() { return OrderedJson(nullptr); }

// A request that could not be answered and a reply that carries a failure both become errors.
// Whatever else comes back, its content is dropped and the command answers null.
Result<OrderedJson> reply_to_null(const Result<OverlayMotionReply>& reply) {
  if (!reply) return fail(reply.error());
  if (auto* f = as_failed(*reply)) return fail(f->text);
  return null_json();
}

// The overlay window for the apply job (main thread).
class AppWindowPort final : public OverlayWindowPort {
 public:
  AppWindowPort(shell::App& app, OverlayDesktop& desktop, OverlayHooks& hooks)
      : app_(app), desktop_(desktop), hooks_(hooks) {}
  bool exists() override { return app_.has_window(kMain); }
  Result<Rect> outer_rect() override { return desktop_.outer_rect(kMain); }
  Status clear_max_size() override { return app_.backend().set_max_size(kMain, std::nullopt); }
  // The apply job works in physical pixels and the back end in logical ones. Rounding up keeps the
  // logical minimum from falling below the physical one: 401 pixels at scale 1.25 is 320.8, so 321
  // is set.
  Status set_min_size(std::uint32_t width, std::uint32_t height) override {
    const double s = desktop_.window_scale(kMain);
    return app_.backend().set_min_size(kMain, shell::Size{std::ceil(width / s), std::ceil(height / s)});
  }
  void move_resize(const Rect& target, std::function<void(Status)> settled) override {
    desktop_.move_resize(kMain, target, std::move(settled));
  }
  KeyState read_keys() override { return desktop_.keys(); }
  // A missing hook counts as not shown.
  bool overlay_shown() override { return hooks_.overlay_shown && hooks_.overlay_shown(); }
  // A missing hook counts as blocked, the opposite default from overlay_shown, so either hook
  // being absent stops an unforced move.
  bool motion_blocked() override { return !hooks_.motion_blocked || hooks_.motion_blocked(); }

 private:
  shell::App& app_;
  OverlayDesktop& desktop_;
  OverlayHooks& hooks_;
};

class AppProtectionPort final : public ProtectionPort {
 public:
  explicit AppProtectionPort(shell::App& app) : app_(app) {}
  bool has_window(const std::string& label) override { return app_.has_window(label); }
  Result<bool> is_visible(const std::string& label) override {
    auto st = app_.backend().window_state(label);
    if (!st) return fail(st.error());
    return st->visible;
  }
  Status set_capture_exclusion(const std::string& label, bool excluded) override {
    return app_.backend().set_content_protected(label, excluded);
  }
  Status set_skip_taskbar(const std::string& label, bool skip) override {
    return app_.backend().set_skip_taskbar(label, skip);
  }
  bool has_tray() override { return app_.backend().has_tray(kTray); }
  Status set_tray_visible(bool visible) override { return app_.backend().tray_set_visible(kTray, visible); }

 private:
  shell::App& app_;
};

// The worker's view of the program; every window step runs on the main thread.
class AppMotionEnv final : public MotionEnvironment {
 public:
  explicit AppMotionEnv(OverlayHost& host) : host_(host) {}
  runtime::Clock& clock() override { return *runtime::real_clock(); }
  bool overlay_shown() override { return host_.hooks().overlay_shown && host_.hooks().overlay_shown(); }
  bool motion_blocked() override { return !host_.hooks().motion_blocked || host_.hooks().motion_blocked(); }
  Result<OverlayLayout> read_layout() override {
    Result<OverlayLayout> layout = fail("window update worker disconnected");
    // The window rect and the monitor list are read in one main-thread job, so no other
    // main-thread work can change one between the two reads. The job's own error is passed on
    // before the layout is looked at.
    auto status = on_main(host_.app(), [&]() -> Status {
      if (!host_.app().has_window(kMain)) return fail("overlay main window is missing");
      auto rect = host_.desktop().outer_rect(kMain);
      if (!rect) return fail(rect.error());
      auto monitors = host_.desktop().monitors();
      if (!monitors) return fail(monitors.error());
      layout = build_overlay_layout(monitors->list, monitors->primary, *rect);
      return {};
    });
    if (!status) return fail(status.error());
    return layout;
  }
  // Turns the asynchronous apply into a blocking call: the caller waits on a one-slot channel
  // while the main thread does the work. Calling it on the main thread would block the very thread
  // that has to run the job.
  GeometryOutcome apply_geometry(const GeometryJob& job) override {
    auto [tx, rx] = runtime::bounded_channel<GeometryOutcome>(1);
    auto posted = host_.app().run_on_main([this, job, tx = std::move(tx)]() mutable {
      // The answer takes its own copy of the sender because it may run after this job has returned
      // and the job's captures are gone.
      apply_overlay_geometry(job, host_.window_port(), [tx](GeometryOutcome o) mutable { (void)tx.try_send(std::move(o)); });
    });
    if (!posted) return GeometryFailed{"dispatch overlay geometry: " + posted.error()};
    auto outcome = rx.recv();
    if (!outcome) return GeometryFailed{"overlay main-thread geometry response lost"};
    return std::move(*outcome);
  }
  KeyState read_keys() override {
    // The status of the job is ignored, so if it never runs the caller gets a default KeyState and
    // no error.
    KeyState keys;
    (void)on_main(host_.app(), [&]() -> Status {
      keys = host_.desktop().keys();
      return {};
    });
    return keys;
  }
  Status ensure_guide() override { return on_main(host_.app(), [this] { return host_.ensure_center_guide(); }); }
  Status show_guide(const GuideJob& job) override {
    return on_main(host_.app(), [this, &job] { return host_.show_center_guide(job); });
  }
  void hide_guide() override { host_.hide_center_guide(); }

 private:
  OverlayHost& host_;
};

}  // namespace

// The ordered JSON type keeps insertion order, so the order of these assignments is the order of
// the keys in the output.
OrderedJson pointer_bounds_json(const OverlayPointerBounds& b) {
  OrderedJson j = OrderedJson::object();
  j["minX"] = b.minX;
  j["minY"] = b.minY;
  j["maxX"] = b.maxX;
  j["maxY"] = b.maxY;
  j["x"] = b.x;
  j["y"] = b.y;
  j["width"] = b.width;
  j["height"] = b.height;
  j["dpr"] = b.dpr;
  j["generation"] = b.generation;
  return j;
}

config::WindowSettings center_guide_window() {
  config::WindowSettings w;
  w.label = kGuide;
  w.url = "center-guide.html";
  w.title = "";
  // Only a starting size; show_center_guide sets the real one for each job.
  w.width = 14;
  w.height = 400;
  // Sized by the motion worker (a non-resizable GTK window keeps the web view's own width).
  w.resizable = true;
  w.maximizable = false;
  w.minimizable = false;
  // Created hidden so that the minimum size, click-through and placement can be set before the
  // first showing.
  w.visible = false;
  w.decorations = false;
  w.transparent = true;
  w.shadow = false;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.focus = false;
  w.focusable = false;
  w.drag_drop = false;
  return w;
}

OverlayHost::OverlayHost(shell::App& app, std::unique_ptr<OverlayDesktop> desktop, OverlayHooks hooks, bool stealth)
    : app_(app),
      desktop_(std::move(desktop)),
      hooks_(std::move(hooks)),
      protection_(std::make_shared<ProtectionRuntime>(stealth)) {
  // The ports and the environment keep references into this host. The members they use are
  // declared before them and so are destroyed after them; keep that order when adding members.
  window_port_ = std::make_unique<AppWindowPort>(app_, *desktop_, hooks_);
  protection_port_ = std::make_unique<AppProtectionPort>(app_);
  env_ = std::make_unique<AppMotionEnv>(*this);
}

// The runtime is marked stopped before the join, and the join comes before any member is
// destroyed, because the thread runs worker_, which reaches this host through env_. joinable() is
// false when the worker was never started or its thread could not be created.
OverlayHost::~OverlayHost() {
  motion_->mark_stopped();
  if (worker_thread_.joinable()) worker_thread_.join();
}

std::shared_ptr<OverlayHost> OverlayHost::find(shell::App& app) { return app.state().try_get<OverlayHost>(); }

// The first callback holds its own reference to the motion runtime, but the second captures this,
// so the returned access must not be used after the host is gone.
MotionAccess OverlayHost::motion_access() {
  return MotionAccess{[rt = motion_] { return rt; },
                      [this] { return hooks_.overlay_shown && hooks_.overlay_shown(); }};
}

void OverlayHost::start_motion_worker() {
  worker_ = std::make_unique<MotionWorker>(motion_, *env_);
  // std::thread throws when the system cannot start a thread. The exception is handled here so
  // that the program goes on without overlay motion.
  try {
    worker_thread_ = std::thread([this] {
      runtime::set_current_thread_name("overlay-motion");
      worker_->run();
    });
  } catch (const std::exception& e) {
    // Without this mark, requests would be queued for a thread that does not exist.
    motion_->mark_stopped();
    log_fields(log::Level::error, kMotionLogTarget, "could not start overlay motion worker", {{"error", e.what()}});
  }
}

ProtectionPort& OverlayHost::protection_port() { return *protection_port_; }
OverlayWindowPort& OverlayHost::window_port() { return *window_port_; }

Status OverlayHost::apply_current_stealth_job() { return apply_current_stealth(*protection_, *protection_port_); }

Result<std::uint64_t> OverlayHost::take_capture_hold() {
  // The same lock is held by the reveals while they show a window and protect it, so a hold cannot
  // change the protection halfway through one of them.
  std::lock_guard apply(protection_->apply_lock);
  // The qualifier is needed: inside the class the plain name finds this member function and hides
  // the free one.
  return overlay::take_capture_hold(*protection_, *protection_port_);
}

Status OverlayHost::release_capture_hold(std::uint64_t id) {
  std::lock_guard apply(protection_->apply_lock);
  return overlay::release_capture_hold(*protection_, *protection_port_, id);
}

// ---- Centre guide (main thread) ----

Status OverlayHost::ensure_center_guide() {
  return platform::with_activation_guard([this]() -> Status {
    // Makes the call repeatable: an existing guide is left as it is.
    if (app_.has_window(kGuide)) return {};
    // The guide shows on top of the overlay while it moves: a shared screen must not show it
    // whenever the overlay itself is kept out of the capture.
    auto settings = center_guide_window();
    settings.content_protected = protection_->capture_exclusion_wanted();
    if (auto created = app_.create_window(settings); !created) return created;
    // The strip is narrower than a web view asks to be by default.
    if (auto s = app_.backend().set_min_size(kGuide, shell::Size{1, 1}); !s) return s;
    return desktop_->click_through(kGuide);
  });
}

// Places the guide strip in the middle of the job's bounds and shows it. A job that is no longer
// wanted ends as success, since being overtaken is not an error.
Status OverlayHost::show_center_guide(const GuideJob& job) {
  return platform::with_activation_guard([this, &job]() -> Status {
    // Wanted means that the job's generation is still current and the overlay is shown and not
    // blocked. A missing hook makes the answer no.
    auto wanted = [&] {
      return motion_->current_generation() == job.generation && hooks_.overlay_shown && hooks_.overlay_shown() &&
             !(!hooks_.motion_blocked || hooks_.motion_blocked());
    };
    if (!wanted()) return {};
    if (!app_.has_window(kGuide)) return fail("center guide missing");
    const double s = desktop_->window_scale(kGuide);
    // The strip is 14 × scale wide and centred in the bounds. At scale 1.5 in bounds 2560 wide
    // starting at 0, the width is 21 and x is (2560 - 21) / 2 = 1269.5, rounded to 1270.
    const std::uint32_t width = to_u32(14 * job.scale);
    const std::int32_t x = to_i32(job.bounds.x + (job.bounds.width - width) / 2);
    const std::int32_t y = to_i32(job.bounds.y);
    auto& b = app_.backend();
    // The back end takes logical pixels, so the physical values are divided by the scale of the
    // guide window, which is read separately from job.scale.
    if (auto st = b.set_position(kGuide, {x / s, y / s}); !st) return st;
    if (auto st = b.set_size(kGuide, {width / s, to_u32(job.bounds.height) / s}); !st) return st;
    // Asked again after the window calls, so a job overtaken meanwhile does not bring the guide
    // onto the screen.
    if (!wanted()) return {};
    // The mode or a capture hold may have changed since the guide was built or last shown.
    if (auto st = b.set_content_protected(kGuide, protection_->capture_exclusion_wanted()); !st) return st;
    // Shown last, when place, size and protection have already been set.
    return b.show(kGuide);
  });
}

// Posts the work and does not wait, so the motion worker is not held up by the main thread. Only a
// failed post is logged; an error from the hide itself is dropped.
void OverlayHost::hide_center_guide() {
  auto posted = app_.run_on_main([this] {
    if (app_.has_window(kGuide)) (void)app_.backend().hide(kGuide);
  });
  if (!posted) log_fields(log::Level::warn, kMotionLogTarget, "center guide hide failed", {{"error", posted.error()}});
}

// ---- Commands ----

Result<OrderedJson> OverlayHost::cancel_overlay_motion(std::optional<std::uint64_t> generation) {
  // The flag tells a missing generation apart from a given generation 0, which would otherwise
  // both arrive as 0.
  cancel_overlay_motion_generation(*motion_, generation.has_value(), generation.value_or(0));
  return null_json();
}

Result<OrderedJson> OverlayHost::set_overlay_geometry(double x, double y, double width, double height,
                                                      std::uint64_t generation) {
  if (!is_valid_physical_geometry(x, y, width, height)) return fail("invalid overlay physical geometry");
  // Carries the caller's generation, unlike set_overlay_height, which uses the one current at the
  // time of the call.
  return reply_to_null(request_overlay_motion(motion_access(), SetGeometry{{x, y, width, height}}, generation));
}

// Sends the same request as begin_overlay_pointer_gesture but keeps only the generation, which is
// all that the in-process drag needs. A reply that is neither a failure nor a gesture is reported
// as cancelled.
Result<std::uint64_t> OverlayHost::begin_pointer_gesture_request() {
  auto reply = request_overlay_motion(motion_access(), BeginGesture{});
  if (!reply) return fail(reply.error());
  if (auto* f = as_failed(*reply)) return fail(f->text);
  if (auto* g = std::get_if<ReplyGesture>(&*reply)) return g->bounds.generation;
  return fail("overlay pointer gesture cancelled");
}

Result<OrderedJson> OverlayHost::begin_overlay_pointer_gesture() {
  auto reply = request_overlay_motion(motion_access(), BeginGesture{});
  if (!reply) return fail(reply.error());
  if (auto* f = as_failed(*reply)) return fail(f->text);
  if (auto* g = std::get_if<ReplyGesture>(&*reply)) return pointer_bounds_json(g->bounds);
  return fail("overlay pointer gesture cancelled");
}

Result<OrderedJson> OverlayHost::set_overlay_height(double height, bool grow_only) {
  // The finite test is needed for not-a-number, which compares false with both limits and would
  // pass them. Heights of exactly 1 and 100,000 are accepted.
  if (!std::isfinite(height) || height < 1 || height > 100'000) return fail("invalid overlay logical height");
  return reply_to_null(
      request_overlay_motion(motion_access(), SetHeight{grow_only, height}, motion_->current_generation()));
}

Result<OrderedJson> OverlayHost::overlay_window_command(const std::string& action, bool accelerated) {
  // Unknown names are refused here, before a request is posted. A new action has to be added to
  // this test as well as to the code that carries it out.
  if (!parse_overlay_direction(action) && action != "monitor-previous" && action != "monitor-next" && action != "reset")
    return fail("unknown overlay window action");
  return reply_to_null(request_overlay_motion(motion_access(), WindowAction{accelerated, action}));
}

Result<OrderedJson> OverlayHost::get_stealth_mode() { return OrderedJson(protection_->stealth_enabled()); }

Result<OrderedJson> OverlayHost::set_stealth_mode(bool enabled) {
  StealthEffects effects;
  effects.save = [](bool on) { save_stealth_state(on); };
  effects.emit_changed = [this](bool on) -> Status {
    return app_.emit(kStealthChangedEvent, shell::Json(on));
  };
  // The whole change runs as one main-thread job. The caller waits for it, so the effects and the
  // flag can be captured by reference.
  auto status = on_main(
      app_, [&] { return apply_stealth_mode(*protection_, *protection_port_, enabled, effects); },
      "protection UI worker disconnected");
  if (!status) return fail(status.error());
  return null_json();
}

// ---- Native drag: an in-process loop on the pointer ----

void OverlayHost::finish_drag(std::uint64_t generation, Status) {
  // Passes the drag's own generation, so the cancellation is tied to that gesture.
  cancel_overlay_motion_generation(*motion_, true, generation);
}

// Moves the overlay with the pointer until the primary button is released. It opens a gesture to
// get a generation, then a main-thread job records where the pointer and window started and sets
// up a repeated callback that does the moving. The calling thread waits for the whole drag, so it
// must not be the main thread.
Result<OrderedJson> OverlayHost::start_overlay_drag() {
  auto generation = begin_pointer_gesture_request();
  if (!generation) return fail(generation.error());
  const std::uint64_t gen = *generation;
  auto [tx, rx] = runtime::bounded_channel<Status>(1);
  // Shared by the posted job, the repeated callback and finish, and held by shared_ptr because the
  // callback runs on after the job has returned. start and origin are filled in before the
  // callback is set up, so it can read start without a test.
  struct Drag {
    runtime::Sender<Status> outcome;
    std::optional<Rect> start;
    PointerState origin;
    bool finished = false;
  };
  auto drag = std::make_shared<Drag>(Drag{std::move(tx), std::nullopt, {}, false});
  // Keeps the host alive for as long as a callback of the drag exists. The host must itself be
  // owned by a shared_ptr, or shared_from_this throws.
  auto self = shared_from_this();
  // Reports once, since a second call stops at the finished flag. The generation is cancelled
  // before the answer is sent, so the gesture has been ended by the time the waiting caller wakes.
  auto finish = [self, gen](Drag& d, Status outcome) {
    if (d.finished) return;
    d.finished = true;
    self->finish_drag(gen, outcome);
    (void)d.outcome.try_send(std::move(outcome));
    d.outcome = {};
  };
  // Turns false when another generation takes over, the overlay is no longer shown, or motion
  // becomes blocked; each of these ends the drag.
  auto wanted = [self, gen] {
    return self->motion_->current_generation() == gen && self->hooks_.overlay_shown && self->hooks_.overlay_shown() &&
           !(!self->hooks_.motion_blocked || self->hooks_.motion_blocked());
  };
  auto posted = app_.run_on_main([self, drag, finish, wanted] {
    if (!self->app_.has_window(kMain)) return finish(*drag, fail("overlay main window is missing"));
    auto pointer = self->desktop_->pointer();
    if (!pointer) return finish(*drag, fail(pointer.error()));
    // A short click may be over before this job runs. That ends as success with the window
    // untouched.
    if (!pointer->primary_down || !wanted()) return finish(*drag, {});
    auto start = self->desktop_->outer_rect(kMain);
    if (!start) return finish(*drag, fail(start.error()));
    drag->start = *start;
    drag->origin = *pointer;
    // The callback returns true to go on and false to stop; each path that stops has already
    // called finish.
    self->desktop_->every(8, [self, drag, finish, wanted]() -> bool {
      if (drag->finished) return false;
      if (!self->app_.has_window(kMain)) {
        finish(*drag, fail("overlay closed during drag"));
        return false;
      }
      auto p = self->desktop_->pointer();
      if (!p || !p->primary_down || !wanted()) {
        finish(*drag, {});  // released, or superseded: the window stays where it is
        return false;
      }
      // Worked out from the start and the total pointer travel, not from the last position, so
      // rounding and snapping do not add up and the pointer can pull the window out of the snap
      // again. With the window starting at x 100 and the pointer going from 500 to 530, x is 130.
      double x = drag->start->x + (p->x - drag->origin.x);
      const double y = drag->start->y + (p->y - drag->origin.y);
      // When the monitors cannot be read or none is usable, the window still follows the pointer,
      // just without the snap.
      if (auto monitors = self->desktop_->monitors(); monitors) {
        auto list = usable_monitors(monitors->list, monitors->primary);
        if (list) {
          const Rect proposed{x, y, drag->start->width, drag->start->height};
          const auto& m = (*list)[best_overlap_monitor(*list, proposed)];
          // The x at which the overlay sits in the middle of the whole monitor. For a 560 wide
          // overlay on a 1920 wide monitor at 0 with scale 1 it is 680, so an x from 668 to 692
          // snaps to 680. Only x snaps; y follows the pointer.
          const double centre_left = (m.bounds.width - proposed.width) * 0.5 + m.bounds.x;
          if (std::fabs(x - centre_left) <= kSnapLogical * m.scale) x = std::round(centre_left);
        }
      }
      (void)self->desktop_->move(kMain, double(to_i32(x)), double(to_i32(y)));
      // The result of the move is ignored, so one failed move does not end the drag.
      return true;
    });
  });
  if (!posted) {
    // The job was not accepted, so finish will not run; the gesture opened above has to be ended
    // here.
    cancel_overlay_motion_generation(*motion_, true, gen);
    return fail(posted.error());
  }
  auto outcome = rx.recv();
  if (!outcome) return fail("overlay drag dispatch disconnected");
  if (!*outcome) return fail(outcome->error());
  return null_json();
}

// ---- Surfaces ----

Result<OverlayMotionReply> OverlayHost::overlay_motion_request(MotionPayload request) {
  auto reply = request_overlay_motion(motion_access(), std::move(request));
  if (!reply) {
    // Only a lost worker stays an error of the Result; other errors become a ReplyFailed, so
    // callers have to check both. The match is on the exact text, so rewording that message where
    // it is made would break this branch.
    if (reply.error() == "overlay motion worker disconnected") return fail(reply.error());
    return OverlayMotionReply{ReplyFailed{reply.error()}};
  }
  return reply;
}

// Pauses motion, notes the window's position, hides the window and records it as parked. The pause
// comes first so that the position is not read while the worker is still moving the window. The
// parked state is written only after the hide has succeeded.
Status OverlayHost::ensure_overlay_visible() {
  auto paused = overlay_motion_request(Pause{});
  if (!paused) return fail(paused.error());
  if (auto* f = as_failed(*paused)) return fail(f->text);
  std::pair<std::int32_t, std::int32_t> position{48, 48};
  auto put_away = on_main(app_, [&]() -> Status {
    auto st = app_.backend().window_state(kMain);
    if (!st) return fail(st.error());
    if (st->visible) {
      auto rect = desktop_->outer_rect(kMain);
      if (!rect) return fail(rect.error());
      position = {to_i32(rect->x), to_i32(rect->y)};
    } else {
      // The state of a hidden window is in logical pixels, while the parked position is physical:
      // a logical x of 100 at scale 1.5 is stored as 150.
      const double s = desktop_->window_scale(kMain);
      position = {to_i32(st->x * s), to_i32(st->y * s)};
    }
    // On X11 the overlay is put away by unmapping it; its position stays for the next showing.
    return app_.backend().hide(kMain);
  });
  if (!put_away) return put_away;
  if (hooks_.set_parked) hooks_.set_parked(position, true);
  return {};
}

// A hidden overlay is first parked through ensure_overlay_visible, then mapped and protected, and
// finally placed by a Restore request to the worker. One that is already visible skips the parking
// but still goes through the other steps.
Status OverlayHost::show_overlay_surface(bool focus) {
  bool visible = false;
  if (auto asked = on_main(app_, [&]() -> Status {
        auto st = app_.backend().window_state(kMain);
        if (!st) return fail(st.error());
        visible = st->visible;
        return {};
      });
      !asked)
    return asked;
  if (!visible)
    if (auto parked = ensure_overlay_visible(); !parked) return parked;
  auto shown = on_main(app_, [this]() -> Status {
    return platform::with_activation_guard([this]() -> Status {
      // Held from the showing to the protection, so that no other holder of the lock can change
      // the protection in between.
      std::lock_guard apply(protection_->apply_lock);
      auto& b = app_.backend();
      if (auto s = b.unminimize(kMain); !s) return s;
      if (auto s = b.show(kMain); !s) return s;
      auto st = b.window_state(kMain);
      if (!st) return fail(st.error());
      // The state is read back because a show that reports success may still leave the window
      // hidden or minimized.
      if (!st->visible || st->minimized) return fail("overlay surface did not become visible");
      return apply_window_stealth(*protection_, *protection_port_, protection_->stealth_enabled());
    });
  });
  if (!shown) return shown;
  const auto position = hooks_.parked_position ? hooks_.parked_position() : std::nullopt;
  // With no hook or no remembered position, the overlay is restored from 48, 48.
  const auto [x, y] = position.value_or(std::pair<std::int32_t, std::int32_t>{48, 48});
  auto restored = overlay_motion_request(Restore{x, y});
  if (!restored) return fail(restored.error());
  if (auto* f = as_failed(*restored)) return fail(f->text);
  // Cleared only once Restore has succeeded; after a failure the overlay stays recorded as parked
  // and its position is kept for the next attempt.
  if (hooks_.set_parked) hooks_.set_parked(std::nullopt, false);
  if (hooks_.restore_overlay_topmost) hooks_.restore_overlay_topmost();
  // Focus is taken in a job of its own, outside the activation guard that covers the showing.
  if (focus) return on_main(app_, [this] { return app_.backend().focus(kMain); });
  return {};
}

namespace {

// Keeps a window inside the work area of its monitor (the one it overlaps most, else the
// primary). Logical pixels, as the back end reports monitors.
Status keep_window_on_monitor(shell::App& app, const std::string& label) {
  auto& b = app.backend();
  auto st = b.window_state(label);
  if (!st) return fail(st.error());
  // A maximized window is left alone, as moving or resizing it would work against that state.
  if (st->maximized) return {};
  const auto monitors = b.monitors();
  const shell::MonitorInfo* chosen = nullptr;
  double best = 0;
  for (const auto& m : monitors) {
    const double w = std::max(0.0, std::min(st->x + st->width, m.work_position.x + m.work_size.width) -
                                       std::max(st->x, m.work_position.x));
    const double h = std::max(0.0, std::min(st->y + st->height, m.work_position.y + m.work_size.height) -
                                       std::max(st->y, m.work_position.y));
    // With best starting at 0 and a strict comparison, a monitor that only touches the window is
    // not chosen, and the first of equal overlaps wins.
    if (w * h > best) {
      best = w * h;
      chosen = &m;
    }
  }
  if (!chosen)
    for (const auto& m : monitors)
      if (m.primary) chosen = &m;
  if (!chosen) return fail("monitor unavailable");
  // The size is capped before the position is worked out. This keeps the upper limit of the clamps
  // below from falling under the lower one, which std::clamp does not allow.
  const double width = std::min(st->width, chosen->work_size.width);
  const double height = std::min(st->height, chosen->work_size.height);
  // In a work area 1920 wide starting at 0, a 400 wide window at x 1800 is moved to 1520, so that
  // its right edge meets the edge of the area.
  const double x = std::clamp(st->x, chosen->work_position.x, chosen->work_position.x + chosen->work_size.width - width);
  const double y =
      std::clamp(st->y, chosen->work_position.y, chosen->work_position.y + chosen->work_size.height - height);
  if (x == st->x && y == st->y && width == st->width && height == st->height) return {};
  if (auto s = b.set_position(label, {x, y}); !s) return s;
  return b.set_size(label, {width, height});
}

}  // namespace

// Shows a window under the activation guard, in one of two orders. A visible one is brought into
// its work area and then shown; a hidden one is shown first, then brought in, and hidden again if
// a step fails.
Status OverlayHost::reveal_home_preserving_focus(const std::string& label) {
  return platform::with_activation_guard([&]() -> Status {
    auto& b = app_.backend();
    auto st = b.window_state(label);
    if (!st) return fail(st.error());
    // Shows the window and protects it under one hold of the lock, and fails if the state read
    // back is still hidden or minimized.
    auto show_checked = [&]() -> Status {
      std::lock_guard apply(protection_->apply_lock);
      if (auto s = b.show(label); !s) return s;
      auto now = b.window_state(label);
      if (!now) return fail(now.error());
      if (!now->visible || now->minimized) return fail("home surface did not become visible");
      return apply_window_stealth(*protection_, *protection_port_, protection_->stealth_enabled());
    };
    // There is no rollback here: the window was on screen before the call, so a failed step must
    // not hide it.
    if (st->visible) {
      if (auto s = b.unminimize(label); !s) return s;
      if (auto s = keep_window_on_monitor(app_, label); !s) return s;
      if (auto s = show_checked(); !s) return s;
      if (hooks_.restore_overlay_topmost) hooks_.restore_overlay_topmost();
      return {};
    }
    // Hidden: X keeps the unmapped window's placement, so it maps where it was; roll back to
    // hidden when a step fails.
    Status step = b.unminimize(label);
    // Each step runs only if the one before it succeeded, so step ends up holding the first error.
    if (step) step = show_checked();
    if (step) step = keep_window_on_monitor(app_, label);
    if (!step) {
      // A failed rollback is only logged; the caller gets the error that made it necessary.
      if (auto rollback = b.hide(label); !rollback)
        log_fields(log::Level::error, kVisibilityTarget, "window reveal rollback failed", {{"error", rollback.error()}});
      return step;
    }
    if (hooks_.restore_overlay_topmost) hooks_.restore_overlay_topmost();
    return {};
  });
}

void OverlayHost::overlay_moved() {
  // Moves are not passed on while the overlay is not shown, and a missing hook counts as not
  // shown.
  if (!hooks_.overlay_shown || !hooks_.overlay_shown()) return;
  // Fire and forget: the receiver is dropped at once; errors are ignored.
  (void)post_overlay_motion_request(*motion_, WindowMoved{}, motion_->current_generation());
}

}  // namespace virel::overlay
