// set_meeting_facts: the facts a test can set, and the requests it refuses.
#include <gtest/gtest.h>

#include "core/app_state.hpp"
#include "app/test_ops.hpp"

using namespace virel::app;
namespace core = virel::core;

namespace {
// A well-formed UUID text, because set_meeting_facts refuses any other string for
// current_meeting_id.
const char* kMeeting = "0b6f7c1e-3a9d-4c55-9e0a-7d1f2b3c4d5e";
}

// Both requests go to one state, so the second shows that a request is a patch: it clears the
// meeting id and leaves pending_start at 7.
TEST(SetMeetingFacts, SetsAndClearsEachFact) {
  core::AppState state;
  auto set = set_meeting_facts(state, {{"current_meeting_id", kMeeting}, {"pending_start", 7},
                                       {"meeting_finishing", true}, {"capture_running", true}});
  ASSERT_TRUE(set["ok"].get<bool>()) << set.dump();
  state.with([](core::AppStateFields& f) {
    EXPECT_EQ(f.current_meeting_id, kMeeting);
    EXPECT_EQ(f.pending_start, 7u);
    EXPECT_TRUE(f.meeting_finishing);
    // The single key capture_running drives three fields, the running flag and both source flags.
    EXPECT_TRUE(f.running && f.mic_ok && f.loopback_ok);
  });
  // Absent keys stay; null clears.
  auto cleared = set_meeting_facts(state, {{"current_meeting_id", nullptr}});
  ASSERT_TRUE(cleared["ok"].get<bool>());
  // On success "value" holds the resulting facts, including those the request did not name.
  EXPECT_TRUE(cleared["value"]["current_meeting_id"].is_null());
  EXPECT_EQ(cleared["value"]["pending_start"], 7);
}

TEST(SetMeetingFacts, RefusesMalformedFactsAndChangesNothing) {
  struct Case {
    Json request;
    const char* error;
  };
  // The row with pending_start 1 and a bad meeting_finished matters most: its first fact is valid,
  // so storing facts while still checking later ones would leave pending_start set.
  const std::vector<Case> cases = {
      {{{"current_meeting_id", "../../etc"}}, "current_meeting_id must be a UUID text or null"},
      {{{"current_meeting_id", 5}}, "current_meeting_id must be a UUID text or null"},
      {{{"pending_start", -1}}, "pending_start must be an unsigned number or null"},
      {{{"pending_start", 1}, {"meeting_finished", "yes"}}, "meeting_finished must be a boolean"},
      {Json::array(), "request must be an object"},
  };
  for (const auto& c : cases) {
    // A fresh state for each row, so the check that pending_start is empty speaks of this request
    // alone.
    core::AppState state;
    auto out = set_meeting_facts(state, c.request);
    EXPECT_FALSE(out["ok"].get<bool>()) << c.request.dump();
    EXPECT_EQ(out["value"].get<std::string>(), c.error);
    state.with([](core::AppStateFields& f) { EXPECT_FALSE(f.pending_start); });
  }
}
