// The dispatcher on a running headless App with the program's managed states and windows, and the
// test side of the program's wiring: a fake for every neighbour operation and command body.
#pragma once
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "../shell/headless_fixture.hpp"
#include "core/app_state.hpp"
#include "core/command_services.hpp"
#include "app/dispatcher.hpp"
#include "app/neighbours.hpp"
#include "core/session_id.hpp"
#include "core/update_gate.hpp"
#include "runtime/async_runtime.hpp"
#include "shell/main_thread.hpp"

namespace virel::app::testing {

using shell::testing::Answer;

// The surface worker of the unit tests: runs window-surface jobs one at a time on its own thread,
// as the program's shortcut worker does. Its owner stops it (stop(), or the destructor) before the
// application the jobs use goes away: the job in hand finishes, queued ones are dropped unrun (a
// caller waiting on one sees its channel close) and the thread is joined.
class TestSurfaceWorker {
 public:
  TestSurfaceWorker() = default;
  TestSurfaceWorker(const TestSurfaceWorker&) = delete;
  TestSurfaceWorker& operator=(const TestSurfaceWorker&) = delete;
  ~TestSurfaceWorker() { stop(); }

  Status start(shell::App& app) {
    std::lock_guard lock(mutex_);
    if (stopping_) return fail("shortcut_runtime_unavailable");
    if (thread_.joinable()) return {};
    thread_ = std::thread([this, &app] { serve(app); });
    return {};
  }
  Status enqueue(SurfaceJob job) {
    {
      std::lock_guard lock(mutex_);
      if (!thread_.joinable() || stopping_) return fail("shortcut_runtime_unavailable");
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return {};
  }
  void stop() {
    std::thread thread;
    std::deque<SurfaceJob> dropped;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      thread = std::move(thread_);
      dropped.swap(jobs_);
    }
    wake_.notify_one();
    dropped.clear();  // outside the lock: a dropped job's promise wakes its waiter
    if (thread.joinable()) thread.join();
  }

 private:
  void serve(shell::App& app) {
    runtime::set_current_thread_name("assistant-shortcuts");
    for (;;) {
      SurfaceJob job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job(app);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<SurfaceJob> jobs_;
  std::thread thread_;
  bool stopping_ = false;
};

// The fixed English texts of the shell's few native strings (the program asks its localisation).
inline std::string english_native_text(std::string_view source) {
  static const std::map<std::string, std::string, std::less<>> texts = {
      {"Вирел Ассистент", "Virel Assistant"},
      {"Вирел Ассистент: идёт запись", "Virel Assistant: recording"},
      {"Открыть", "Open"},
      {"Выход", "Exit"},
  };
  auto it = texts.find(source);
  return it == texts.end() ? std::string(source) : it->second;
}

// Every neighbour operation as a fake: journals idle, meeting activity read from AppState, window
// reveals on the headless back end, surface jobs on `surfaces`, English texts, no-op tasks.
inline std::shared_ptr<Neighbours> test_neighbours(std::shared_ptr<TestSurfaceWorker> surfaces) {
  auto n = std::make_shared<Neighbours>();
  n->recovery_journals_idle = [] { return true; };
  n->meeting_activity_idle = [](const core::AppStateFields& f, bool journals_idle) {
    return journals_idle && !f.running && !f.current_meeting_id && !f.pending_start && !f.capture_transition &&
           f.persistence_waits.empty() && !f.meeting_finishing && !f.persistence_failed;
  };
  // Shaped like the meeting subsystem's reveal: a surface job that hands the reveal to the main
  // thread and waits, so the caller must be a thread that may block.
  n->reveal_meeting_overlay = [](shell::App& app) -> Status {
    auto self = neighbours(app);
    auto answer = std::make_shared<std::promise<Status>>();
    auto done = answer->get_future();
    auto queued = self->enqueue_surface_job(app, [self, answer](shell::App& a) {
      auto shown = shell::run_on_main_blocking(a, [&]() -> Status { return self->reveal_preserving_focus(a, "main"); });
      answer->set_value(shown.outcome == shell::JobOutcome::done ? shown.status
                                                                  : Status(fail("window update worker disconnected")));
    });
    if (!queued) return queued;
    answer.reset();
    try {
      return done.get();
    } catch (const std::future_error&) {
      return fail("channel closed");
    }
  };
  n->spawn_recovery_repair_task = [](shell::App&) {};
  n->load_stealth_enabled = [](shell::App&) { return false; };
  n->register_protection = [](shell::App&, bool) {};
  n->register_visibility_and_motion = [](shell::App&) {};
  n->apply_current_stealth_job = [](shell::App&) -> Status { return {}; };
  n->reveal_preserving_focus = [](shell::App& app, const std::string& label) -> Status {
    auto& b = app.backend();
    if (auto s = b.unminimize(label); !s) return s;
    return b.show(label);
  };
  n->restore_overlay_topmost = [](shell::App&) {};
  n->stop_overlay_motion = [](shell::App&) {};
  n->clear_visibility_hide = [](shell::App&) {};
  n->overlay_moved = [](shell::App&, const std::string&) {};
  n->localize_for_ui = english_native_text;
  n->load_settings_and_localize = [](shell::App&) {};
  n->meeting_start_suggestions = [] { return true; };
  n->start_shortcut_worker = [surfaces](shell::App& app) { return surfaces->start(app); };
  n->stop_shortcut_worker = [surfaces](shell::App&) { surfaces->stop(); };
  n->enqueue_surface_job = [surfaces](shell::App&, SurfaceJob job) { return surfaces->enqueue(std::move(job)); };
  n->enqueue_shortcut_sync = [](shell::App&) {};
  n->return_shortcut_registered = [](shell::App&) { return false; };
  n->on_global_shortcut = [](shell::App&, std::uint32_t, shell::ShortcutState) {};
  n->hot_key_registrar = [] { return std::shared_ptr<platform::HotKeyRegistrar>(); };
  n->settle_shortcuts = [](shell::App&) {};
  n->start_meeting_detector = [](shell::App&) -> Status { return {}; };
  n->close_meeting_prompt_at_exit = [](shell::App&) {};
  n->flush_at_exit = [](std::chrono::steady_clock::time_point) { return true; };
  n->startup_update_check = [](shell::App&) {};
  n->prewarm_backend = [](shell::App&) {};
  n->prewarm_auth = [](shell::App&) {};
  return n;
}

// A command body that answers {"body": <its command>, "window": <caller>}: the call got past the
// dispatcher's decoding and window rule to the body wired under that name.
template <class... A>
void answer_with_name(std::function<core::CommandResult(core::CommandEnv&, A...)>& slot, std::string name) {
  slot = [name](core::CommandEnv& env, A...) -> core::CommandResult {
    return core::Json{{"body", name}, {"window", env.window_label}};
  };
}

inline std::shared_ptr<core::CommandServices> test_command_services() {
  auto services = std::make_shared<core::CommandServices>();
  core::for_each_command_slot(*services, [](std::string_view name, auto& slot) { answer_with_name(slot, std::string(name)); });
  return services;
}

struct DispatcherApp {
  // First in, last out: the worker and the fakes outlive the application that uses them.
  std::shared_ptr<TestSurfaceWorker> surfaces = std::make_shared<TestSurfaceWorker>();
  std::shared_ptr<core::CommandServices> services = test_command_services();
  std::shared_ptr<core::AppState> state = std::make_shared<core::AppState>();
  std::shared_ptr<Neighbours> neighbours = test_neighbours(surfaces);
  std::unique_ptr<shell::testing::HeadlessApp> h;

  explicit DispatcherApp(std::vector<std::string> windows = {"home", "meeting-prompt", "center-guide"}) {
    shell::Builder b;
    b.invoke_handler(invoke_handler);
    b.setup([this, windows](shell::App& app) {
      app.state().manage(services);
      app.state().manage(state);
      app.state().manage(neighbours);
      app.state().manage(std::make_shared<core::UpdateGate>());
      app.state().manage(std::make_shared<core::ClientSessionId>(core::ClientSessionId{"1700000000-42"}));
      app.state().manage(std::make_shared<core::StartupPhaseState>(std::chrono::steady_clock::now()));
      for (const auto& label : windows) {
        config::WindowSettings w;
        w.label = label;
        w.url = label + ".html";
        ASSERT_TRUE(app.create_window(w));
      }
    });
    h = std::make_unique<shell::testing::HeadlessApp>(std::move(b));
  }
  // The surface worker stops while the event loop still runs (its job in hand may wait for the
  // main thread); then the application ends, after the tasks it spawned.
  ~DispatcherApp() { surfaces->stop(); }

  Answer call(const std::string& label, const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
    return h->call(label, cmd, std::move(args));
  }
};

}  // namespace virel::app::testing
