/*
 * Gives the coach's screenshot command its access to the screen, the event loop and the overlay's
 * window protection. The command runs with a set of callbacks: one takes a capture hold and
 * returns its id with the frames of the protected windows, another gives the hold back by that id.
 * Both do their window work on the event-loop thread while the calling thread waits.
 */
#include "app/screenshot_wiring.hpp"

#include <cmath>
#include <thread>

#include "coach/screen_x11.hpp"
#include "coach/screenshot.hpp"
#include "overlay/host.hpp"
#include "runtime/async_runtime.hpp"
#include "shell/main_thread.hpp"

namespace virel::app {
namespace {

constexpr const char* kMain = "main";
constexpr const char* kDisconnected = "protection UI worker disconnected";

// The outcome is checked first: after a disconnect the job's own status says nothing useful, so a
// fixed error replaces it.
Status job_status(const shell::JobResult& r) {
  if (r.outcome == shell::JobOutcome::disconnected) return fail(kDisconnected);
  return r.status;
}

// Event-loop thread: flags the visible protected windows under a new hold and records their
// frames (device pixels), which the capture paints black: X11 has no capture exclusion of its own.
Result<coach::CaptureHold> take_hold(shell::App& app) {
  if (!app.has_window(kMain)) return fail("capture: window `main` not found");
  auto host = overlay::OverlayHost::find(app);
  if (!host) return fail("capture: window protection is not initialized");
  auto& runtime = *host->protection();
  auto& port = host->protection_port();
  // Held until return, so the hold, the window list and the frames are taken as one step with
  // respect to other holders of this lock. The release on the failure path also runs under it.
  std::lock_guard apply(runtime.apply_lock);
  auto id = overlay::take_capture_hold(runtime, port);
  if (!id) return fail(id.error());
  coach::CaptureHold hold{*id, {}};
  auto windows = overlay::visible_protected_windows(port);
  // A default Status means success, so despite the name `!failed` is true once an error has been
  // stored.
  Status failed;
  if (!windows) failed = fail(windows.error());
  // If the listing failed, the loop runs over an empty list and control falls through to the
  // release below.
  for (const auto& label : windows ? *windows : std::vector<std::string>{}) {
    auto frame = host->desktop().outer_rect(label);
    if (!frame) {
      failed = fail("capture: " + frame.error());
      break;
    }
    hold.frames.push_back({static_cast<std::int64_t>(std::floor(frame->x)), static_cast<std::int64_t>(std::floor(frame->y)),
                           static_cast<std::int64_t>(std::ceil(frame->width)), static_cast<std::int64_t>(std::ceil(frame->height))});
  }
  if (!failed) {
    // Without every frame a window could reach the picture: give the hold back and refuse.
    if (auto r = overlay::release_capture_hold(runtime, port, *id); !r)
      return fail(failed.error() + "; restore protection failed: " + r.error());
    return fail(failed.error());
  }
  return hold;
}

coach::ScreenshotEnv program_env(shell::App& app) {
  coach::ScreenshotEnv env;
  env.exclude = [&app]() -> Result<coach::CaptureHold> {
    // Starts as an error so that it has a defined value even if the job never runs. The job writes
    // to it by reference, which relies on this call blocking until the job is finished.
    Result<coach::CaptureHold> hold = fail(kDisconnected);
    auto r = shell::run_on_main_blocking(app, [&]() -> Status {
      hold = take_hold(app);
      return hold ? Status{} : fail(hold.error());
    });
    if (auto s = job_status(r); !s) return fail(s.error());
    return hold;
  };
  env.restore = [&app](std::uint64_t id) -> Status {
    return job_status(shell::run_on_main_blocking(app, [&app, id]() -> Status {
      auto host = overlay::OverlayHost::find(app);
      // Without an overlay host there is no hold left to give back, so this counts as success,
      // whereas taking a hold without a host is an error.
      if (!host) return {};
      return host->release_capture_hold(id);
    }));
  };
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  env.spawn_blocking = [](std::function<void()> task) { runtime::shared_runtime().spawn_blocking(std::move(task)); };
  env.open_screen = [] { return coach::open_x11_screen(); };
  return env;
}

}  // namespace

void wire_screenshot(core::CommandServices& s) {
  s.coach.capture_screen_base64 = [](core::CommandEnv& env) -> core::CommandResult {
    auto b64 = coach::capture_screen_base64(program_env(env.app));
    if (!b64) return fail(b64.error());
    return core::Json(std::move(*b64));
  };
}

}  // namespace virel::app
