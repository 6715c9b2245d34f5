/*
 * Connects the global-shortcut logic in settings to the program's windows, hot keys and overlay.
 * wire_shortcuts fills the neighbour hooks and the settings commands; they look up ShortcutRuntime
 * and VisibilityRuntime in the managed state, so register_visibility_and_motion has to run before
 * the worker is started. Messages go through the runtime's sender to one worker thread, where
 * ShortcutWorker handles them and acts through ProgramShortcutPort. Window and hot-key calls made
 * by the ports are handed to the main thread and waited for. Surface jobs of other code travel in
 * the same queue, so they run in turn with the shortcut work.
 */
#include "app/shortcut_wiring.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include "app/home_window.hpp"
#include "logging/log_fields.hpp"
#include "app/window_helpers.hpp"
#include "detector/prompt.hpp"
#include "overlay/host.hpp"
#include "platform/activation_guard.hpp"
#include "platform/foreground_x11.hpp"
#include "platform/hotkeys.hpp"
#include "runtime/async_runtime.hpp"
#include "settings/quick_settings.hpp"
#include "settings/shortcut_worker.hpp"
#include "settings/visibility.hpp"
#include "shell/main_thread.hpp"
#include "shell/plugins.hpp"

namespace virel::app {

namespace {

using settings::ShortcutRuntime;
using settings::VisibilityRuntime;

// Null until register_visibility_and_motion has stored the runtime. Callers test it or hand the
// raw pointer, possibly null, to the settings functions.
std::shared_ptr<ShortcutRuntime> shortcut_runtime(shell::App& app) { return app.state().try_get<ShortcutRuntime>(); }
std::shared_ptr<VisibilityRuntime> visibility_runtime(shell::App& app) {
  return app.state().try_get<VisibilityRuntime>();
}

// A main-thread job's outcome, with the shell's text when it could not run.
Status on_main(shell::App& app, std::function<Status()> job) {
  auto r = shell::run_on_main_blocking(app, std::move(job));
  if (r.outcome == shell::JobOutcome::disconnected) return fail("window update worker disconnected");
  return r.status;
}

template <class T>
T on_main_value(shell::App& app, std::function<T()> query, T fallback) {
  // Starting from the fallback is what makes it safe to ignore the job's outcome: if the query
  // never runs, the fallback is returned unchanged.
  T value = fallback;
  (void)shell::run_on_main_blocking(app, [&]() -> Status {
    value = query();
    return {};
  });
  return value;
}

// Keeps the error and drops the JSON answer, for callers that need only success or failure.
Status status_of(const Result<overlay::OrderedJson>& r) {
  if (!r) return fail(r.error());
  return {};
}

// The rule the worker uses for "the overlay counts as shown": not hidden by the toggle, a current
// meeting, not parked, and the overlay window visible and not minimised.
bool overlay_surface_shown(shell::App& app) {
  // The checks that need only stored facts come first; the window itself is asked last, as that
  // costs a blocking trip to the main thread. A missing visibility runtime does not count as
  // hidden.
  if (auto vis = visibility_runtime(app); vis && vis->surfaces_hidden()) return false;
  if (!find_webview_window(app, "main")) return false;
  auto state = try_app_state(app);
  if (!state) return false;
  // Both facts are read inside one with call, so they describe the same moment.
  const bool free_meeting =
      state->with([](core::AppStateFields& f) { return !f.overlay_reveal_blocking && f.current_meeting_id.has_value(); });
  if (!free_meeting) return false;
  return on_main_value<bool>(
      app,
      [&app] {
        auto st = app.backend().window_state("main");
        return st && st->visible && !st->minimized;
      },
      false);
}

// Gives the visibility logic its view of the meeting, the windows and the overlay. It keeps no
// state beyond the reference to the application, which must outlive it, and looks everything else
// up on each call.
class ProgramVisibilityPort final : public settings::VisibilityPort {
 public:
  explicit ProgramVisibilityPort(shell::App& app) : app_(app) {}

  std::optional<std::string> current_meeting_id() override {
    auto state = try_app_state(app_);
    if (!state) return std::nullopt;
    return state->with([](core::AppStateFields& f) { return f.current_meeting_id; });
  }
  // Without AppState the overlay counts as parked, the cautious answer: nothing is known that
  // would allow it to be revealed.
  bool overlay_parked() override {
    auto state = try_app_state(app_);
    return !state || state->with([](core::AppStateFields& f) { return f.overlay_reveal_blocking; });
  }
  bool window_exists(const std::string& label) override { return find_webview_window(app_, label); }
  bool surface_on_screen(const std::string& label) override {
    return on_main_value<bool>(
        app_,
        [&] {
          auto st = app_.backend().window_state(label);
          if (!st) return false;
          // Scales to physical pixels, rounding halves away from zero: 101 at scale 1.5 is 151.5
          // and becomes 152.
          auto physical = [](double v, double scale) { return static_cast<std::int64_t>(std::llround(v * scale)); };
          settings::PixelBox window{physical(st->x, st->scale), physical(st->y, st->scale),
                                    physical(st->width, st->scale), physical(st->height, st->scale)};
          std::vector<settings::PixelBox> monitors;
          // Each monitor is converted with its own scale and the window with its own, so the boxes
          // can be compared when monitors differ in scale.
          for (const auto& m : app_.backend().monitors())
            monitors.push_back({physical(m.position.x, m.scale), physical(m.position.y, m.scale),
                                physical(m.size.width, m.scale), physical(m.size.height, m.scale)});
          return settings::surface_on_screen(st->visible, st->minimized, window, monitors);
        },
        false);
  }
  Status show_overlay_surface() override {
    auto host = overlay::OverlayHost::find(app_);
    if (!host) return fail("overlay motion is not initialized");
    return host->show_overlay_surface(false);
  }
  Status run_window_update(bool focus) override { return app::run_window_update(app_, focus); }
  Status park_overlay() override {
    auto host = overlay::OverlayHost::find(app_);
    if (!host) return fail("overlay motion is not initialized");
    return host->ensure_overlay_visible();
  }
  Status hide_home() override {
    return on_main(app_, [this]() -> Status {
      // The guard spans both the hide and the check after it.
      return platform::with_activation_guard([this]() -> Status {
        if (auto hidden = app_.backend().hide("home"); !hidden) return hidden;
        auto st = app_.backend().window_state("home");
        if (!st) return fail(st.error());
        // A hide that reports success is not taken at its word: the state is read back, and a
        // window still visible turns the result into a failure.
        if (st->visible) return fail("home surface remained visible");
        return {};
      });
    });
  }
  bool toggle_registered() override {
    auto rt = shortcut_runtime(app_);
    return rt && rt->toggle_registered.load();
  }
  void close_meeting_prompt() override { detector::hide_meeting_prompt(app_); }

 private:
  shell::App& app_;
};

// The worker's hands in the program: hot keys, window facts, overlay motion and events. It is
// created on the worker thread and lives as long as the message loop; its own
// ProgramVisibilityPort serves toggle_assistant_surfaces.
class ProgramShortcutPort final : public settings::ShortcutPort {
 public:
  explicit ProgramShortcutPort(shell::App& app) : app_(app), visibility_(app) {}

  Status register_hot_key(const settings::PlannedShortcut& entry, const std::string& text) override {
    auto hooks = app_.state().try_get<shell::GlobalShortcutHooks>();
    if (!hooks) return fail("global shortcut plugin is not initialized");
    // The id comes from the accelerator's hot_key_id(), and unregister_hot_key derives it the same
    // way. The two must stay in step, or a registered key could not be released.
    platform::HotKey key{entry.accelerator.hot_key_id(), hot_key_modifiers(entry.accelerator.modifiers),
                         std::string(settings::shortcut_key_name(entry.accelerator.key)), text};
    return on_main(app_, [&] { return hooks->register_shortcut(key); });
  }
  Status unregister_hot_key(const settings::PlannedShortcut& entry, const std::string&) override {
    auto hooks = app_.state().try_get<shell::GlobalShortcutHooks>();
    if (!hooks) return fail("global shortcut plugin is not initialized");
    const std::uint32_t id = entry.accelerator.hot_key_id();
    return on_main(app_, [&] { return hooks->unregister_shortcut(id); });
  }
  std::optional<settings::ShortcutWindowView> window(std::string_view label) override {
    // Stays empty when the window is missing, its state cannot be read or the job did not run, so
    // the caller cannot tell these cases apart.
    std::optional<settings::ShortcutWindowView> view;
    (void)shell::run_on_main_blocking(app_, [&]() -> Status {
      if (!app_.has_window(label)) return {};
      auto st = app_.backend().window_state(label);
      if (!st) return {};
      // The foreground test runs in the same main-thread job as the state read, so the three facts
      // belong together.
      view = settings::ShortcutWindowView{st->visible, st->minimized,
                                          platform::x11::is_foreground_window(st->native_id)};
      return {};
    });
    return view;
  }
  bool window_exists(std::string_view label) override { return find_webview_window(app_, label); }
  bool overlay_surface_shown() override { return app::overlay_surface_shown(app_); }
  void stop_overlay_motion() override { neighbours(app_)->stop_overlay_motion(app_); }
  void set_reduced_motion(bool on) override {
    // Without an overlay host the setting is dropped silently, as there is no motion to adjust.
    if (auto host = overlay::OverlayHost::find(app_)) host->motion()->set_reduced_motion(on);
  }
  Status emit(std::string_view event, const json::OrderedJson& payload) override {
    return app_.emit(std::string(event), payload);
  }
  Status toggle_assistant_surfaces() override {
    auto runtime = visibility_runtime(app_);
    if (!runtime) return fail("window visibility runtime is not initialized");
    return settings::toggle_assistant_surfaces(*runtime, visibility_);
  }
  Status overlay_window_action(const std::string& id, bool accelerated) override {
    auto host = overlay::OverlayHost::find(app_);
    if (!host) return fail("overlay motion is not initialized");
    return status_of(host->overlay_window_command(id, accelerated));
  }
  Status held_direction(overlay::HeldDirection request) override {
    auto host = overlay::OverlayHost::find(app_);
    if (!host) return fail("overlay motion worker disconnected");
    // Failure can come at two levels: the request itself may fail, or it may be answered with a
    // reply that carries a failure. Both become an error status here.
    auto reply = host->overlay_motion_request(std::move(request));
    if (!reply) return fail(reply.error());
    if (auto* failed = overlay::as_failed(*reply)) return fail(failed->text);
    return {};
  }

 private:
  // Translates modifier bits one by one, because the settings and platform masks are separate sets
  // of constants. Control with Shift gives kHotKeyControl | kHotKeyShift; a bit outside the four
  // is dropped.
  static std::uint32_t hot_key_modifiers(std::uint32_t m) {
    std::uint32_t out = 0;
    if (m & settings::kModAlt) out |= platform::kHotKeyAlt;
    if (m & settings::kModControl) out |= platform::kHotKeyControl;
    if (m & settings::kModShift) out |= platform::kHotKeyShift;
    if (m & settings::kModSuper) out |= platform::kHotKeySuper;
    return out;
  }

  shell::App& app_;
  ProgramVisibilityPort visibility_;
};

// The `assistant-shortcuts` thread's owner, kept as managed state: the thread is joined at the
// exit (stop), never left running on its own with the application handle.
class ShortcutWorkerThread {
 public:
  // Destroying a std::thread that is still joinable terminates the program, so the join must
  // happen even if nobody called stop().
  ~ShortcutWorkerThread() { stop(); }

  Status start(shell::App& app, std::shared_ptr<ShortcutRuntime> runtime) {
    std::lock_guard lock(mutex_);
    // A second start while a thread is held does nothing and reports success, so there is one
    // worker and one queue.
    if (thread_.joinable()) return {};
    runtime_ = runtime;
    auto [tx, rx] = runtime::unbounded_channel<settings::ShortcutWorkerMessage>();
    // The sender is installed before the thread exists. Messages sent from now on wait in the
    // unbounded queue until the worker reaches its loop.
    runtime->set_sender(std::move(tx));
    auto loaded = settings::load_quick_settings();
    // Unreadable settings do not prevent the start: the default bindings are used instead.
    settings::GlobalShortcutSettings bindings =
        loaded ? loaded->global_shortcuts : settings::default_global_shortcuts();
    try {
      // The lambda shares ownership of the runtime but holds the application and this object by
      // reference, which is why the thread has to be joined before either goes away.
      thread_ = std::thread([this, &app, runtime, queue = std::move(rx), bindings]() mutable {
        runtime::set_current_thread_name("assistant-shortcuts");
        ProgramShortcutPort port(app);
        settings::ShortcutWorker worker(*runtime, port, std::move(bindings));
        worker.start();
        // The loop ends when recv has nothing more to give or when stop() has set the flag; in the
        // second case the message just received is dropped unserved.
        while (auto message = queue.recv()) {
          if (stopping_.load()) break;
          worker.handle(std::move(*message));
        }
        // The receiving end closes here: later messages are refused at once, their replies closed.
      });
    } catch (const std::exception& e) {
      // std::thread throws when the system cannot start a thread. thread_ is then still empty, so
      // start can be called again.
      return fail(e.what());
    }
    return {};
  }

  // Finishes the message in hand, drops the queued ones and joins the thread. Once the event loop
  // has ended, every main-thread wait of the worker is answered at once, so this does not hang.
  void stop() {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    // The flag must be set before the wake-up message is sent. In the other order the worker could
    // serve that message, go back to waiting and leave the join hanging.
    stopping_.store(true);
    // Any message wakes a worker waiting for one; it sees the stop before serving it.
    (void)runtime_->enqueue(settings::Resync{});
    // The join happens with mutex_ held, so the worker must never take that mutex.
    thread_.join();
  }

 private:
  // Guards thread_ and runtime_ between start and stop.
  std::mutex mutex_;
  // Kept so that stop() can send its wake-up message.
  std::shared_ptr<ShortcutRuntime> runtime_;
  std::thread thread_;
  // Atomic because the worker reads it without the mutex.
  std::atomic<bool> stopping_{false};
};

Status start_worker(shell::App& app) {
  auto runtime = shortcut_runtime(app);
  if (!runtime) return fail("shortcut runtime is not registered");
  app.state().manage(std::make_shared<ShortcutWorkerThread>());  // keeps an earlier one
  // The owner is fetched again, since the managed one may be an earlier object and not the one
  // just made.
  return app.state().try_get<ShortcutWorkerThread>()->start(app, runtime);
}

void stop_worker(shell::App& app) {
  // No owner means that the worker was never started, and there is nothing to stop.
  if (auto owner = app.state().try_get<ShortcutWorkerThread>()) owner->stop();
}

core::CommandResult snapshot_answer(Result<settings::ShortcutSnapshot> snapshot) {
  if (!snapshot) return fail(snapshot.error());
  return settings::shortcut_snapshot_json(*snapshot);
}

core::CommandResult null_answer(Status status) {
  if (!status) return fail(status.error());
  return core::Json(nullptr);
}

}  // namespace

void settle_shortcuts(shell::App& app) {
  auto runtime = shortcut_runtime(app);
  // The sync is queued first and the read after it. The snapshot is discarded, as the read is made
  // only for its wait.
  settings::enqueue_shortcut_sync(runtime.get());
  (void)settings::get_global_shortcuts(runtime.get());
}

void wire_shortcuts(core::CommandServices& s, Neighbours& n) {
  // The earlier hook is copied and called after both runtimes are stored, so it can already find
  // them. Assigning this hook again later would lose the registration.
  n.register_visibility_and_motion = [next = n.register_visibility_and_motion](shell::App& app) {
    app.state().manage(std::make_shared<ShortcutRuntime>());
    app.state().manage(std::make_shared<VisibilityRuntime>());
    if (next) next(app);
  };
  n.start_shortcut_worker = start_worker;
  n.stop_shortcut_worker = stop_worker;
  // The status tells only whether the job was queued. A caller that needs the job's result must
  // carry it back itself, as hide_overlay does with a promise.
  n.enqueue_surface_job = [](shell::App& app, app::SurfaceJob job) -> Status {
    return settings::enqueue_shortcut_message(shortcut_runtime(app).get(),
                                              settings::SurfaceJob{[&app, job = std::move(job)] { job(app); }});
  };
  n.enqueue_shortcut_sync = [](shell::App& app) { settings::enqueue_shortcut_sync(shortcut_runtime(app).get()); };
  n.clear_visibility_hide = [](shell::App& app) {
    if (auto vis = visibility_runtime(app)) vis->clear();
  };
  n.on_global_shortcut = [](shell::App& app, std::uint32_t id, shell::ShortcutState state) {
    // The shell's key state is mapped to the settings' own type; whatever is not pressed counts as
    // released.
    settings::on_global_shortcut(shortcut_runtime(app).get(), id,
                                 state == shell::ShortcutState::pressed ? settings::KeyState::pressed
                                                                        : settings::KeyState::released);
  };
  n.settle_shortcuts = settle_shortcuts;
  n.hot_key_registrar = [] { return std::shared_ptr<platform::HotKeyRegistrar>(platform::make_x11_hot_keys()); };

  auto& c = s.settings;
  c.set_global_shortcuts = [](core::CommandEnv& env, core::Json value, std::optional<std::uint64_t> revision) -> core::CommandResult {
    // The value is decoded before the runtime is involved, so malformed settings are refused
    // without reaching the worker.
    auto decoded = settings::deserialize_global_shortcut_settings(value);
    if (!decoded) return fail(decoded.error());
    return snapshot_answer(settings::set_global_shortcuts(shortcut_runtime(env.app).get(), *decoded, revision));
  };
  c.get_global_shortcuts = [](core::CommandEnv& env) -> core::CommandResult {
    return snapshot_answer(settings::get_global_shortcuts(shortcut_runtime(env.app).get()));
  };
  c.set_shortcut_context = [](core::CommandEnv& env, std::string context, bool reduced) -> core::CommandResult {
    auto parsed = settings::parse_shortcut_context(context);
    if (!parsed) return fail(parsed.error());
    // The calling window's label goes along with the context, so the runtime knows which window
    // reported it.
    return null_answer(settings::set_shortcut_context(shortcut_runtime(env.app).get(), env.window_label, *parsed, reduced));
  };
  c.set_overlay_shortcut_cancel_enabled = [](core::CommandEnv& env, bool enabled) -> core::CommandResult {
    return null_answer(settings::set_overlay_shortcut_cancel_enabled(shortcut_runtime(env.app).get(), enabled));
  };

  // Whether a registered shortcut can bring the windows back (home_minimize refuses to minimise
  // home in stealth mode without one).
  n.return_shortcut_registered = [](shell::App& app) {
    auto runtime = shortcut_runtime(app);
    return runtime && runtime->toggle_registered.load();
  };
}

}  // namespace virel::app
