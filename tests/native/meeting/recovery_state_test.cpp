// Replay rules of the recovery journal: what each record does to the meeting state and which
// records are refused.
#include <gtest/gtest.h>

#include "journal_test_support.hpp"
#include "meeting/recovery_state.hpp"

namespace virel::meeting {
namespace {

using namespace testing;

// Feeds hand-built JSON records to apply_recovery_record and compares the resulting
// RecoveryMeetingState: final tokens by event id, drafts by stream, duration, flags and clear
// revision. The replay helper applies records in order to an empty state; a refused record fails
// the test there but does not stop the loop, so the state is returned either way. Tests that
// expect a refusal call apply_recovery_record directly and check the error text. State carries
// over from one record to the next, so the order of records matters in most of these tests.
RecoveryMeetingState replay(const std::vector<Json>& records) {
  RecoveryMeetingState state;
  for (const auto& record : records) {
    auto applied = apply_recovery_record(state, record);
    EXPECT_TRUE(applied.has_value()) << record.dump() << ": " << (applied ? "" : applied.error());
  }
  return state;
}

// A checkpoint raises the duration up to 14400 seconds and never lowers it: 20000 becomes 14400,
// and a later 100 leaves it there. A negative, fractional, text or null duration is ignored, yet
// the record is still accepted. The largest unsigned 64-bit value must end at the cap; read as a
// signed number it would be -1 and be ignored.
TEST(RecoveryState, CheckpointDurationIsCappedAndOnlyGrows) {
  struct Case {
    std::vector<Json> durations;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {
      {{20000}, 14400},
      {{20000, 100}, 14400},
      {{30, 10}, 30},
      {{30, -5}, 30},
      {{30, 12.5}, 30},
      {{30, "99"}, 30},
      {{30, nullptr}, 30},
      {{std::uint64_t{18'446'744'073'709'551'615u}}, 14400},
      {{1e30}, 0},  // not an integer number
  };
  for (const auto& c : cases) {
    RecoveryMeetingState state;
    for (const auto& d : c.durations) {
      ASSERT_TRUE(apply_recovery_record(state, Json{{"type", "checkpoint"}, {"duration_sec", d}}));
    }
    EXPECT_EQ(state.duration_sec, c.expected) << Json(c.durations).dump();
  }
}

TEST(RecoveryState, FlagsOnlyTurnOnUntilReset) {
  // The second checkpoint carries finish_requested false and the fourth capture_v2_seen false, and
  // neither clears what was set before. A flag of the wrong type or an unknown key does not get
  // the record refused, and checkpoints without a duration leave it at 20.
  auto state = replay({checkpoint(10, true), checkpoint(20, false),
                       Json{{"type", "checkpoint"}, {"capture_v2_seen", true}},
                       Json{{"type", "checkpoint"}, {"capture_v2_seen", false}, {"finish_requested", "yes"}},
                       Json{{"type", "checkpoint"}, {"unknown", 1}}});
  EXPECT_TRUE(state.finish_requested);
  EXPECT_TRUE(state.capture_v2_seen);
  EXPECT_EQ(state.duration_sec, 20u);
}

TEST(RecoveryState, ResetKeepsDurationAndClearsTheRest) {
  auto state = replay({frame(kStreamA, "M", nullptr, Json::array({token("a", "e1", 61'000), token("draft")})),
                       checkpoint(30, true)});
  // The final token at 61000 ms gives 61 seconds, and the later checkpoint of 30 does not pull it
  // down.
  EXPECT_EQ(state.duration_sec, 61u);
  ASSERT_TRUE(apply_recovery_record(state, reset_record("2024-05-01T10:00:00Z")));
  EXPECT_EQ(state.duration_sec, 61u);
  EXPECT_TRUE(state.events.empty());
  EXPECT_TRUE(state.streams.empty());
  EXPECT_FALSE(state.capture_v2_seen);
  EXPECT_FALSE(state.finish_requested);
  EXPECT_EQ(state.clear_revision, "2024-05-01T10:00:00Z");

  // A reset whose revision is not a text is accepted and leaves the state with none. The first
  // round, with null, also shows that the revision set above is dropped.
  for (const Json& revision : {Json(nullptr), Json(5), Json::object()}) {
    ASSERT_TRUE(apply_recovery_record(state, reset_record(revision)));
    EXPECT_FALSE(state.clear_revision.has_value());
  }
  ASSERT_TRUE(apply_recovery_record(state, reset_record("")));
  EXPECT_EQ(state.clear_revision, "");  // an empty text is a revision
}

TEST(RecoveryState, RecordingTimesRaiseTheDuration) {
  struct Case {
    Json ms;
    std::uint32_t expected;
  };
  // Milliseconds are rounded up to whole seconds, so 1001 gives 2 and 1000 gives 1; 15000000 ms
  // would be 15000 seconds and is capped at 14400. A negative, floating-point or text time adds
  // nothing, but the token itself is still accepted.
  const std::vector<Case> cases = {{1001, 2}, {1000, 1}, {0, 0}, {15'000'000, 14400}, {-1, 0}, {1500.0, 0}, {"9000", 0}};
  for (const auto& c : cases) {
    RecoveryMeetingState state;
    Json t = token("word", "e1");
    t["recording_ms"] = c.ms;
    ASSERT_TRUE(apply_recovery_record(state, frame(kStreamA, "K", nullptr, Json::array({t}))));
    EXPECT_EQ(state.duration_sec, c.expected) << c.ms.dump();
  }
}

TEST(RecoveryState, TokensAreFilteredChannelledAndSplitIntoFinalsAndDrafts) {
  // Of these nine entries one becomes a final, three become drafts and five are dropped without
  // refusing the frame: the two markers, the empty text, the bare number and the object whose text
  // is a number. A marker is dropped even when it has an event id. An empty or non-text event id
  // makes a token a draft, not a final.
  Json tokens = Json::array({token("hello", "e1"), token("<fin>", "e2"), token("<end>"), token(""), Json(5),
                             Json{{"text", 7}}, token("draft one"), token("draft two", ""),
                             Json{{"text", "x"}, {"event_id", 9}, {"channel", "M"}, {"extra", {1, 2}}}});
  RecoveryMeetingState state;
  ASSERT_TRUE(apply_recovery_record(state, frame(kStreamA, "K", nullptr, tokens)));
  ASSERT_EQ(state.events.size(), 1u);
  // The stored event includes the channel of its frame, which is why the same words on another
  // channel later count as a conflict.
  EXPECT_EQ(state.events.at("e1"), (Json{{"text", "hello"}, {"event_id", "e1"}, {"channel", "K"}}));
  const auto& drafts = state.streams.at(kStreamA);
  ASSERT_EQ(drafts.size(), 3u);
  EXPECT_EQ(drafts[0]["text"], "draft one");
  EXPECT_EQ(drafts[1]["event_id"], "");
  EXPECT_EQ(drafts[2]["channel"], "K");  // the frame's channel replaces the token's
  EXPECT_EQ(drafts[2]["extra"], Json({1, 2}));
  EXPECT_TRUE(state.capture_v2_seen);

  // The latest frame of a stream replaces its drafts, even with none; finals stay.
  ASSERT_TRUE(apply_recovery_record(state, frame(kStreamA, "K", nullptr, Json::array({token("<fin>"), token("")}))));
  // The stream keeps its entry with an empty draft list; at() would throw if the entry had been
  // removed.
  EXPECT_TRUE(state.streams.at(kStreamA).empty());
  EXPECT_EQ(state.events.size(), 1u);
}

TEST(RecoveryState, FinalTokensAreKeptByEventIdAndConflictsRefused) {
  RecoveryMeetingState state;
  ASSERT_TRUE(apply_recovery_record(state, frame(kStreamA, "M", nullptr, Json::array({token("hi", "e1", 100)}))));
  // The same content from another stream is the same event.
  ASSERT_TRUE(apply_recovery_record(state, frame(kStreamB, "M", nullptr, Json::array({token("hi", "e1", 100)}))));
  EXPECT_EQ(state.events.size(), 1u);

  struct Case {
    const char* name;
    Json record;
  };
  // nlohmann::json treats 100 and 100.0 as equal with ==, so this case is refused only if number
  // types are compared as well as values.
  Json float_ms = token("hi", "e1");
  float_ms["recording_ms"] = 100.0;
  // Every case reuses event id e1 with different content, except the last, where e9 is new to the
  // state and the clash is between two tokens of the same frame. Checking tokens against the
  // stored events alone would miss that one.
  const std::vector<Case> conflicts = {
      {"other channel", frame(kStreamB, "K", nullptr, Json::array({token("hi", "e1", 100)}))},
      {"other text", frame(kStreamA, "M", nullptr, Json::array({token("ho", "e1", 100)}))},
      {"float against integer", frame(kStreamA, "M", nullptr, Json::array({float_ms}))},
      {"extra key", frame(kStreamA, "M", nullptr, Json::array({Json{{"text", "hi"}, {"event_id", "e1"}, {"recording_ms", 100}, {"x", 1}}}))},
      {"conflict inside one frame", frame(kStreamA, "M", nullptr, Json::array({token("a", "e9"), token("b", "e9")}))},
  };
  for (const auto& c : conflicts) {
    // The same state serves all cases, so it is copied before each one; a leftover from one
    // refused frame would otherwise carry into the next.
    const RecoveryMeetingState before = state;
    auto applied = apply_recovery_record(state, c.record);
    ASSERT_FALSE(applied) << c.name;
    EXPECT_EQ(applied.error(), "conflicting recovery event") << c.name;
    // Nothing of the refused frame stays behind.
    EXPECT_EQ(state.events, before.events) << c.name;
    EXPECT_EQ(state.streams, before.streams) << c.name;
    EXPECT_EQ(state.duration_sec, before.duration_sec) << c.name;
  }
}

TEST(RecoveryState, AConflictLeavesEarlierTokensOfTheFrameOut) {
  RecoveryMeetingState state;
  ASSERT_TRUE(apply_recovery_record(state, frame(kStreamA, "M", nullptr, Json::array({token("hi", "e1")}))));
  // The clash comes last, after a new final and a draft that are fine on their own. A frame
  // applies as a whole or not at all: e2, the draft stream and the 90 seconds that e2 would have
  // brought must all be absent.
  auto applied = apply_recovery_record(
      state, frame(kStreamB, "M", nullptr, Json::array({token("new", "e2", 90'000), token("draft"), token("ho", "e1")})));
  ASSERT_FALSE(applied);
  EXPECT_FALSE(state.events.contains("e2"));
  EXPECT_FALSE(state.streams.contains(kStreamB));
  EXPECT_EQ(state.duration_sec, 0u);
}

// A frame is accepted when its revision names the same moment as the state's, however it is
// written: 12:00 at +02:00 and 09:30 at -00:30 are both 10:00 UTC. One millisecond of difference
// is enough to refuse it. An unreadable, null or numeric revision does not match a state that has
// one.
TEST(RecoveryState, ClearRevisionsAreComparedAsInstants) {
  struct Case {
    Json frame_revision;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"2024-05-01T10:00:00Z", true},
      {"2024-05-01T12:00:00+02:00", true},
      {"2024-05-01T10:00:00.000Z", true},
      {"2024-05-01t10:00:00z", true},
      {"2024-05-01T09:30:00-00:30", true},
      {"2024-05-01T10:00:00.001Z", false},
      {"2024-05-01T10:00:01Z", false},
      {"2024-05-01T12:00:00Z", false},
      {"not a time", false},
      {nullptr, false},
      {Json(17), false},
  };
  for (const auto& c : cases) {
    RecoveryMeetingState state;
    ASSERT_TRUE(apply_recovery_record(state, reset_record("2024-05-01T10:00:00Z")));
    auto applied = apply_recovery_record(state, frame(kStreamA, "M", c.frame_revision, Json::array()));
    EXPECT_EQ(applied.has_value(), c.accepted) << c.frame_revision.dump();
    if (!applied) {
      EXPECT_EQ(applied.error(), "transcript was cleared while recovering");
    }
    EXPECT_EQ(state.clear_revision, "2024-05-01T10:00:00Z");  // the state's own text is kept
  }
  EXPECT_TRUE(same_clear_revision(std::nullopt, std::nullopt));
  EXPECT_FALSE(same_clear_revision(std::string("x"), std::nullopt));
  EXPECT_TRUE(same_clear_revision(std::string("x"), std::string("x")));  // byte-equal, even unparseable
  // 30 February is not rolled over to 1 March, so an impossible date does not match the real day
  // it would spill into.
  EXPECT_FALSE(same_clear_revision(std::string("2024-02-30T00:00:00Z"), std::string("2024-03-01T00:00:00Z")));
}

// The first frame settles the revision, including the lack of one. After a frame without a
// revision, a frame that carries one is refused; a state that has seen no frame takes over the
// revision it is given.
TEST(RecoveryState, AStateWithoutRevisionTakesTheFirstFramesRevision) {
  RecoveryMeetingState state;
  ASSERT_TRUE(apply_recovery_record(state, frame(kStreamA, "M", nullptr, Json::array())));
  EXPECT_FALSE(state.clear_revision.has_value());
  EXPECT_TRUE(state.capture_v2_seen);
  auto refused = apply_recovery_record(state, frame(kStreamA, "M", "2024-05-01T10:00:00Z", Json::array()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "transcript was cleared while recovering");

  RecoveryMeetingState fresh;
  ASSERT_TRUE(apply_recovery_record(fresh, frame(kStreamA, "M", "2024-05-01T10:00:00Z", Json::array())));
  EXPECT_EQ(fresh.clear_revision, "2024-05-01T10:00:00Z");
}

TEST(RecoveryState, MalformedRecordsAreRefusedWithTheirTexts) {
  struct Case {
    Json record;
    const char* error;
  };
  // Returns a valid frame with one field replaced, or erased when the value is the discarded
  // marker. Null cannot serve as that marker, since it is a value a record can hold.
  auto with = [](const char* key, Json value) {
    Json f = frame(kStreamA, "M", nullptr, Json::array());
    if (value.is_discarded()) f.erase(key);
    else f[key] = std::move(value);
    return f;
  };
  const Json removed = Json(Json::value_t::discarded);
  // An absent or non-text stream id is reported as missing, while a text of the wrong form is
  // invalid: here 31 characters, 33 characters, and 32 with a letter that is not hexadecimal. M
  // and K are channels one at a time, so MK is refused.
  const std::vector<Case> cases = {
      {Json::array(), "invalid recovery record type"},
      {Json{{"type", 1}}, "invalid recovery record type"},
      {Json{{"kind", "frame"}}, "invalid recovery record type"},
      {Json{{"type", "snapshot"}}, "invalid recovery record type"},
      {with("stream_id", removed), "missing recovery stream"},
      {with("stream_id", 5), "missing recovery stream"},
      {with("stream_id", "0123456789abcdef0123456789abcde"), "invalid recovery stream"},
      {with("stream_id", "0123456789abcdef0123456789abcdef0"), "invalid recovery stream"},
      {with("stream_id", "0123456789abcdef0123456789abcdeg"), "invalid recovery stream"},
      {with("channel", "X"), "invalid recovery channel"},
      {with("channel", "MK"), "invalid recovery channel"},
      {with("channel", removed), "invalid recovery channel"},
      {with("tokens", Json::object()), "invalid recovery tokens"},
      {with("tokens", removed), "invalid recovery tokens"},
  };
  for (const auto& c : cases) {
    RecoveryMeetingState state;
    auto applied = apply_recovery_record(state, c.record);
    ASSERT_FALSE(applied) << c.record.dump();
    EXPECT_EQ(applied.error(), c.error) << c.record.dump();
    // A good frame turns this flag on, so finding it off shows that the record was refused before
    // it marked the state.
    EXPECT_FALSE(state.capture_v2_seen);
  }
  RecoveryMeetingState state;
  // Upper-case hexadecimal digits are accepted in a stream id.
  EXPECT_TRUE(apply_recovery_record(state, with("stream_id", "0123456789ABCDEF0123456789ABCDEF")));
}

// Applying a record again must be harmless. Finals are keyed by event id and equal content is no
// conflict, a frame replaces its stream's drafts instead of adding to them, and the duration stays
// at its highest value, here 40 from the checkpoint against 2 and 3 from the tokens.
TEST(RecoveryState, ReplayingTheSameRecordsTwiceChangesNothing) {
  std::vector<Json> records = {frame(kStreamA, "M", nullptr, Json::array({token("a", "e1", 2000), token("d")})),
                               checkpoint(40, true),
                               frame(kStreamB, "K", nullptr, Json::array({token("b", "e2", 3000)}))};
  auto once = replay(records);
  auto twice = once;
  for (const auto& r : records) ASSERT_TRUE(apply_recovery_record(twice, r));
  EXPECT_EQ(twice.events, once.events);
  EXPECT_EQ(twice.streams, once.streams);
  EXPECT_EQ(twice.duration_sec, once.duration_sec);
}

}  // namespace
}  // namespace virel::meeting
