/*
 * Lets a test force the journals' idleness and read the tray back as the backend holds it. The
 * forced value is one process-wide atomic: the force_journals op writes it and the wrapped
 * idleness check reads it on each call, so a change counts from the next check on.
 */
#ifdef VIREL_TEST_HOOKS
#include "app/tray_test_ops.hpp"

#include <atomic>

#include "app/tray.hpp"
#include "runtime/crypto.hpp"
#include "shell/main_thread.hpp"
#include "shell/test_control.hpp"

namespace virel::app {

namespace {

// real is 0, the atomic's initial value, so nothing is forced until the op is used.
enum class JournalsForced : int { real = 0, busy = 1, idle = 2 };

std::atomic<int>& forced() {
  static std::atomic<int> state{0};
  return state;
}

using Json = shell::Json;

Json answer(bool ok, Json value) { return Json{{"ok", ok}, {"value", std::move(value)}}; }

}  // namespace

void register_tray_test_ops(Neighbours& neighbours) {
  // The capture keeps the previous function before the member is overwritten; reading the member
  // inside the lambda would make the wrapper call itself. The real check must therefore be filled
  // in before this runs.
  neighbours.recovery_journals_idle = [real = neighbours.recovery_journals_idle] {
    switch (static_cast<JournalsForced>(forced().load())) {
      case JournalsForced::busy: return false;
      case JournalsForced::idle: return true;
      case JournalsForced::real: break;
    }
    return real();
  };
  shell::register_test_op("force_journals", [](shell::App&, const Json& req) {
    const std::string state = req.value("state", "");
    if (state == "busy") forced() = static_cast<int>(JournalsForced::busy);
    else if (state == "idle") forced() = static_cast<int>(JournalsForced::idle);
    else if (state == "real") forced() = static_cast<int>(JournalsForced::real);
    else return answer(false, "state must be busy, idle or real");
    return answer(true, state);
  });
  shell::register_test_op("tray_report", [](shell::App& app, const Json&) {
    Json report;
    // One main-thread job collects the whole report, so its parts belong to the same moment.
    auto done = shell::run_on_main_blocking(app, [&]() -> Status {
      auto& backend = app.backend();
      report = Json::object();
      report["exists"] = backend.has_tray(kTrayId);
      auto visible = backend.tray_visible(kTrayId);
      report["visible"] = visible ? Json(*visible) : Json(nullptr);
      auto shown = backend.tray_snapshot(kTrayId);
      // Without a snapshot the same keys are still present, with null or an empty list, so a test
      // can read them unconditionally.
      if (!shown) {
        report["tooltip"] = nullptr;
        report["menu"] = Json::array();
        report["icon"] = nullptr;
        return {};
      }
      report["tooltip"] = shown->tooltip;
      Json menu = Json::array();
      for (const auto& item : shown->menu) menu.push_back(Json{{"id", item.id}, {"text", item.text}, {"enabled", item.enabled}});
      report["menu"] = std::move(menu);
      // The digest covers the rgba pixel data, not an encoded image file, so tests can compare
      // icons without transferring them.
      if (shown->icon)
        report["icon"] = Json{{"width", shown->icon->width},
                              {"height", shown->icon->height},
                              {"sha256", crypto::hex_lower(crypto::sha256(shown->icon->rgba))}};
      else
        report["icon"] = nullptr;
      return {};
    });
    if (done.outcome != shell::JobOutcome::done) return answer(false, "main thread unavailable");
    return answer(true, std::move(report));
  });
}

}  // namespace virel::app
#endif
