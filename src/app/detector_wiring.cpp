/*
 * Runs the meeting detector on its own thread and connects it to the prompt window and the prompt
 * commands. The loop asks a port for audio sessions and their processes, and the port passes
 * prompt work on to the MeetingPrompt, which acts through a desktop adapter. Window and monitor
 * work is posted to the event-loop thread while the caller waits. The commands and the detector
 * thread share one prompt and one state, both registered with the app before the thread starts.
 */
#include "app/detector_wiring.hpp"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <optional>
#include <thread>

#include "core/arg_decoder.hpp"
#include "logging/log_fields.hpp"
#include "app/window_helpers.hpp"
#include "config/app_config.hpp"
#include "detector/detector_loop.hpp"
#include "overlay/host.hpp"
#include "platform/activation_guard.hpp"
#include "platform/audio_sessions.hpp"
#include "platform/desktop_x11.hpp"
#include "platform/processes.hpp"
#include "runtime/async_runtime.hpp"
#include "settings/quick_settings.hpp"
#include "settings/visibility.hpp"
#include "shell/main_thread.hpp"
#ifdef VIREL_TEST_HOOKS
#include "shell/test_control.hpp"
#endif

namespace virel::app {

namespace {

using detector::kPromptLabel;

// The detector thread's pass counter beside its prompt (diagnostics for tests).
struct DetectorHost {
  std::shared_ptr<detector::MeetingPrompt> prompt;
  // Atomic because the detector thread adds to it while the test operation reads it from
  // elsewhere.
  std::atomic<std::uint64_t> passes{0};  // finished detector passes (diagnostics)
};

std::shared_ptr<detector::MeetingPrompt> find_prompt(shell::App& app) { return detector::find_meeting_prompt(app); }

// Describes the prompt's window but doesn't create it. The window starts hidden, so it can be
// positioned and given its capture protection before topmost_now shows it.
config::WindowSettings prompt_window(shell::App& app, const std::string& url, bool excluded) {
  config::WindowSettings w = new_webview_window_builder(app, kPromptLabel, url);
  w.title = localize_for_ui(app, config::kProductName);
  // emplace returns a reference to the stored value, so one statement sets both the minimum and
  // the initial size.
  w.width = w.min_width.emplace(detector::kPromptWidth);
  w.height = w.min_height.emplace(detector::kPromptHeight);
  w.max_width = detector::kPromptWidth;
  w.max_height = detector::kPromptHeight;
  // Fixed by equal minimum and maximum sizes: a GTK window marked not resizable takes the web
  // view's own natural size (200 px high) instead of its default size.
  w.resizable = true;
  w.maximizable = w.minimizable = false;
  w.visible = false;
  w.focus = false;     // never takes the focus when it appears...
  w.focusable = true;  // ...but a click gives it the focus, so Escape reaches the page
  w.transparent = true;
  w.decorations = false;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.content_protected = excluded;
  w.center = false;
  return w;
}

// Carries out the prompt's desktop work. The app is held by reference and must outlive this
// object, while the prompt state is shared and tells close_window whether the program is exiting.
class ProgramPromptDesktop final : public detector::PromptDesktop {
 public:
  ProgramPromptDesktop(shell::App& app, std::shared_ptr<detector::MeetingPromptState> state)
      : app_(app), state_(std::move(state)) {}

  // Without a visibility runtime the surfaces count as shown, so its absence doesn't hold back the
  // prompt.
  bool surfaces_hidden() override {
    auto visibility = app_.state().try_get<settings::VisibilityRuntime>();
    return visibility && visibility->surfaces_hidden();
  }
  // A missing application state blocks the prompt. Otherwise any one of these is enough: capture
  // running or changing, a current or finishing meeting, or a pending start. All are read under
  // one lock, so they belong to the same moment.
  bool activity_blocks_prompt() override {
    auto state = try_app_state(app_);
    if (!state) return true;
    return state->with([](core::AppStateFields& f) {
      return f.running || f.capture_transition || f.current_meeting_id.has_value() || f.meeting_finishing ||
             f.pending_start.has_value();
    });
  }
  // Loads the settings on each call, so a changed theme is picked up; a failed load falls back to
  // the default theme.
  std::string theme() override {
    auto loaded = settings::load_quick_settings();
    return loaded ? loaded->theme : settings::default_quick_settings().theme;
  }
  // Without an overlay host to ask, the answer is true: the window is kept out of captures when
  // the setting can't be known.
  bool capture_exclusion_wanted() override {
    auto host = overlay::OverlayHost::find(app_);
    return host ? host->protection()->capture_exclusion_wanted() : true;
  }
  bool window_exists(const std::string& label) override { return app_.has_window(label); }
  Status build_window(const std::string& url, bool excluded) override {
    return on_main([&] { return app_.create_window(prompt_window(app_, url, excluded)); });
  }
  // The check and the close run in one job on the event-loop thread, so nothing on that thread can
  // come between them. A window that is already gone counts as success, which makes repeated
  // closing harmless.
  Status close_window() override {
    auto r = shell::run_on_main_blocking(app_, [this]() -> Status {
      if (!app_.has_window(kPromptLabel)) return {};
      return app_.backend().close(kPromptLabel);
    });
    // After the event loop has ended the windows are gone with it.
    if (r.outcome != shell::JobOutcome::done) return state_->exiting ? Status{} : fail(job_error(r));
    return r.status;
  }
  // Gives nullopt when there is no active window, when its rectangle can't be read or when the job
  // fails. The callers can't tell these cases apart.
  std::optional<detector::WindowRect> foreground_rect() override {
    std::optional<detector::WindowRect> out;
    (void)on_main([&]() -> Status {
      auto xid = platform::x11::active_window();
      if (!xid) return {};
      auto r = platform::x11::outer_rect(*xid);
      // Turns position and size into edges: x 100 with width 800 gives left 100 and right 900.
      if (r) out = detector::WindowRect{r->x, r->y, r->x + r->width, r->y + r->height};
      return {};
    });
    return out;
  }
  Result<std::optional<detector::MonitorArea>> monitor_at(std::int32_t x, std::int32_t y) override {
    return find_monitor([x, y](const platform::x11::Monitor& m) {
      const auto& b = m.bounds;
      // The right and bottom edges are exclusive. With two 1920-wide monitors side by side, x 1919
      // is on the first and x 1920 on the second, so a point on the seam matches only one.
      return x >= b.x && x < b.x + b.width && y >= b.y && y < b.y + b.height;
    });
  }
  Result<std::optional<detector::MonitorArea>> primary_monitor() override {
    return find_monitor([](const platform::x11::Monitor& m) { return m.primary; });
  }
  Status set_position(std::int32_t x, std::int32_t y) override {
    return on_main([&]() -> Status {
      auto st = app_.backend().window_state(kPromptLabel);
      if (!st) return fail(st.error());
      // Divides the given position by the window's scale before handing it to the backend: x 300
      // at scale 1.5 becomes 200. A scale of zero or less is treated as 1, which avoids dividing
      // by zero.
      const double s = st->scale > 0 ? st->scale : 1;
      return app_.backend().set_position(kPromptLabel, {x / s, y / s});
    });
  }
  Status protect_and_raise() override {
    // On the event-loop thread, where every other change of capture protection runs too: the
    // lock is taken there, so no thread ever waits for the loop while holding it.
    return on_main([this]() -> Status {
      auto host = overlay::OverlayHost::find(app_);
      // Stays empty without a host. It is declared after host, so it is released first on return,
      // and it covers reading the wanted exclusion, applying it and showing the window.
      std::unique_lock<std::mutex> lock;
      if (host) lock = std::unique_lock(host->protection()->apply_lock);
      const bool excluded = host ? host->protection()->capture_exclusion_wanted() : true;
      // The protection is set before topmost_now shows the window, and an error returns here, so
      // this call doesn't show a window whose protection couldn't be applied.
      if (auto s = app_.backend().set_content_protected(kPromptLabel, excluded); !s) return s;
      return topmost_now();
    });
  }
  // Shows and raises the window again without touching its capture protection.
  Status set_topmost() override {
    return on_main([this] { return topmost_now(); });
  }
  Status emit_start_requested() override {
    app_.emit("meeting-start-requested", nullptr);
    return {};
  }
  void warn(const char* message, const std::string& error) override {
    logging::log_error_field(log::Level::warn, detector::kDetectorTarget, message, error);
  }
  void after(std::chrono::milliseconds delay, std::function<void()> task) override {
    auto& rt = runtime::shared_runtime();
    // The handler holds its own reference to the timer. Without it the timer would be destroyed
    // when this method returns, which cancels the wait.
    auto timer = std::make_shared<boost::asio::steady_timer>(rt.io(), delay);
    // The task may wait for the event loop: it runs on the blocking pool.
    timer->async_wait([timer, task = std::move(task)](const boost::system::error_code&) mutable {
      runtime::shared_runtime().spawn_blocking(std::move(task));
    });
  }

 private:
  // Only a failed post carries its own error text; any other unfinished outcome gets the fixed
  // message.
  static std::string job_error(const shell::JobResult& r) {
    return r.outcome == shell::JobOutcome::post_failed ? r.status.error() : "window update worker disconnected";
  }
  // Runs op on the event-loop thread and waits for it, so callers can let op write to their locals
  // by reference and read them afterwards. A job that didn't finish becomes an error; otherwise
  // op's own status is returned.
  Status on_main(const std::function<Status()>& op) {
    auto r = shell::run_on_main_blocking(app_, op);
    if (r.outcome != shell::JobOutcome::done) return fail(job_error(r));
    return r.status;
  }
  // Kept above (_NET_WM_STATE_ABOVE), shown without taking the focus, and raised. Main thread.
  Status topmost_now() {
    return platform::with_activation_guard([this]() -> Status {
      auto& b = app_.backend();
      if (auto s = b.set_always_on_top(kPromptLabel, true); !s) return s;
      if (auto s = b.show(kPromptLabel); !s) return s;
      // The state is read after the show, and its native id is what the X11 raise needs. An id of
      // 0 means there is no window to raise and is reported as an error.
      auto st = b.window_state(kPromptLabel);
      if (!st) return fail(st.error());
      if (st->native_id == 0) return fail("meeting prompt has no native window");
      return platform::x11::raise_window(st->native_id);
    });
  }
  template <class Pick>
  Result<std::optional<detector::MonitorArea>> find_monitor(Pick pick) {
    // Holds three outcomes: an error, an empty optional when no monitor matches, and the area of
    // the first match. It starts as no match.
    Result<std::optional<detector::MonitorArea>> out = std::optional<detector::MonitorArea>{};
    auto posted = on_main([&]() -> Status {
      auto ms = platform::x11::monitors();
      if (!ms) {
        // The listing error goes into out and the job itself reports success, so the check after
        // the job only sees failures of the job.
        out = fail("enumerate monitors: " + ms.error());
        return {};
      }
      for (const auto& m : *ms)
        if (pick(m)) {
          // The pick looks at the full monitor, but the result is its work area. A point on a
          // panel therefore still finds its monitor, while the returned area leaves the panel out.
          out = std::optional<detector::MonitorArea>(
              detector::MonitorArea{m.work_area.x, m.work_area.y, m.work_area.width, m.work_area.height, m.scale});
          break;
        }
      return {};
    });
    if (!posted) return fail(posted.error());
    return out;
  }

  shell::App& app_;
  std::shared_ptr<detector::MeetingPromptState> state_;
};

// The detector's view of the program: the scan over /proc and its own sound-server connection,
// the prompt for everything else.
class ProgramDetectorPort final : public detector::DetectorPort, public detector::ScanSources {
 public:
  // Constructed inside the detector thread, so the session source is created there too.
  explicit ProgramDetectorPort(std::shared_ptr<detector::MeetingPrompt> prompt)
      : prompt_(std::move(prompt)), sessions_(platform::make_pulse_session_source()) {}

  bool surfaces_hidden() override { return prompt_->desktop().surfaces_hidden(); }
  bool activity_blocks_prompt() override { return prompt_->desktop().activity_blocks_prompt(); }
  detector::ScanResult scan() override { return detector::scan_meeting_audio(*this); }
  detector::ShowOutcome show_prompt() override { return prompt_->show(); }
  void close_prompt() override { prompt_->close(); }
  void warn(const char* message, const std::string& error) override { prompt_->desktop().warn(message, error); }
  // A pass needs only the processes behind active sessions: the sessions are listed first (and
  // kept for the sessions() call that follows), and only those processes and their ancestors are
  // read, instead of every /proc folder every two seconds. Without a session nothing is read, and
  // neither when the listing failed: the pass then fails with that error at sessions().
  Result<std::vector<platform::ProcessRecord>> processes() override {
    // Keeps the whole result, error included, for the next sessions() call, so that both halves of
    // a pass use the same listing.
    listed_ = sessions_->list_sessions();
    std::vector<std::uint32_t> pids;
    if (const auto& listed = *listed_)
      for (const auto& s : *listed)
        if (s.active && s.pid) pids.push_back(*s.pid);
    if (pids.empty()) return std::vector<platform::ProcessRecord>{};
    return platform::process_chains(pids, detector::kChainLength);
  }
  // Hands over the kept listing once and clears it, so a later pass can't be answered with old
  // sessions. Called without processes() before it, it makes a fresh listing.
  Result<std::vector<platform::AudioSessionInfo>> sessions() override {
    if (!listed_) return sessions_->list_sessions();
    auto out = std::move(*listed_);
    listed_.reset();
    return out;
  }

 private:
  std::shared_ptr<detector::MeetingPrompt> prompt_;
  std::unique_ptr<platform::AudioSessionSource> sessions_;
  std::optional<Result<std::vector<platform::AudioSessionInfo>>> listed_;
};

// The order matters: the state exists before the prompt that uses it, and the prompt and host are
// registered before the thread runs, so commands can find them from the first pass on.
Status start_detector(shell::App& app) {
  auto n = neighbours(app);
  auto state = std::make_shared<detector::MeetingPromptState>(n->meeting_start_suggestions());
  app.state().manage(state);
  auto prompt = std::make_shared<detector::MeetingPrompt>(state, std::make_shared<ProgramPromptDesktop>(app, state));
  detector::register_meeting_prompt(app, prompt);
  auto host = std::make_shared<DetectorHost>();
  host->prompt = prompt;
  app.state().manage(host);
  try {
    std::thread thread([host, state] {
      runtime::set_current_thread_name("meeting-detector");
      // The port and loop live on this thread's stack. The lambda's shared pointers to host and
      // state keep what they use alive, since a detached thread is not joined by anyone.
      ProgramDetectorPort port(host->prompt);
      detector::DetectorLoop loop(state, port);
      loop.run(*runtime::real_clock(), [&host] { host->passes.fetch_add(1); });
    });
    thread.detach();
  } catch (const std::system_error& e) {
    // std::thread throws when no thread can be created. The error becomes a status, while the
    // prompt and state stay registered, so the prompt commands still find them.
    return fail(e.what());
  }
  return {};
}

// Looks the prompt up on each call and runs body on it. Before start_detector has registered one,
// the command fails with an error that names it.
template <class F>
core::CommandResult with_prompt(core::CommandEnv& env, const char* command, F&& body) {
  auto prompt = find_prompt(env.app);
  if (!prompt) return fail(core::state_not_managed("state", command));
  return body(*prompt);
}

#ifdef VIREL_TEST_HOOKS
// The prompt's flags and the number of finished detector passes, for end-to-end tests.
void register_detector_test_ops() {
  shell::register_test_op("meeting_prompt_state", [](shell::App& app, const shell::Json&) {
    auto host = app.state().try_get<DetectorHost>();
    if (!host) return shell::Json{{"ok", false}, {"value", "meeting prompt state is not registered"}};
    // Each flag is loaded separately, so the answer is not one snapshot: the detector may change a
    // flag between two loads.
    const auto& s = *host->prompt->state();
    shell::Json v{{"generation", s.generation.load()}, {"enabled", s.enabled.load()},
                  {"authenticated", s.authenticated.load()}, {"available", s.available.load()},
                  {"pending_start", s.pending_start.load()}, {"shown", s.shown.load()},
                  {"exiting", s.exiting.load()}, {"passes", host->passes.load()}};
    return shell::Json{{"ok", true}, {"value", v}};
  });
}
#endif

}  // namespace

// Does nothing while no prompt is registered; start_detector reads the setting itself when it
// creates the state.
void meeting_suggestions_changed(shell::App& app, bool enabled) {
  if (auto prompt = find_prompt(app)) prompt->suggestions_changed(enabled);
}

// Only stores the functions. The detector begins when start_meeting_detector is called, and each
// command looks up the prompt when it runs, so wiring can come before the prompt exists.
void wire_meeting_detector(core::CommandServices& s, Neighbours& n) {
  n.start_meeting_detector = start_detector;
  n.close_meeting_prompt_at_exit = [](shell::App& app) {
    if (auto prompt = find_prompt(app)) prompt->exit();
  };
#ifdef VIREL_TEST_HOOKS
  register_detector_test_ops();
#endif
  auto& p = s.prompt;
  p.set_meeting_prompt_authenticated = [](core::CommandEnv& env, bool value) {
    return with_prompt(env, "set_meeting_prompt_authenticated", [&](detector::MeetingPrompt& prompt) -> core::CommandResult {
      prompt.set_authenticated(value);
      return core::Json(nullptr);
    });
  };
  p.set_meeting_prompt_available = [](core::CommandEnv& env, bool value) {
    return with_prompt(env, "set_meeting_prompt_available", [&](detector::MeetingPrompt& prompt) -> core::CommandResult {
      prompt.set_available(value);
      return core::Json(nullptr);
    });
  };
  p.accept_meeting_prompt = [](core::CommandEnv& env) {
    return with_prompt(env, "accept_meeting_prompt", [](detector::MeetingPrompt& prompt) -> core::CommandResult {
      // Accepting can fail, and its error goes back to the page; the setters and the dismissal
      // answer null once the prompt is found.
      if (auto s = prompt.accept(); !s) return fail(s.error());
      return core::Json(nullptr);
    });
  };
  p.dismiss_meeting_prompt = [](core::CommandEnv& env) {
    return with_prompt(env, "dismiss_meeting_prompt", [](detector::MeetingPrompt& prompt) -> core::CommandResult {
      prompt.dismiss();
      return core::Json(nullptr);
    });
  };
  p.take_pending_meeting_start = [](core::CommandEnv& env) {
    return with_prompt(env, "take_pending_meeting_start", [](detector::MeetingPrompt& prompt) -> core::CommandResult { return core::Json(prompt.take_pending_start()); });
  };
}

}  // namespace virel::app
