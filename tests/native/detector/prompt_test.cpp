// The meeting prompt on a fake desktop with its own timeline: placement goldens, the theme in the
// page address, show outcomes and generations (stale tasks leave a newer prompt alone), and the
// commands.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <map>

#include "detector/prompt.hpp"

using namespace virel::detector;
using namespace std::chrono_literals;
using virel::Result;
using virel::Status;

namespace {

struct FakeDesktop : PromptDesktop {
  std::mutex mutex;
  bool hidden = false, blocks = false, excluded = true, home = true, exists = false;
  std::string stored_theme = "dark";
  std::optional<WindowRect> foreground;
  std::vector<std::pair<MonitorArea, WindowRect>> monitors;  // work area, bounds
  std::optional<MonitorArea> primary;
  Status build_result, protect_result, topmost_result, emit_result, position_result;
  std::function<void()> during_build, during_protect;
  std::vector<std::string> built_urls;
  std::vector<bool> built_excluded;
  std::vector<std::pair<int, int>> positions;
  int protects = 0, emits = 0;
  int closes = 0, topmosts = 0;
  std::vector<std::pair<std::string, std::string>> warnings;
  // The timeline of the prompt's timers: due time (ms), order of scheduling, task.
  std::int64_t now_ms = 0;
  std::uint64_t order = 0;
  std::map<std::pair<std::int64_t, std::uint64_t>, std::function<void()>> timers;

  // Moves time on by `ms`, running every timer due by then in order (new ones included).
  void advance(std::int64_t ms) {
    const std::int64_t until = now_ms + ms;
    while (!timers.empty() && timers.begin()->first.first <= until) {
      auto it = timers.begin();
      now_ms = it->first.first;
      auto task = std::move(it->second);
      timers.erase(it);
      task();
    }
    now_ms = until;
  }
  bool surfaces_hidden() override { return hidden; }
  bool activity_blocks_prompt() override { return blocks; }
  std::string theme() override { return stored_theme; }
  bool capture_exclusion_wanted() override { return excluded; }
  bool window_exists(const std::string& label) override {
    std::lock_guard lock(mutex);
    return label == "home" ? home : exists;
  }
  Status build_window(const std::string& url, bool capture_excluded) override {
    built_urls.push_back(url);
    built_excluded.push_back(capture_excluded);
    if (during_build) during_build();
    if (!build_result) return build_result;
    std::lock_guard lock(mutex);
    exists = true;
    return {};
  }
  Status close_window() override {
    std::lock_guard lock(mutex);
    if (exists) ++closes;
    exists = false;
    return {};
  }
  std::optional<WindowRect> foreground_rect() override { return foreground; }
  Result<std::optional<MonitorArea>> monitor_at(std::int32_t x, std::int32_t y) override {
    for (const auto& [area, b] : monitors)
      if (x >= b.left && x < b.right && y >= b.top && y < b.bottom) return std::optional<MonitorArea>(area);
    return std::optional<MonitorArea>{};
  }
  Result<std::optional<MonitorArea>> primary_monitor() override { return primary; }
  Status set_position(std::int32_t x, std::int32_t y) override {
    positions.emplace_back(x, y);
    return position_result;
  }
  Status protect_and_raise() override {
    ++protects;
    if (during_protect) during_protect();
    if (!protect_result) return protect_result;
    return set_topmost();
  }
  Status set_topmost() override {
    ++topmosts;
    return topmost_result;
  }
  Status emit_start_requested() override {
    ++emits;
    return emit_result;
  }
  void warn(const char* message, const std::string& error) override {
    std::lock_guard lock(mutex);
    warnings.emplace_back(message, error);
  }
  void after(std::chrono::milliseconds delay, std::function<void()> task) override {
    timers.emplace(std::make_pair(now_ms + delay.count(), order++), std::move(task));
  }
  std::vector<std::pair<std::string, std::string>> warnings_now() {
    std::lock_guard lock(mutex);
    return warnings;
  }
};

struct PromptTest : ::testing::Test {
  std::shared_ptr<MeetingPromptState> state = std::make_shared<MeetingPromptState>(true);
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<MeetingPrompt> prompt = std::make_shared<MeetingPrompt>(state, desktop);

  void SetUp() override {
    state->authenticated = true;
    state->available = true;
    desktop->primary = MonitorArea{0, 0, 1920, 1040, 1};
    desktop->monitors = {{MonitorArea{0, 0, 1920, 1040, 1}, WindowRect{0, 0, 1920, 1080}}};
  }
  // The timers hold the prompt: let them all run out.
  void TearDown() override {
    state->exiting = true;
    state->hide();
    desktop->advance(60000);
    EXPECT_TRUE(desktop->timers.empty());
  }
};

}  // namespace

TEST(PromptPlacement, Goldens) {
  struct Case {
    MonitorArea monitor;
    PromptPlacement want;
  } cases[] = {
      {{1920, 0, 1920, 1040, 1.5}, {822, 24, 2994, 24}},
      {{0, 0, 1920, 1040, 1.25}, {685, 20, 1215, 20}},
      {{0, 0, 1920, 1080, 1}, {548, 16, 1356, 16}},
      {{0, 0, 1920, 1080, 2}, {1096, 32, 792, 32}},
      {{-1920, 100, 1920, 1080, 1}, {548, 16, -564, 116}},
  };
  for (const auto& c : cases) {
    auto p = prompt_placement(c.monitor);
    EXPECT_EQ(p.width_px, c.want.width_px);
    EXPECT_EQ(p.margin_px, c.want.margin_px);
    EXPECT_EQ(p.x, c.want.x);
    EXPECT_EQ(p.y, c.want.y);
  }
  EXPECT_EQ(round_to_i32(2.5), 3);
  EXPECT_EQ(round_to_i32(-2.5), -3);
  EXPECT_EQ(round_to_i32(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(round_to_i32(1e300), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(truncate_to_i32(-1e300), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(truncate_to_i32(-1.9), -1);
}

TEST(PromptPage, ThemeWhitelist) {
  struct Case {
    std::string theme, url;
  } cases[] = {
      {"dark", "meeting-prompt.html?theme=dark"},
      {"light", "meeting-prompt.html?theme=light"},
      {"system", "meeting-prompt.html?theme=system"},
      {"dark&review=1", "meeting-prompt.html?theme=system"},
      {"Dark", "meeting-prompt.html?theme=system"},
      {"", "meeting-prompt.html?theme=system"},
  };
  for (const auto& c : cases) EXPECT_EQ(prompt_page_url(c.theme), c.url) << c.theme;
}

TEST_F(PromptTest, PlacementFollowsTheForegroundWindow) {
  desktop->monitors.push_back({MonitorArea{1920, 0, 1920, 1040, 1.5}, WindowRect{1920, 0, 3840, 1080}});
  struct Case {
    std::optional<WindowRect> foreground;
    std::pair<int, int> want;
  } cases[] = {
      {WindowRect{2000, 100, 3000, 700}, {2994, 24}},  // centre on the second monitor
      {WindowRect{100, 100, 900, 700}, {1356, 16}},
      {std::nullopt, {1356, 16}},                      // no foreground: primary
      {WindowRect{5000, 0, 6000, 100}, {1356, 16}},    // centre off every monitor: primary
  };
  for (const auto& c : cases) {
    desktop->foreground = c.foreground;
    desktop->positions.clear();
    ASSERT_EQ(prompt->show().kind, ShowKind::shown);
    ASSERT_EQ(desktop->positions.size(), 1u);
    EXPECT_EQ(desktop->positions[0], c.want);
    prompt->dismiss();
    desktop->advance(50);
    ASSERT_FALSE(desktop->window_exists(kPromptLabel));
  }
  // No monitor at all: the window is left where it is, and the showing goes on.
  desktop->monitors.clear();
  desktop->primary.reset();
  desktop->positions.clear();
  EXPECT_EQ(prompt->show().kind, ShowKind::shown);
  EXPECT_TRUE(desktop->positions.empty());
}

TEST_F(PromptTest, ShowBuildsOnceWithThemeAndProtection) {
  desktop->stored_theme = "light";
  auto g0 = state->generation.load();
  EXPECT_EQ(prompt->show().kind, ShowKind::shown);
  EXPECT_EQ(state->generation, g0 + 1);
  EXPECT_TRUE(state->shown);
  ASSERT_EQ(desktop->built_urls.size(), 1u);
  EXPECT_EQ(desktop->built_urls[0], "meeting-prompt.html?theme=light");
  EXPECT_TRUE(desktop->built_excluded[0]);
  EXPECT_EQ(desktop->protects, 1);
  // Shown already: nothing is done.
  EXPECT_EQ(prompt->show().kind, ShowKind::already_shown);
  EXPECT_EQ(state->generation, g0 + 1);
  EXPECT_EQ(desktop->built_urls.size(), 1u);
}

TEST_F(PromptTest, ShowRefusedAndSupersededAndFailed) {
  desktop->hidden = true;
  EXPECT_EQ(prompt->show().kind, ShowKind::already_shown);
  EXPECT_FALSE(state->shown);
  desktop->hidden = false;

  // The user signs out while the window is being built: closed, superseded.
  desktop->during_build = [&] { state->authenticated = false; };
  EXPECT_EQ(prompt->show().kind, ShowKind::superseded);
  EXPECT_FALSE(desktop->window_exists(kPromptLabel));
  EXPECT_EQ(desktop->protects, 0);
  desktop->during_build = nullptr;
  state->authenticated = true;
  state->shown = false;

  // Suggestions switched off while it is raised: superseded after the raise, no tasks.
  desktop->during_protect = [&] { state->enabled = false; };
  EXPECT_EQ(prompt->show().kind, ShowKind::superseded);
  EXPECT_FALSE(desktop->window_exists(kPromptLabel));
  EXPECT_TRUE(desktop->timers.empty());
  desktop->during_protect = nullptr;
  state->enabled = true;
  state->shown = false;

  // A build or raise failure hides the prompt and reports the text.
  desktop->build_result = virel::fail("webview: no display");
  auto built = prompt->show();
  EXPECT_EQ(built.kind, ShowKind::failed);
  EXPECT_EQ(built.error, "webview: no display");
  EXPECT_FALSE(state->shown);
  desktop->build_result = {};
  const auto g = state->generation.load();
  desktop->protect_result = virel::fail("capture exclusion failed");
  auto raised = prompt->show();
  EXPECT_EQ(raised.kind, ShowKind::failed);
  EXPECT_FALSE(state->shown);
  EXPECT_FALSE(desktop->window_exists(kPromptLabel));
  EXPECT_EQ(state->generation, g + 2);  // claimed, then hidden
  desktop->protect_result = {};
  // A position failure is logged and the showing goes on.
  desktop->position_result = virel::fail("move refused");
  EXPECT_EQ(prompt->show().kind, ShowKind::shown);
  auto w = desktop->warnings_now();
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w.back().first, "meeting detector: prompt position failed");
  EXPECT_EQ(w.back().second, "move refused");
}

TEST_F(PromptTest, TimeoutClosesAndStaleTasksLeaveANewerPromptAlone) {
  ASSERT_EQ(prompt->show().kind, ShowKind::shown);
  const auto g1 = state->generation.load();
  EXPECT_EQ(desktop->topmosts, 1);  // the raise; the reinforcement starts at once, then every 250 ms
  desktop->advance(10000);
  EXPECT_EQ(desktop->topmosts, 1 + 41);
  // Dismissed at 10 s and shown again at 10.05 s: the first showing's tasks are stale.
  prompt->dismiss();
  desktop->advance(50);
  EXPECT_EQ(desktop->closes, 1);
  ASSERT_EQ(prompt->show().kind, ShowKind::shown);
  const auto g2 = state->generation.load();
  EXPECT_EQ(g2, g1 + 2);
  const int raised = desktop->topmosts;
  desktop->advance(4950);  // 15 s after the first showing
  EXPECT_TRUE(state->shown);
  EXPECT_EQ(state->generation, g2);
  EXPECT_EQ(desktop->closes, 1);
  EXPECT_EQ(desktop->topmosts, raised + 20);  // only the new showing's reinforcement runs
  desktop->advance(10049);
  EXPECT_TRUE(state->shown);
  desktop->advance(1);  // 15 s after the second showing
  EXPECT_EQ(desktop->closes, 2);
  EXPECT_FALSE(state->shown);
  EXPECT_EQ(state->generation, g2 + 1);
  EXPECT_TRUE(desktop->timers.empty());  // the reinforcement stopped with it
}

TEST_F(PromptTest, TopmostWarnsOncePerRunOfFailures) {
  desktop->topmost_result = virel::fail("raise failed");
  // The raise inside protect_and_raise fails too: that is a failed show.
  EXPECT_EQ(prompt->show().kind, ShowKind::failed);
  desktop->topmost_result = {};
  ASSERT_EQ(prompt->show().kind, ShowKind::shown);
  auto count = [&] {
    int n = 0;
    for (auto& [m, e] : desktop->warnings_now()) n += m == std::string("meeting detector: topmost reinforcement failed");
    return n;
  };
  desktop->topmost_result = virel::fail("raise failed");
  desktop->advance(1000);
  EXPECT_EQ(count(), 1);
  desktop->topmost_result = {};
  desktop->advance(250);
  desktop->topmost_result = virel::fail("raise failed");
  desktop->advance(1000);
  EXPECT_EQ(count(), 2);
  // A vanished window ends the reinforcement.
  desktop->exists = false;
  desktop->advance(250);
  EXPECT_EQ(desktop->timers.size(), 1u);  // only the timeout is left
}

TEST_F(PromptTest, AcceptRules) {
  ASSERT_EQ(prompt->show().kind, ShowKind::shown);
  struct Refusal {
    const char* name;
    std::function<void()> set, reset;
    std::string error;
  } refusals[] = {
      {"suggestions off", [&] { state->enabled = false; }, [&] { state->enabled = true; }, kNotAvailable},
      {"signed out", [&] { state->authenticated = false; }, [&] { state->authenticated = true; }, kNotAvailable},
      {"not available", [&] { state->available = false; }, [&] { state->available = true; }, kNotAvailable},
      {"own meeting", [&] { desktop->blocks = true; }, [&] { desktop->blocks = false; }, kNotAvailable},
      {"no home", [&] { desktop->home = false; }, [&] { desktop->home = true; }, kHomeUnavailable},
      {"emit failed", [&] { desktop->emit_result = virel::fail("no window"); },
       [&] { desktop->emit_result = {}; }, "meeting start event failed: no window"},
  };
  for (const auto& r : refusals) {
    const auto g = state->generation.load();
    r.set();
    auto s = prompt->accept();
    ASSERT_FALSE(s) << r.name;
    EXPECT_EQ(s.error(), r.error) << r.name;
    // The prompt and its timers are untouched; no start waits.
    EXPECT_TRUE(state->shown) << r.name;
    EXPECT_EQ(state->generation, g) << r.name;
    EXPECT_FALSE(state->pending_start) << r.name;
    r.reset();
  }
  // Accepted twice quickly: one event; the start is taken once.
  EXPECT_TRUE(prompt->accept());
  EXPECT_FALSE(state->shown);
  EXPECT_TRUE(prompt->accept());
  EXPECT_EQ(desktop->emits, 2);  // the refused emit and the first accept; the second sends nothing
  EXPECT_TRUE(prompt->take_pending_start());
  EXPECT_FALSE(prompt->take_pending_start());
  EXPECT_TRUE(desktop->window_exists(kPromptLabel));  // closed a moment later, after the answer
  desktop->advance(50);
  EXPECT_FALSE(desktop->window_exists(kPromptLabel));
}

TEST_F(PromptTest, SwitchOffRules) {
  struct Case {
    const char* name;
    std::function<void()> off;
  } cases[] = {
      {"sign-out", [&] { prompt->set_authenticated(false); }},
      {"unavailable", [&] { prompt->set_available(false); }},
      {"suggestions off", [&] { prompt->suggestions_changed(false); }},
      {"exit", [&] { prompt->exit(); }},
  };
  for (const auto& c : cases) {
    state->authenticated = state->available = state->enabled = true;
    state->exiting = false;
    ASSERT_EQ(prompt->show().kind, ShowKind::shown) << c.name;
    state->pending_start = true;
    const int closes = desktop->closes;
    c.off();
    EXPECT_FALSE(state->shown) << c.name;
    EXPECT_EQ(desktop->closes, closes + 1) << c.name;  // at once, not delayed
    if (std::string(c.name) != "exit") {
      EXPECT_FALSE(state->pending_start) << c.name;
    }
  }
  EXPECT_TRUE(state->exiting);
  // Switching on shows nothing by itself.
  state->exiting = false;
  const int closes = desktop->closes;
  prompt->suggestions_changed(true);
  prompt->set_authenticated(true);
  EXPECT_TRUE(state->enabled);
  EXPECT_FALSE(state->shown);
  EXPECT_EQ(desktop->closes, closes);
}
