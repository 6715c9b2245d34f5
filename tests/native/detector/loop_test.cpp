// The detector loop's passes on a fake port: the gate, the program's own meeting, offers and the
// outcomes of a show, and the warning limiter shared by the scan and show warnings.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "detector/detector_loop.hpp"

using namespace virel::detector;
using namespace std::chrono_literals;

namespace {

struct FakePort : DetectorPort {
  std::shared_ptr<MeetingPromptState> state;
  bool hidden = false, blocks = false;
  ScanResult next_scan = std::optional<MeetingCandidate>{};
  std::deque<ShowOutcome> outcomes;
  std::atomic<int> scans{0};
  int shows = 0, closes = 0;
  std::vector<std::pair<std::string, std::string>> warnings;

  bool surfaces_hidden() override { return hidden; }
  bool activity_blocks_prompt() override { return blocks; }
  ScanResult scan() override {
    ++scans;
    return next_scan;
  }
  ShowOutcome show_prompt() override {
    ++shows;
    ShowOutcome o{ShowKind::shown, {}};
    if (!outcomes.empty()) {
      o = outcomes.front();
      outcomes.pop_front();
    }
    if (o.kind == ShowKind::shown) state->shown = true;
    return o;
  }
  void close_prompt() override { ++closes; }
  void warn(const char* message, const std::string& error) override { warnings.emplace_back(message, error); }
};

struct LoopTest : ::testing::Test {
  std::shared_ptr<MeetingPromptState> state = std::make_shared<MeetingPromptState>(true);
  FakePort port;
  DetectorLoop loop{state, port};
  const SteadyTime t0{std::chrono::hours(5)};
  const MeetingCandidate zoom{0, {"mic|pid:10"}};

  void SetUp() override {
    port.state = state;
    state->authenticated = true;
    state->available = true;
  }
};

}  // namespace

TEST_F(LoopTest, OffersOnceAndGateForgets) {
  port.next_scan = std::optional<MeetingCandidate>(zoom);
  loop.pass(t0);
  loop.pass(t0 + 2s);
  EXPECT_EQ(port.shows, 1);
  // Each switch of the gate closes the prompt, scans nothing and starts from an empty detection.
  struct Gate {
    const char* name;
    std::function<void()> off, on;
  } gates[] = {
      {"suggestions", [&] { state->enabled = false; }, [&] { state->enabled = true; }},
      {"sign-out", [&] { state->authenticated = false; }, [&] { state->authenticated = true; }},
      {"availability", [&] { state->available = false; }, [&] { state->available = true; }},
      {"surfaces hidden", [&] { port.hidden = true; }, [&] { port.hidden = false; }},
  };
  for (const auto& g : gates) {
    const int scans = port.scans, shows = port.shows, closes = port.closes;
    const auto generation = state->generation.load();
    g.off();
    loop.pass(t0 + 4s);
    EXPECT_EQ(port.scans.load(), scans) << g.name;
    EXPECT_EQ(port.closes, closes + 1) << g.name;
    EXPECT_FALSE(state->shown) << g.name;
    EXPECT_EQ(state->generation, generation + 1) << g.name;  // the shown prompt's tasks are stale now
    EXPECT_FALSE(loop.detection().last_candidate) << g.name;
    g.on();
    loop.pass(t0 + 6s);  // a call already in progress is offered again
    EXPECT_EQ(port.shows, shows + 1) << g.name;
  }
}

TEST_F(LoopTest, OwnMeetingNotesTheCallWithoutOffering) {
  port.blocks = true;
  port.next_scan = std::optional<MeetingCandidate>(zoom);
  state->shown = true;
  loop.pass(t0);
  EXPECT_EQ(port.shows, 0);
  EXPECT_EQ(port.closes, 1);
  EXPECT_FALSE(state->shown);
  EXPECT_TRUE(loop.detection().prompted);
  // The program's meeting ends while the same call goes on: still not offered.
  port.blocks = false;
  loop.pass(t0 + 2s);
  EXPECT_EQ(port.shows, 0);
  // Absence runs its clock during the program's meeting too.
  port.blocks = true;
  port.next_scan = std::optional<MeetingCandidate>{};
  loop.pass(t0 + 4s);
  loop.pass(t0 + 34s);
  EXPECT_FALSE(loop.detection().last_candidate);
  port.blocks = false;
  port.next_scan = std::optional<MeetingCandidate>(zoom);
  loop.pass(t0 + 36s);
  EXPECT_EQ(port.shows, 1);
}

TEST_F(LoopTest, ShowOutcomes) {
  port.next_scan = std::optional<MeetingCandidate>(zoom);
  struct Case {
    ShowOutcome outcome;
    bool shown_after;
    bool prompted_after;
  } cases[] = {
      {{ShowKind::failed, "window build failed"}, false, false},
      {{ShowKind::superseded, {}}, false, false},
      {{ShowKind::already_shown, {}}, false, false},
      {{ShowKind::already_shown, {}}, true, true},  // a prompt is up: the offer counts
      {{ShowKind::shown, {}}, true, true},
  };
  for (const auto& c : cases) {
    DetectorLoop fresh{state, port};
    state->shown = c.shown_after && c.outcome.kind != ShowKind::shown;
    if (c.outcome.kind == ShowKind::shown) state->shown = false;
    port.outcomes = {c.outcome};
    fresh.pass(t0);
    EXPECT_EQ(fresh.detection().prompted, c.prompted_after) << int(c.outcome.kind);
  }
  // A failed show is warned about through the limiter and offered again on the next pass.
  DetectorLoop loop2{state, port};
  state->shown = false;
  port.warnings.clear();
  port.outcomes = {{ShowKind::failed, "boom"}, {ShowKind::failed, "boom"}};
  loop2.pass(t0);
  loop2.pass(t0 + 2s);
  ASSERT_EQ(port.warnings.size(), 1u);
  EXPECT_EQ(port.warnings[0].first, "meeting detector: prompt show failed");
  EXPECT_EQ(port.warnings[0].second, "boom");
}

TEST_F(LoopTest, ScanFailuresWarnOncePerMinuteAndKeepTheDetection) {
  port.next_scan = std::optional<MeetingCandidate>(zoom);
  loop.pass(t0);
  port.next_scan = virel::fail("list audio streams: the sound server did not answer in time");
  for (int i = 1; i <= 45; ++i) loop.pass(t0 + std::chrono::seconds(2 * i));  // 90 s of failing passes
  ASSERT_EQ(port.warnings.size(), 2u);  // at 2 s and at 62 s
  EXPECT_EQ(port.warnings[0].first, "meeting detector: audio session scan failed");
  EXPECT_EQ(port.warnings[0].second, "list audio streams: the sound server did not answer in time");
  EXPECT_EQ(loop.limiter().last_warned, t0 + 62s);
  EXPECT_EQ(loop.detection().last_candidate, zoom);
  EXPECT_FALSE(loop.detection().absent_since);
  // Failures while the program runs its own meeting share the limiter.
  port.blocks = true;
  loop.pass(t0 + 100s);
  EXPECT_EQ(port.warnings.size(), 2u);
  loop.pass(t0 + 122s);
  EXPECT_EQ(port.warnings.size(), 3u);
}

TEST_F(LoopTest, RunEndsAfterExitingAndClosesThePrompt) {
  auto clock = std::make_shared<virel::runtime::ManualClock>();
  std::thread t([&] { loop.run(*clock); });
  ASSERT_TRUE(clock->wait_for_waiters(1, 5000ms));
  EXPECT_EQ(port.scans.load(), 1);  // the first pass runs at once
  clock->advance(2s);
  for (int i = 0; i < 500 && port.scans < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(clock->wait_for_waiters(1, 5000ms));
  EXPECT_EQ(port.scans.load(), 2);
  state->exiting = true;
  state->shown = true;
  clock->advance(2s);
  t.join();
  EXPECT_EQ(port.scans.load(), 2);
  EXPECT_FALSE(state->shown);
  EXPECT_GE(port.closes, 1);
}
