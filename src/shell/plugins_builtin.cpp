// The shell's built-in command groups: application metadata, events, window queries and the few
// window controls the access table grants. Window commands act on the window named by the
// argument `label`, else on the calling window. Positions and sizes are accepted as {x, y} /
// {width, height}, at the top level or inside `value` (optionally wrapped in "Logical").
#include <cmath>
#include <algorithm>
#include <cctype>

#include "shell/plugins.hpp"

namespace virel::shell {

namespace {

// Builds command tables: each group function returns a Plugin whose command map holds lambdas
// taking the App and an InvokeCall. A lambda reads `call.args`, asks the app or its backend, and
// answers through `call.reply`, with a rejection carrying an error text. The helpers above the
// groups turn loose JSON into optional values, and an empty optional becomes a rejection. The
// groups hold no window state: it is read again from the backend for each call.
// `builtin_command_groups` at the end is the only function visible outside.
std::string target_label(const InvokeCall& call) {
  auto it = call.args.find("label");
  if (it != call.args.end() && it->is_string()) return it->get<std::string>();
  return call.window_label;
}

// Runs `op` and answers null or its error.
void answer_status(const InvokeCall& call, const Status& status) {
  // The operation has already run by the time its Status arrives here; success carries no value,
  // so the page gets null, and a failure passes on its error text unchanged.
  if (status) call.reply.resolve(nullptr);
  else call.reply.reject(status.error());
}

// Peels up to two layers: {"value": {"Logical": {"x": 10, "y": 20}}} becomes {"x": 10, "y": 20},
// and a plain {"x": 10, "y": 20} comes back whole.
Json geometry_value(const Json& args) {
  Json v = args.contains("value") ? args["value"] : args;
  if (v.is_object()) {
    // The first wrapper name present with an object inside wins, in this list order.
    for (const char* wrap : {"Logical", "logical", "Physical", "physical"})
      if (v.contains(wrap) && v[wrap].is_object()) return v[wrap];
  }
  // A `value` that is a number, text or null also comes back from here; geometry_pair turns it
  // away with its is_object test.
  return v;
}

// Two finite numbers of a geometry argument, clamped to the int range.
std::optional<std::pair<int, int>> geometry_pair(const Json& args, const char* first, const char* second) {
  // The copy must stay a named local, because the iterators `a` and `b` below point into it.
  const Json v = geometry_value(args);
  if (!v.is_object()) return std::nullopt;
  auto a = v.find(first), b = v.find(second);
  // Integers and fractions both pass, so 10 and 10.5 are numbers here, while the text "10" is not.
  if (a == v.end() || b == v.end() || !a->is_number() || !b->is_number()) return std::nullopt;
  auto x = window_int(a->get<double>()), y = window_int(b->get<double>());
  // Both halves must convert; one usable number never gives a half-filled pair.
  if (!x || !y) return std::nullopt;
  return std::pair{*x, *y};
}

// Reads a non-negative integer id: 7 gives 7, while -1, 7.5, "7" and a missing key give an empty
// optional that the caller must turn into a rejection.
std::optional<std::uint64_t> as_id(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // The JSON library stores signed and unsigned integers as separate kinds, so a non-negative
  // value held as signed needs this second branch; the sign test comes before the cast, which
  // would turn -1 into a huge id.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

bool valid_event_name(const std::string& name) {
  // The loop below has nothing to refuse in an empty name and would let it through.
  if (name.empty()) return false;
  // The bytes are read as unsigned because isalnum is undefined for negative values, which a plain
  // char can hold for non-ASCII text.
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  return true;
}

Plugin app_group() {
  Plugin p{"core:app", "app", {}, {}, {}};
  // Wraps a reader as a command that ignores its arguments. The reader runs on each call rather
  // than when the table is built, because the App is only known then.
  auto constant = [](std::function<Json(App&)> value) {
    return [value = std::move(value)](App& app, InvokeCall call) { call.reply.resolve(value(app)); };
  };
  p.commands["version"] = constant([](App& app) { return app.context().package.version.text(); });
  p.commands["name"] = constant([](App& app) { return app.context().package.name; });
  p.commands["identifier"] = constant([](App& app) { return app.context().config.identifier; });
  p.commands["bundle_type"] = constant([](App&) { return Json(nullptr); });
  p.commands["supports_multiple_windows"] = constant([](App&) { return true; });
  p.commands["shell_version"] = constant([](App&) { return "1.0.0"; });
  // The two listener commands only acknowledge the call; nothing is recorded or removed here.
  p.commands["register_listener"] = constant([](App&) { return Json(nullptr); });
  p.commands["remove_listener"] = constant([](App&) { return Json(nullptr); });
  return p;
}

// Listening is tied to the calling window, while emitting may reach other windows. The id that
// `unlisten` expects as `eventId` is separate from the `handler` id that `listen` takes.
Plugin event_group() {
  Plugin p{"core:event", "event", {}, {}, {}};
  p.commands["listen"] = [](App& app, InvokeCall call) {
    const Json& a = call.args;
    if (!a.contains("event") || !a["event"].is_string() || !valid_event_name(a["event"].get<std::string>()))
      return call.reply.reject("invalid event name");
    auto handler = as_id(a, "handler");
    if (!handler) return call.reply.reject("invalid event handler");
    // The label comes from the call and not from its arguments, so a page cannot subscribe on
    // behalf of another window. The page receives whatever App::listen returns.
    call.reply.resolve(app.listen(call.window_label, a["event"].get<std::string>(), *handler));
  };
  p.commands["unlisten"] = [](App& app, InvokeCall call) {
    const Json& a = call.args;
    if (!a.contains("event") || !a["event"].is_string()) return call.reply.reject("invalid event name");
    auto event_id = as_id(a, "eventId");
    if (!event_id) return call.reply.reject("invalid event id");
    app.unlisten(call.window_label, a["event"].get<std::string>(), *event_id);
    call.reply.resolve(nullptr);
  };
  p.commands["emit"] = [](App& app, InvokeCall call) {
    const Json& a = call.args;
    if (!a.contains("event") || !a["event"].is_string() || !valid_event_name(a["event"].get<std::string>()))
      return call.reply.reject("invalid event name");
    // A missing payload is sent as null, so emitting without one is not an error.
    app.emit(a["event"].get<std::string>(), a.value("payload", Json(nullptr)));
    call.reply.resolve(nullptr);
  };
  p.commands["emit_to"] = [](App& app, InvokeCall call) {
    const Json& a = call.args;
    if (!a.contains("event") || !a["event"].is_string() || !valid_event_name(a["event"].get<std::string>()))
      return call.reply.reject("invalid event name");
    // Stays empty when `target` is missing or has neither accepted shape, which the test below
    // treats as a broadcast.
    std::string target;
    // Two shapes name a window: "main" and {"label": "main"} both give the target "main".
    if (a.contains("target") && a["target"].is_string()) target = a["target"].get<std::string>();
    else if (a.contains("target") && a["target"].is_object() && a["target"].value("label", Json()).is_string())
      target = a["target"]["label"].get<std::string>();
    // An empty target or the word "any" goes to App::emit; another text, such as "main", goes to
    // App::emit_to with that label.
    if (target.empty() || target == "any") app.emit(a["event"].get<std::string>(), a.value("payload", Json(nullptr)));
    else app.emit_to(target, a["event"].get<std::string>(), a.value("payload", Json(nullptr)));
    call.reply.resolve(nullptr);
  };
  return p;
}

Plugin window_group() {
  Plugin p{"core:window", "window", {}, {}, {}};
  // Turns a function over WindowState into a command: it finds the target window, rejects with the
  // backend's error when the state cannot be read, and otherwise answers with what `read` returns.
  auto query = [](std::function<Json(const WindowState&)> read) {
    // The reader is moved into the returned lambda, since the parameter of `query` is gone long
    // before the command is called.
    return [read = std::move(read)](App& app, InvokeCall call) {
      auto state = app.backend().window_state(target_label(call));
      if (!state) return call.reply.reject(state.error());
      call.reply.resolve(read(*state));
    };
  };
  p.commands["is_visible"] = query([](const WindowState& s) { return s.visible; });
  p.commands["is_focused"] = query([](const WindowState& s) { return s.focused; });
  p.commands["is_minimized"] = query([](const WindowState& s) { return s.minimized; });
  p.commands["is_maximized"] = query([](const WindowState& s) { return s.maximized; });
  p.commands["is_resizable"] = query([](const WindowState& s) { return s.resizable; });
  p.commands["is_decorated"] = query([](const WindowState& s) { return s.decorated; });
  p.commands["is_always_on_top"] = query([](const WindowState& s) { return s.keep_above; });
  // Even a fixed answer goes through `query`, so a label whose state cannot be read is rejected
  // instead of getting a plain false or true.
  p.commands["is_fullscreen"] = query([](const WindowState&) { return false; });
  p.commands["is_closable"] = query([](const WindowState&) { return true; });
  p.commands["is_minimizable"] = query([](const WindowState&) { return true; });
  // Both flags are needed: a window that cannot be resized reports false even when its maximizable
  // flag is set.
  p.commands["is_maximizable"] = query([](const WindowState& s) { return s.resizable && s.maximizable; });
  p.commands["is_enabled"] = query([](const WindowState&) { return true; });
  p.commands["title"] = query([](const WindowState& s) { return s.title; });
  p.commands["theme"] = query([](const WindowState& s) { return s.dark_theme ? "dark" : "light"; });
  // Sizes and positions answer physical pixels, with the window's own scale.
  p.commands["scale_factor"] = query([](const WindowState& s) { return s.scale; });
  // The state holds logical units, so an 800 by 600 window at scale 1.5 answers 1200 by 900.
  auto size = [](const WindowState& s) { return Json{{"width", s.width * s.scale}, {"height", s.height * s.scale}}; };
  auto position = [](const WindowState& s) { return Json{{"x", s.x * s.scale}, {"y", s.y * s.scale}}; };
  // Inner and outer share one reader, so both sizes are equal, and the same holds for the two
  // positions below.
  p.commands["inner_size"] = query(size);
  p.commands["outer_size"] = query(size);
  p.commands["inner_position"] = query(position);
  p.commands["outer_position"] = query(position);
  p.commands["get_all_windows"] = [](App& app, InvokeCall call) { call.reply.resolve(app.backend().window_labels()); };
  p.commands["close"] = [](App& app, InvokeCall call) { answer_status(call, app.backend().close(target_label(call))); };
  p.commands["minimize"] = [](App& app, InvokeCall call) { answer_status(call, app.backend().minimize(target_label(call))); };
  p.commands["maximize"] = [](App& app, InvokeCall call) { answer_status(call, app.backend().maximize(target_label(call))); };
  p.commands["unmaximize"] = [](App& app, InvokeCall call) { answer_status(call, app.backend().unmaximize(target_label(call))); };
  p.commands["internal_toggle_maximize"] = [](App& app, InvokeCall call) {
    // The state is read first to choose the direction, and its own label is then used, so that the
    // change goes to the window whose state was examined.
    auto state = app.backend().window_state(target_label(call));
    if (!state) return call.reply.reject(state.error());
    answer_status(call, state->maximized ? app.backend().unmaximize(state->label) : app.backend().maximize(state->label));
  };
  p.commands["start_dragging"] = [](App& app, InvokeCall call) {
    answer_status(call, app.backend().start_dragging(target_label(call)));
  };
  p.commands["refresh_surface"] = [](App& app, InvokeCall call) {
    answer_status(call, app.backend().refresh_surface(target_label(call)));
  };
  // Multiplies every logical coordinate by the monitor's own scale: 1920 by 1080 at scale 2
  // becomes 3840 by 2160. The work area follows the same rule.
  auto monitor_json = [](const MonitorInfo& m) {
    const double k = m.scale;
    return Json{{"name", m.name},
                {"position", {{"x", m.position.x * k}, {"y", m.position.y * k}}},
                {"size", {{"width", m.size.width * k}, {"height", m.size.height * k}}},
                {"workArea", {{"position", {{"x", m.work_position.x * k}, {"y", m.work_position.y * k}}},
                              {"size", {{"width", m.work_size.width * k}, {"height", m.work_size.height * k}}}}},
                {"scaleFactor", m.scale}};
  };
  // The monitor holding most of the window's area (the primary one when none does).
  auto monitor_of = [](App& app, const std::string& label) -> std::optional<MonitorInfo> {
    // The list is kept in a local because `best` points into it; the result is copied out on
    // return.
    auto monitors = app.backend().monitors();
    // This early return also guarantees that the `front()` fallback at the end has an element.
    if (monitors.empty()) return std::nullopt;
    auto st = app.backend().window_state(label);
    const MonitorInfo* best = nullptr;
    double best_area = 0;
    for (const auto& m : monitors) {
      // Without a readable window there is no rectangle to compare, so the search falls through to
      // the primary monitor.
      if (!st) break;
      // Overlap is the smaller right edge minus the larger left edge. A window at x 1800 with
      // width 400 overlaps 0 to 1920 by 120 and 1920 to 3840 by 280, so the second monitor wins at
      // equal heights. The clamp to zero matters: two negative gaps would otherwise multiply into
      // a positive area.
      const double w = std::max(0.0, std::min(st->x + st->width, m.position.x + m.size.width) - std::max(st->x, m.position.x));
      const double h = std::max(0.0, std::min(st->y + st->height, m.position.y + m.size.height) - std::max(st->y, m.position.y));
      // The strict comparison keeps the earlier monitor on a tie and never selects one with no
      // overlap.
      if (w * h > best_area) best_area = w * h, best = &m;
    }
    if (!best)
      for (const auto& m : monitors)
        if (m.primary) best = &m;
    return best ? *best : monitors.front();
  };
  p.commands["current_monitor"] = [monitor_json, monitor_of](App& app, InvokeCall call) {
    auto m = monitor_of(app, target_label(call));
    call.reply.resolve(m ? monitor_json(*m) : Json(nullptr));
  };
  p.commands["primary_monitor"] = [monitor_json](App& app, InvokeCall call) {
    // Unlike current_monitor, this does not fall back to the first monitor: with none flagged
    // primary the answer is null.
    for (const auto& m : app.backend().monitors())
      if (m.primary) return call.reply.resolve(monitor_json(m));
    call.reply.resolve(nullptr);
  };
  p.commands["available_monitors"] = [monitor_json](App& app, InvokeCall call) {
    Json out = Json::array();
    for (const auto& m : app.backend().monitors()) out.push_back(monitor_json(m));
    call.reply.resolve(out);
  };
  p.commands["monitor_from_point"] = [monitor_json](App& app, InvokeCall call) {
    // Any shape a page can send reaches here: only two finite numbers are a point.
    auto number = [&](const char* key) -> std::optional<double> {
      if (!call.args.is_object()) return std::nullopt;
      auto it = call.args.find(key);
      if (it == call.args.end() || !it->is_number()) return std::nullopt;
      const double v = it->get<double>();
      // A value that is not finite counts as absent, so the call is rejected instead of answering
      // null as if the point lay off every monitor.
      return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
    };
    const auto px = number("x"), py = number("y");
    if (!px || !py) return call.reply.reject("monitor_from_point: expected {x, y} of finite numbers");
    const double x = *px, y = *py;
    // The point is compared in physical pixels against half-open ranges. A monitor at x 0 with
    // width 1920 and scale 2 covers 0 up to but not including 3840, so a shared edge belongs to
    // one side only.
    for (const auto& m : app.backend().monitors())
      if (x >= m.position.x * m.scale && x < (m.position.x + m.size.width) * m.scale && y >= m.position.y * m.scale &&
          y < (m.position.y + m.size.height) * m.scale)
        return call.reply.resolve(monitor_json(m));
    // A valid point outside every monitor is an ordinary null answer, not an error.
    call.reply.resolve(nullptr);
  };
  p.commands["cursor_position"] = [](App& app, InvokeCall call) {
    auto pos = app.backend().cursor_position();
    if (!pos) return call.reply.reject(pos.error());
    call.reply.resolve(Json{{"x", pos->x}, {"y", pos->y}});
  };
  p.commands["set_maximizable"] = [](App& app, InvokeCall call) {
    auto v = call.args.find("value");
    // Only a real JSON boolean is taken; 1 or "true" is rejected before the backend is touched.
    if (v == call.args.end() || !v->is_boolean()) return call.reply.reject("set_maximizable: `value` must be a boolean");
    answer_status(call, app.backend().set_maximizable(target_label(call), v->get<bool>()));
  };
  p.commands["set_always_on_top"] = [](App& app, InvokeCall call) {
    auto v = call.args.find("value");
    if (v == call.args.end() || !v->is_boolean()) return call.reply.reject("set_always_on_top: `value` must be a boolean");
    answer_status(call, app.backend().set_always_on_top(target_label(call), v->get<bool>()));
  };
  p.commands["set_position"] = [](App& app, InvokeCall call) {
    auto xy = geometry_pair(call.args, "x", "y");
    if (!xy) return call.reply.reject("set_position: expected {x, y} of finite numbers");
    // The explicit casts are needed because braced initialisation does not let a run-time int
    // narrow to double.
    answer_status(call, app.backend().set_position(target_label(call), {double(xy->first), double(xy->second)}));
  };
  p.commands["set_size"] = [](App& app, InvokeCall call) {
    auto wh = geometry_pair(call.args, "width", "height");
    if (!wh) return call.reply.reject("set_size: expected {width, height} of finite numbers");
    answer_status(call, app.backend().set_size(target_label(call), {double(wh->first), double(wh->second)}));
  };
  return p;
}

Plugin webview_group() {
  Plugin p{"core:webview", "webview", {}, {}, {}};
  p.commands["get_all_webviews"] = [](App& app, InvokeCall call) { call.reply.resolve(app.backend().window_labels()); };
  // Answers success without doing anything, so the page's promise settles.
  p.commands["internal_toggle_devtools"] = [](App&, InvokeCall call) { call.reply.resolve(nullptr); };
  return p;
}

Plugin resources_group() {
  Plugin p{"core:resources", "resources", {}, {}, {}};
  p.commands["close"] = [](App&, InvokeCall call) { call.reply.resolve(nullptr); };
  return p;
}

}  // namespace

// Each call builds new Plugin values, so the caller owns the tables it receives.
std::vector<Plugin> builtin_command_groups() {
  return {app_group(), event_group(), window_group(), webview_group(), resources_group()};
}

}  // namespace virel::shell
