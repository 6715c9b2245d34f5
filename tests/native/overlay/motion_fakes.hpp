// A fake desktop for the motion worker: monitors, one overlay window, held keys, the guide, a
// manual clock. Geometry jobs run the real apply job against a synchronous fake window.
#pragma once
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "overlay/geometry_apply.hpp"
#include "overlay/motion_worker.hpp"

namespace virel::overlay::testing {

// Plays the overlay window for the apply job. Each operation finishes before it returns, and tests
// set the public fields to choose the starting state and read them back for the result.
class FakeWindow final : public OverlayWindowPort {
 public:
  bool present = true;
  Rect rect{100, 100, 400, 500};
  std::pair<std::uint32_t, std::uint32_t> min{0, 0};
  KeyState keys;
  bool shown = true;
  bool blocked = false;
  int moves = 0;
  // Maps a step to the error text it returns. An entry stays in force until it is removed, so each
  // later call of that step fails too.
  std::map<std::string, std::string> faults;  // "min", "max", "move", "read"
  // Runs before the keys are returned, so a test can change them between two reads. FakeEnv reads
  // through the same method, so both the worker's reads and the job's pass here.
  std::function<void()> before_read_keys;

  bool exists() override { return present; }
  Result<Rect> outer_rect() override {
    if (auto it = faults.find("read"); it != faults.end()) return fail(it->second);
    return rect;
  }
  Status clear_max_size() override {
    if (auto it = faults.find("max"); it != faults.end()) return fail(it->second);
    return {};
  }
  Status set_min_size(std::uint32_t w, std::uint32_t h) override {
    if (auto it = faults.find("min"); it != faults.end()) return fail(it->second);
    min = {w, h};
    return {};
  }
  // A fault leaves the rectangle and the counter untouched. Otherwise the size is raised to the
  // minimum set earlier: with a minimum of 320 by 400, a target 300 wide ends up 320 wide, while
  // the position is taken as given.
  void move_resize(const Rect& target, std::function<void(Status)> settled) override {
    if (auto it = faults.find("move"); it != faults.end()) return settled(fail(it->second));
    ++moves;
    rect = target;
    rect.width = std::max(rect.width, double(min.first));
    rect.height = std::max(rect.height, double(min.second));
    settled({});
  }
  KeyState read_keys() override {
    if (before_read_keys) before_read_keys();
    return keys;
  }
  bool overlay_shown() override { return shown; }
  bool motion_blocked() override { return blocked; }
};

class FakeEnv final : public MotionEnvironment {
 public:
  runtime::ManualClock manual;
  FakeWindow window;
  // The work area is 40 px shorter than the monitor, so a result shows which of the two was used.
  std::vector<RawMonitor> monitors{{"screen", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1}};
  std::optional<Rect> primary = Rect{0, 0, 1920, 1080};
  std::vector<GuideJob> guide_shows;
  int guide_hides = 0;
  std::optional<std::string> guide_fault;
  std::optional<std::string> layout_fault;
  std::vector<Rect> applied;

  runtime::Clock& clock() override { return manual; }
  bool overlay_shown() override { return window.shown; }
  bool motion_blocked() override { return window.blocked; }
  // A layout fault is reported ahead of a missing window. The layout is rebuilt on each call, so
  // changes to the monitors or the window count from the next read.
  Result<OverlayLayout> read_layout() override {
    if (layout_fault) return fail(*layout_fault);
    if (!window.present) return fail("overlay main window is missing");
    return build_overlay_layout(monitors, primary, window.rect);
  }
  // Runs just before a job is applied, which lets a test change the generation between the
  // worker's decision and the apply.
  std::function<void()> before_apply;
  GeometryOutcome apply_geometry(const GeometryJob& job) override {
    if (before_apply) before_apply();
    // Stands as the outcome if the job never calls back. The fake window settles synchronously, so
    // a normal answer has replaced it before the return.
    GeometryOutcome out = GeometryFailed{"overlay main-thread geometry response lost"};
    apply_overlay_geometry(job, window, [&](GeometryOutcome o) { out = std::move(o); });
    if (auto* a = std::get_if<GeometryApplied>(&out)) applied.push_back(a->rect);
    return out;
  }
  KeyState read_keys() override { return window.read_keys(); }
  Status ensure_guide() override { return {}; }
  Status show_guide(const GuideJob& job) override {
    if (guide_fault) return fail(*guide_fault);
    guide_shows.push_back(job);
    return {};
  }
  void hide_guide() override { ++guide_hides; }

  // The manual clock moves only when told to, so a test decides exactly how much time the worker
  // sees.
  void advance_ms(int ms) { manual.advance(std::chrono::milliseconds(ms)); }
};

}  // namespace virel::overlay::testing
