// Stand-ins for the neighbouring subsystems' operations, used until each is wired.
#include "app/neighbours.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "runtime/async_runtime.hpp"
#include "overlay/stealth_file.hpp"
#include "runtime/log.hpp"
#include "shell/main_thread.hpp"

namespace virel::app {

namespace {

// A minimal surface worker for unit tests of the shell's own code: runs window-surface jobs one
// at a time on "assistant-shortcuts". The program replaces it by the shortcut worker.
struct SurfaceWorker {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<SurfaceJob> jobs;
  bool started = false;
};

std::string english_native_text(std::string_view source) {
  static const std::map<std::string, std::string, std::less<>> texts = {
      {"Вирел Ассистент", "Virel Assistant"},
      {"Вирел Ассистент: идёт запись", "Virel Assistant: recording"},
      {"Открыть", "Open"},
      {"Выход", "Exit"},
  };
  auto it = texts.find(source);
  return it == texts.end() ? std::string(source) : it->second;
}

}  // namespace

bool meeting_activity_idle_default(const core::AppStateFields& f, bool journals_idle) {
  return journals_idle && !f.running && !f.current_meeting_id && !f.pending_start && !f.capture_transition &&
         f.persistence_waits.empty() && !f.meeting_finishing && !f.persistence_failed;
}

std::shared_ptr<Neighbours> make_default_neighbours() {
  auto n = std::make_shared<Neighbours>();
  n->recovery_journals_idle = [] { return true; };
  n->meeting_activity_idle = meeting_activity_idle_default;
  // Window work belongs to the main thread, and revealing the overlay must not take the focus
  // from the meeting application: the reveal is queued as a surface job (after any surface work
  // already queued), which hands it to the main thread's focus-preserving reveal and waits.
  n->reveal_meeting_overlay = [](shell::App& app) -> Status {
    auto self = neighbours(app);
    auto answer = std::make_shared<std::promise<Status>>();
    auto done = answer->get_future();
    auto queued = self->enqueue_surface_job(app, [self, answer](shell::App& app) {
      auto shown = shell::run_on_main_blocking(
          app, [self, &app]() -> Status { return self->reveal_preserving_focus(app, "main"); });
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
  n->load_stealth_enabled = [](shell::App& app) {
    const bool on = app.backend().capture_exclusion_supported();
    log::info("virel_assistant_lib::stealth", "{}", on ? overlay::kFirstRunStealthOn : overlay::kFirstRunStealthOff);
    return on;
  };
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
  auto worker = std::make_shared<SurfaceWorker>();
  n->start_shortcut_worker = [worker](shell::App& app) -> Status {
    {
      std::lock_guard lock(worker->mutex);
      if (worker->started) return {};
      worker->started = true;
    }
    std::thread thread([worker, &app] {
      runtime::set_current_thread_name("assistant-shortcuts");
      for (;;) {
        SurfaceJob job;
        {
          std::unique_lock lock(worker->mutex);
          worker->wake.wait(lock, [&] { return !worker->jobs.empty(); });
          job = std::move(worker->jobs.front());
          worker->jobs.pop_front();
        }
        job(app);
      }
    });
    thread.detach();
    return {};
  };
  n->enqueue_surface_job = [worker](shell::App&, SurfaceJob job) -> Status {
    {
      std::lock_guard lock(worker->mutex);
      if (!worker->started) return fail("shortcut_runtime_unavailable");
      worker->jobs.push_back(std::move(job));
    }
    worker->wake.notify_one();
    return {};
  };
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

std::shared_ptr<Neighbours> neighbours(shell::App& app) {
  if (auto n = app.state().try_get<Neighbours>()) return n;
  static const std::shared_ptr<Neighbours> fallback = make_default_neighbours();
  return fallback;
}

}  // namespace virel::app
