// A fake port for the shortcut worker: windows with scripted state, the in-memory hot-key
// registrar, and records of every event, motion stop, toggle and overlay request.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "platform/hotkeys.hpp"
#include "settings/shortcut_worker.hpp"

namespace virel::settings::testing {

// Lets a test play the system side of the shortcut worker. The test scripts window state and
// results through the public fields, the worker calls the overridden port methods, and the test
// then reads back what was recorded in call order. Hot keys go to the in-memory registrar in keys,
// whose status is returned as it is. Nothing is cleared between calls, so records and counters
// grow for the life of the object.
struct FakeWindow {
  bool visible = true;
  bool minimized = false;
  bool in_front = false;
  bool readable = true;
};

struct EmittedEvent {
  std::string name;
  json::OrderedJson payload;
};

class FakeShortcutPort : public ShortcutPort {
 public:
  Status register_hot_key(const PlannedShortcut& entry, const std::string& text) override {
    return keys.register_hot_key(
        platform::HotKey{entry.accelerator.hot_key_id(), entry.accelerator.modifiers,
                         std::string(shortcut_key_name(entry.accelerator.key)), text});
  }
  // Only the id is used, so the entry must yield the same hot_key_id as the one it was registered
  // with. The text is ignored.
  Status unregister_hot_key(const PlannedShortcut& entry, const std::string&) override {
    return keys.unregister_hot_key(entry.accelerator.hot_key_id());
  }
  // An empty result has two causes: no window has this label, or the window exists with readable
  // set to false. window_exists tells them apart, because it ignores readable.
  std::optional<ShortcutWindowView> window(std::string_view label) override {
    auto it = windows.find(std::string(label));
    if (it == windows.end() || !it->second.readable) return std::nullopt;
    return ShortcutWindowView{it->second.visible, it->second.minimized, it->second.in_front};
  }
  bool window_exists(std::string_view label) override { return windows.contains(std::string(label)); }
  bool overlay_surface_shown() override { return overlay_shown; }
  void stop_overlay_motion() override { ++motion_stops; }
  void set_reduced_motion(bool on) override { reduced_motion = on; }
  Status emit(std::string_view event, const json::OrderedJson& payload) override {
    events.push_back({std::string(event), payload});
    return {};
  }
  // The call is counted before the scripted result is returned, so failed toggles count too.
  Status toggle_assistant_surfaces() override {
    ++toggles;
    return toggle_result;
  }
  Status overlay_window_action(const std::string& id, bool accelerated) override {
    window_actions.emplace_back(id, accelerated);
    return window_action_result;
  }
  Status held_direction(overlay::HeldDirection request) override {
    held.push_back(std::move(request));
    return {};
  }

  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.name);
    return names;
  }
  int count(const std::string& name) const {
    int n = 0;
    for (const auto& e : events) n += e.name == name ? 1 : 0;
    return n;
  }

  platform::FakeHotKeys keys;
  std::map<std::string, FakeWindow> windows{{"home", FakeWindow{}}, {"main", FakeWindow{}}};
  bool overlay_shown = false;
  int motion_stops = 0;
  std::optional<bool> reduced_motion;
  std::vector<EmittedEvent> events;
  int toggles = 0;
  Status toggle_result;
  std::vector<std::pair<std::string, bool>> window_actions;
  Status window_action_result;
  std::vector<overlay::HeldDirection> held;
};

}  // namespace virel::settings::testing
