/*
 * Lets a test change the running program through its control socket: one op drives a window's
 * visibility, the other writes meeting facts straight into AppState. Both answer an object with ok
 * and value, where value holds the error text when ok is false. Once its input is accepted and its
 * work is done, each op calls settle_shortcuts before it answers.
 */
#ifdef VIREL_TEST_HOOKS
#include "app/test_ops.hpp"

#include <chrono>
#include <thread>

#include "core/app_state.hpp"
#include "app/neighbours.hpp"
#include "app/window_helpers.hpp"
#include "runtime/uuid.hpp"
#include "shell/main_thread.hpp"
#include "shell/test_control.hpp"

namespace virel::app {

namespace {

Json answer(bool ok, Json value) { return Json{{"ok", ok}, {"value", std::move(value)}}; }

// Reads the fields by reference, so it must run inside state.with. Unset optionals become null,
// and capture_running reports f.running alone, not mic_ok or loopback_ok.
Json facts_json(const core::AppStateFields& f) {
  Json j = Json::object();
  j["current_meeting_id"] = f.current_meeting_id ? Json(*f.current_meeting_id) : Json(nullptr);
  j["pending_start"] = f.pending_start ? Json(*f.pending_start) : Json(nullptr);
  j["meeting_finishing"] = f.meeting_finishing;
  j["meeting_finished"] = f.meeting_finished;
  j["capture_running"] = f.running;
  return j;
}

}  // namespace

Json set_meeting_facts(core::AppState& state, const Json& req) {
  if (!req.is_object()) return answer(false, "request must be an object");
  // The outer optional says whether the key was sent, the inner one whether it holds a value. An
  // absent key leaves the field alone.
  std::optional<std::optional<std::string>> meeting;
  if (req.contains("current_meeting_id")) {
    const auto& v = req["current_meeting_id"];
    // emplace engages the outer optional around an empty inner one, which means "clear". Assigning
    // nullopt would empty the outer one and turn the clear into "unchanged".
    if (v.is_null()) meeting.emplace(std::nullopt);
    else if (v.is_string() && uuid::is_uuid_text(v.get<std::string>())) meeting.emplace(v.get<std::string>());
    else return answer(false, "current_meeting_id must be a UUID text or null");
  }
  std::optional<std::optional<std::uint64_t>> pending;
  if (req.contains("pending_start")) {
    const auto& v = req["pending_start"];
    if (v.is_null()) pending.emplace(std::nullopt);
    else if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0))
      pending.emplace(v.get<std::uint64_t>());
    else return answer(false, "pending_start must be an unsigned number or null");
  }
  // The last check before AppState is touched: a request with one bad key changes none of the
  // facts.
  for (const char* key : {"meeting_finishing", "meeting_finished", "capture_running"}) {
    if (req.contains(key) && !req[key].is_boolean()) return answer(false, std::string(key) + " must be a boolean");
  }
  std::shared_ptr<core::Notifier> change;
  // One call applies every change and reads the answer back, so no other holder of the lock sees
  // half of a request.
  Json facts = state.with([&](core::AppStateFields& f) {
    if (meeting) f.current_meeting_id = *meeting;
    if (pending) f.pending_start = *pending;
    if (req.contains("meeting_finishing")) f.meeting_finishing = req["meeting_finishing"].get<bool>();
    if (req.contains("meeting_finished")) f.meeting_finished = req["meeting_finished"].get<bool>();
    if (req.contains("capture_running")) f.running = f.mic_ok = f.loopback_ok = req["capture_running"].get<bool>();
    change = f.meeting_change;
    return facts_json(f);
  });
  // Notified after the lock is released, so a woken waiter can take it at once.
  if (change) change->notify_waiters();
  return answer(true, std::move(facts));
}

void register_app_test_ops() {
  // Shows, hides or minimises one of the program's windows as another program (or the window
  // manager) would, then lets the shortcut worker see the change.
  shell::register_test_op("set_window_visibility", [](shell::App& app, const Json& req) {
    if (!req.is_object() || !req.contains("label") || !req["label"].is_string() || !req.contains("action") ||
        !req["action"].is_string())
      return answer(false, "label and action must be texts");
    const std::string label = req["label"].get<std::string>();
    const std::string action = req["action"].get<std::string>();
    if (action != "show" && action != "hide" && action != "minimize" && action != "unminimize")
      return answer(false, "action must be show, hide, minimize or unminimize");
    // The job may capture label and action by reference because this call waits for it.
    auto done = shell::run_on_main_blocking(app, [&]() -> Status {
      if (!app.has_window(label)) return fail("no window " + label);
      auto& b = app.backend();
      if (action == "show") return b.show(label);
      if (action == "hide") return b.hide(label);
      if (action == "minimize") return b.minimize(label);
      return b.unminimize(label);
    });
    // Runs even when the window job failed; the failure is reported afterwards.
    neighbours(app)->settle_shortcuts(app);
    if (done.outcome != shell::JobOutcome::done || !done.status)
      return answer(false, done.status ? std::string("window job did not run") : done.status.error());
    return answer(true, nullptr);
  });

  shell::register_test_op("set_meeting_facts", [](shell::App& app, const Json& req) {
    // The socket answers before set-up has run: give set-up a moment to register AppState.
    auto state = try_app_state(app);
    // 500 turns of 20 ms give set-up about 10 s.
    for (int i = 0; !state && i < 500; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      state = try_app_state(app);
    }
    if (!state) return answer(false, "AppState is not registered");
    Json answered = set_meeting_facts(*state, req);
    // Whether the overlay counts as shown follows the current meeting.
    neighbours(app)->settle_shortcuts(app);
    return answered;
  });
}

}  // namespace virel::app
#endif
