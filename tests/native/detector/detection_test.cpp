// The detector's scan and decision on fake process tables and sessions: name resolution through
// host chains, the candidate, the hold rule and the warning limiter.
#include <gtest/gtest.h>

#include <set>

#include "detector/detection.hpp"

using namespace virel::detector;
using virel::platform::AudioSessionInfo;
using virel::platform::ProcessRecord;
using virel::platform::SessionFlow;
using namespace std::chrono_literals;

namespace {

ProcessTable table_of(std::vector<ProcessRecord> records) { return build_process_table(records); }

// The defaults describe a running stream on the usual device, so a case spells out only what
// differs from that.
AudioSessionInfo capture(std::uint32_t pid, std::string device = "mic", bool active = true) {
  return {SessionFlow::capture, std::move(device), pid, active};
}
AudioSessionInfo render(std::uint32_t pid, std::string device = "spk", bool active = true) {
  return {SessionFlow::render, std::move(device), pid, active};
}

}  // namespace

// Pins the table as a whole: adding or removing a row means changing the counts here, and a new id
// has to continue the sequence.
TEST(KnownApps, TableKeepsItsShape) {
  ASSERT_EQ(kKnownMeetingApps.size(), 63u);
  std::set<AppId> ids;
  for (std::size_t i = 0; i < kKnownMeetingApps.size(); ++i) {
    const auto& row = kKnownMeetingApps[i];
    EXPECT_FALSE(row.name.empty()) << i;
    if (i > 0) {
      // Ascending without gaps, so table order is id order.
      EXPECT_GE(row.id, kKnownMeetingApps[i - 1].id) << row.name;
      // A step of 0 is an additional name for the same application, a step of 1 the next
      // application; anything larger would leave an unused id.
      EXPECT_LE(row.id - kKnownMeetingApps[i - 1].id, 1) << row.name;
    }
    ids.insert(row.id);
  }
  // With 63 rows, 52 ids mean that 11 rows repeat the id of the row before. Together with the
  // largest id of 51 and steps of at most 1, this proves that the ids run from 0 to 51.
  EXPECT_EQ(ids.size(), 52u);
  EXPECT_EQ(*ids.rbegin(), 51);
  EXPECT_EQ(kKnownMeetingApps.front().name, "zoom.exe");
  EXPECT_EQ(kKnownMeetingApps.back().name, "duckduckgo.exe");
}

TEST(KnownApps, Matching) {
  struct Case {
    std::string name;
    std::optional<AppId> id;
  } cases[] = {
      {"zoom.exe", 0},         {"zoom", 0},      {"teams.exe", 1},          {"teams", 1},
      {"мтс линк.exe", 12},    {"мтс линк", 12}, {"adobe connect.exe", 6},  {"vk teams", 19},
      {"telegram", 27},        {"chrome", 36},   {"duckduckgo.exe", 51},    {"zoom.exe.exe", std::nullopt},
      {"Zoom.exe", std::nullopt} /* rows compare byte for byte: callers lower-case first */,
      {"", std::nullopt},      {"zoomx", std::nullopt},
  };
  // A name matches with or without one ".exe" ending, and otherwise only as a whole:
  // "zoom.exe.exe" keeps an ending after one is cut, and "zoomx" merely starts like a known name.
  for (const auto& c : cases) EXPECT_EQ(match_known_app(c.name), c.id) << c.name;
  // Hosts are processes that run web content for another program. These mixed-case spellings match
  // as they stand, and a longer name such as "electronx" does not.
  EXPECT_TRUE(is_browser_host("msedgewebview2.exe"));
  EXPECT_TRUE(is_browser_host("QtWebEngineProcess"));
  EXPECT_TRUE(is_browser_host("Electron"));
  EXPECT_FALSE(is_browser_host("electronx"));
  EXPECT_FALSE(is_browser_host("bash"));
}

TEST(Detection, LowerCasingIsFullUnicodeAndMendsBadBytes) {
  EXPECT_EQ(lower_name("ZOOM.EXE"), "zoom.exe");
  EXPECT_EQ(lower_name("МТС Линк.exe"), "мтс линк.exe");
  EXPECT_EQ(lower_name("ÀÉÎ"), "àéî");
  // The byte 0xFF cannot occur in UTF-8. It is replaced by U+FFFD, whose three bytes are EF BF BD,
  // and the letters around it are kept. The explicit length of 5 counts z, o, the bad byte, o and
  // m.
  EXPECT_EQ(lower_name(std::string("zo\xff" "om", 5)), "zo\xEF\xBF\xBDom");
}

TEST(Detection, ResolutionTable) {
  // Chains: host processes (electron) hand their sessions to the process that started them.
  const auto table = table_of({
      {10, 1, "zoom"},
      {11, 1, "ZOOM.EXE"},
      {12, 1, "МТС Линк.exe"},
      {13, 1, "bash"},
      {20, 1, "ms-teams.exe"},
      {21, 20, "msedgewebview2.exe"},
      // depth 4: 30 <- 31 <- 32 <- 33 <- 34 (the session's process is 34, the app 4 steps up)
      {30, 1, "slack"},
      {31, 30, "electron"},
      {32, 31, "electron"},
      {33, 32, "electron"},
      {34, 33, "electron"},
      // depth 5: one more host in between
      {40, 1, "slack"},
      {41, 40, "electron"},
      {42, 41, "electron"},
      {43, 42, "electron"},
      {44, 43, "electron"},
      {45, 44, "electron"},
      // a cycle of hosts
      {50, 51, "electron"},
      {51, 50, "electron"},
      // a host whose parent is unknown, and one whose parent is not a host
      {60, 999, "electron"},
      {61, 13, "electron"},
      // a host's parent id 0
      {70, 0, "QtWebEngineProcess"},
      // an unreadable executable
      {80, 1, ""},
  });
  // Pids 0 and 999 have no row in the table, so they check the lookup of the session's own
  // process, while 60 and 70 check the lookup of a parent.
  struct Case {
    std::uint32_t pid;
    std::optional<AppId> id;
  } cases[] = {
      {10, 0}, {11, 0}, {12, 12}, {13, std::nullopt}, {21, 1}, {34, 25}, {45, std::nullopt},
      {50, std::nullopt}, {60, std::nullopt}, {61, std::nullopt}, {70, std::nullopt}, {80, std::nullopt},
      {0, std::nullopt}, {999, std::nullopt},
  };
  // Pid 34 climbs through 33, 32 and 31 to 30, "slack", and gets id 25. Pid 45 would need a fifth
  // step to reach its "slack" and gets nothing. Pid 61 stops at "bash", which is neither a known
  // application nor a host, and the cycle of 50 and 51 must end without a result.
  for (const auto& c : cases) EXPECT_EQ(resolve_application(c.pid, table), c.id) << c.pid;
  EXPECT_EQ(resolve_application(10, ProcessTable{}), std::nullopt);
}

TEST(Detection, SessionsAndCandidate) {
  // Two chrome processes, so that one application's capture and render can come from different
  // pids.
  const auto table = table_of({{10, 1, "zoom"},
                               {20, 1, "telegram"},
                               {30, 1, "chrome"},
                               {31, 30, "chrome"},
                               {40, 1, "pacat"}});
  // An active capture is enough for Zoom, but Telegram and Chrome also need an active render,
  // because a messenger or browser may record without a call. Zoom wins over the browser call
  // although its session is listed last. The ids name only the capturing sessions, as device and
  // pid.
  struct Case {
    const char* name;
    std::vector<AudioSessionInfo> sessions;
    std::optional<MeetingCandidate> candidate;
  } cases[] = {
      {"zoom capturing", {capture(10)}, MeetingCandidate{0, {"mic|pid:10"}}},
      {"zoom corked", {capture(10, "mic", false)}, std::nullopt},
      {"zoom rendering only", {render(10)}, std::nullopt},
      {"messenger capture alone", {capture(20)}, std::nullopt},
      {"messenger capture and render", {capture(20), render(20)}, MeetingCandidate{27, {"mic|pid:20"}}},
      {"messenger render corked", {capture(20), render(20, "spk", false)}, std::nullopt},
      {"browser plays sound", {render(30), render(31)}, std::nullopt},
      {"browser call", {capture(31), render(30)}, MeetingCandidate{36, {"mic|pid:31"}}},
      {"zoom before a browser call", {capture(31), render(30), capture(10, "mic2")},
       MeetingCandidate{0, {"mic2|pid:10"}}},
      {"unknown app", {capture(40)}, std::nullopt},
      {"no pid", {AudioSessionInfo{SessionFlow::capture, "mic", std::nullopt, true}}, std::nullopt},
      {"two devices, render never in the set", {capture(10, "mic"), capture(10, "usb"), render(10)},
       MeetingCandidate{0, {"mic|pid:10", "usb|pid:10"}}},
  };
  // Grouping comes first and joins sessions by application, not by pid. That is why "browser call"
  // succeeds with its capture in pid 31 and its render in pid 30.
  for (const auto& c : cases) EXPECT_EQ(choose_candidate(group_sessions(c.sessions, table)), c.candidate) << c.name;
}

namespace {

// Hands out whatever the test has put into its fields. Both lists start as successful and empty,
// so a test sets only the part it is about.
struct FakeSources : ScanSources {
  virel::Result<std::vector<ProcessRecord>> procs = std::vector<ProcessRecord>{};
  virel::Result<std::vector<AudioSessionInfo>> streams = std::vector<AudioSessionInfo>{};
  // Counted so that a test can tell whether the scan asked for sessions at all.
  int session_calls = 0;
  virel::Result<std::vector<ProcessRecord>> processes() override { return procs; }
  virel::Result<std::vector<AudioSessionInfo>> sessions() override {
    ++session_calls;
    return streams;
  }
};

}  // namespace

TEST(Detection, ScanFailuresAreValues) {
  FakeSources s;
  s.procs = virel::fail("read /proc: Permission denied");
  auto r = scan_meeting_audio(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read /proc: Permission denied");
  // A failed process list ends the scan before the sound server is asked.
  EXPECT_EQ(s.session_calls, 0);
  s.procs = std::vector<ProcessRecord>{{10, 1, "zoom"}};
  s.streams = virel::fail("list audio streams: timed out");
  EXPECT_FALSE(scan_meeting_audio(s));
  s.streams = std::vector<AudioSessionInfo>{capture(10)};
  auto ok = scan_meeting_audio(s);
  ASSERT_TRUE(ok);
  // The outer value says that the scan worked, the inner one that it found a candidate; a scan can
  // succeed and find none.
  ASSERT_TRUE(*ok);
  EXPECT_EQ((*ok)->app_id, 0);
}

TEST(Detection, HoldRule) {
  const SteadyTime t0{std::chrono::hours(1)};
  const MeetingCandidate zoom_a{0, {"mic|pid:10"}};
  // Shares one id with zoom_a and so counts as the same call, even though a device was added.
  // zoom_b has the same application but no id in common, which makes it a new call.
  const MeetingCandidate zoom_ab{0, {"mic|pid:10", "usb|pid:10"}};
  const MeetingCandidate zoom_b{0, {"usb|pid:11"}};
  const MeetingCandidate zoom_empty{0, {}};
  const MeetingCandidate chrome{36, {"mic|pid:30"}};
  using Step = std::pair<std::optional<MeetingCandidate>, std::chrono::milliseconds>;  // candidate, offset from t0
  // `offers` holds the expected answer for each step, in the same order as `steps`.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<bool> offers;
  } cases[] = {
      {"first sight offers, the same sessions do not", {{zoom_a, 0ms}, {zoom_a, 2s}, {zoom_ab, 4s}}, {true, false, false}},
      {"29.999 s away: held", {{zoom_a, 0ms}, {std::nullopt, 1s}, {zoom_a, 30999ms}}, {true, false, false}},
      {"30.000 s away: offered again", {{zoom_a, 0ms}, {std::nullopt, 1s}, {zoom_a, 31000ms}}, {true, false, true}},
      {"forgotten after 30 s of absence", {{zoom_a, 0ms}, {std::nullopt, 1s}, {std::nullopt, 31s}, {zoom_a, 32s}},
       {true, false, false, true}},
      {"disjoint sessions: a new call", {{zoom_a, 0ms}, {zoom_b, 2s}}, {true, true}},
      {"an empty set shares nothing", {{zoom_a, 0ms}, {zoom_empty, 2s}, {zoom_empty, 4s}}, {true, true, true}},
      {"another application", {{zoom_a, 0ms}, {chrome, 2s}, {zoom_a, 4s}}, {true, true, true}},
      {"a clock that goes back does not count as elapsed",
       {{zoom_a, 0ms}, {std::nullopt, 40s}, {std::nullopt, 5s}, {zoom_a, 6s}}, {true, false, false, false}},
      {"absence without an offer changes nothing", {{std::nullopt, 0ms}, {std::nullopt, 40s}}, {false, false}},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh detection, and its steps then share it, since the rule depends
    // on what earlier steps recorded.
    MeetingDetection d;
    std::vector<bool> offers;
    // Absence is counted from the first step without a candidate, at 1 s in the hold cases: a
    // return at 30.999 s makes 29.999 s and is held, one at 31 s makes exactly 30 s and is
    // offered. When the clock goes from 40 s back to 5 s, nothing has elapsed, so the return at 6
    // s is still held.
    for (const auto& [candidate, at] : c.steps) offers.push_back(update_meeting_detection(d, candidate, t0 + at));
    EXPECT_EQ(offers, c.offers) << c.name;
  }
  // No candidate and not prompted: nothing recorded.
  MeetingDetection idle;
  EXPECT_FALSE(update_meeting_detection(idle, std::nullopt, t0));
  // Absence is timed only after an offer; a mark set here would start a hold that has nothing to
  // hold.
  EXPECT_FALSE(idle.absent_since);
  // A prompt that counts as not offered is offered again by the same sessions.
  MeetingDetection d;
  EXPECT_TRUE(update_meeting_detection(d, zoom_a, t0));
  // The detector loop's tests expect this same state after a show that failed or was superseded,
  // which is how the next pass comes to offer the call again.
  d.prompted = false;
  EXPECT_TRUE(update_meeting_detection(d, zoom_a, t0 + 2s));
}

TEST(Detection, WarningLimiter) {
  // Starting an hour into the clock leaves room for the earlier reading below without going under
  // the clock's zero.
  const SteadyTime t0{std::chrono::hours(1)};
  WarningLimiter l;
  // With no earlier warning there is nothing to wait for, so the first one passes.
  EXPECT_TRUE(l.allow(t0));
  EXPECT_FALSE(l.allow(t0 + 59999ms));
  EXPECT_FALSE(l.allow(t0 - 1s));  // earlier reading: not elapsed
  EXPECT_EQ(l.last_warned, t0);    // suppressed warnings leave the mark
  // The minute runs from the last warning that was let through. If the refused ones had moved the
  // mark, this call would come only 1 ms after the one at 59.999 s and be refused as well.
  EXPECT_TRUE(l.allow(t0 + 60s));
  EXPECT_EQ(l.last_warned, t0 + 60s);
}
