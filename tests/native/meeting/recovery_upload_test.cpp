// The pure parts of the finalisation: event order, upload form, batches and the record checks.
#include <gtest/gtest.h>

#include "journal_test_support.hpp"
#include "meeting/recovery_backend.hpp"
#include "meeting/recovery_upload.hpp"

namespace virel::meeting {
namespace {

using namespace testing;
using OJson = nlohmann::ordered_json;

// Text counts as a number only when the whole of it is decimal digits, with one optional leading
// plus. Everything else gives 0, so a refused text and a real "0" look the same to the caller. The
// last two rows hold the upper edge: the largest 64-bit value passes, and one more gives 0 instead
// of wrapping or stopping at the maximum.
TEST(SortKey, StrictNumbers) {
  struct Case {
    const char* text;
    std::uint64_t value;
  };
  const Case cases[] = {{"0", 0},   {"42", 42}, {"+7", 7},  {"+", 0},  {"-", 0},   {"-3", 0},
                        {"", 0},    {"1a", 0},  {" 1", 0},  {"18446744073709551615", 18446744073709551615ull},
                        {"18446744073709551616", 0}};
  for (const auto& c : cases) EXPECT_EQ(strict_key_number(c.text), c.value) << c.text;
}

// The expected keys read: time, text before the colon, segment number, draft flag, event number.
// "s:7" splits into "s" and 7, while "abc" has no colon and stays whole with number 0. The event
// number is what follows the last colon, so "draft:s:7:12" gives 12. A negative or fractional time
// becomes 0, and the draft flag is true unless is_final is the boolean true; the string "yes" does
// not count.
TEST(SortKey, FieldsOfTheKey) {
  struct Case {
    const char* name;
    Json event;
    TranscriptSortKey key;
  };
  const Case cases[] = {
      {"full", Json{{"recording_ms", 500}, {"segment_id", "s:7"}, {"is_final", true}, {"event_id", "s:7:3"}},
       {500, "s", 7, false, 3}},
      {"negative time, no colon", Json{{"recording_ms", -5}, {"segment_id", "abc"}, {"event_id", "9"}},
       {0, "abc", 0, true, 9}},
      {"float time, numeric segment", Json{{"recording_ms", 1.5}, {"segment_id", 3}, {"is_final", "yes"}},
       {0, "", 0, true, 0}},
      {"draft id", Json{{"segment_id", "s:x"}, {"event_id", "draft:s:7:12"}, {"is_final", false}}, {0, "s", 0, true, 12}},
  };
  for (const auto& c : cases) EXPECT_EQ(transcript_event_sort_key(c.event), c.key) << c.name;
}

TEST(SortEvents, DraftsTakeTheirUploadFormAndOrderHolds) {
  RecoveryMeetingState state;
  state.events["s:1:0"] = Json{{"event_id", "s:1:0"}, {"is_final", true}, {"recording_ms", 500}, {"segment_id", "s:1"}};
  state.events["s:0:0"] = Json{{"event_id", "s:0:0"}, {"is_final", true}, {"recording_ms", 200}, {"segment_id", "s:0"}};
  // Of these four stream entries two survive: the one whose segment belongs to stream "t" and the
  // one without a segment are left out. With the two finished events that makes the 4 checked
  // below.
  state.streams["s"] = {Json{{"segment_id", "s:7"}, {"text", "a"}, {"recording_ms", 500}, {"is_final", true}},
                        Json{{"segment_id", "s:7"}, {"text", "b"}, {"recording_ms", 900}},
                        Json{{"segment_id", "t:7"}, {"text", "foreign"}}, Json{{"text", "no segment"}}};
  auto sorted = sort_transcript_events(state);
  ASSERT_EQ(sorted.size(), 4u);
  EXPECT_EQ(sorted[0]["event_id"], "s:0:0");
  EXPECT_EQ(sorted[1]["event_id"], "s:1:0");  // 500 ms, segment 1: before the draft of segment 7
  EXPECT_EQ(sorted[2]["event_id"], "draft:s:7:0");
  // The stored entry said is_final true. The upload form of a stream entry overrides that, so a
  // draft cannot pass as a final.
  EXPECT_EQ(sorted[2]["is_final"], false);
  EXPECT_EQ(sorted[3]["event_id"], "draft:s:7:1");
  // Equal time and segment: the final comes before the draft.
  RecoveryMeetingState tie;
  // The final carries event number 9 and the draft gets number 0. The final still comes first,
  // which shows that the draft flag is compared before the event number.
  tie.events["s:7:9"] = Json{{"event_id", "s:7:9"}, {"is_final", true}, {"recording_ms", 100}, {"segment_id", "s:7"}};
  tie.streams["s"] = {Json{{"segment_id", "s:7"}, {"recording_ms", 100}}};
  auto tied = sort_transcript_events(tie);
  ASSERT_EQ(tied.size(), 2u);
  EXPECT_EQ(tied[0]["event_id"], "s:7:9");
}

TEST(UploadEvents, ClosedStreamsAndMicrophoneSpeakers) {
  std::vector<Json> sorted = {
      Json{{"channel", "M"}, {"event_id", "a:0:0"}, {"segment_id", "a:0"}, {"is_final", true}, {"speaker", "1"},
           {"speaker_number", 1}, {"text", "hi"}, {"extra", 1}},
      Json{{"channel", "K"}, {"event_id", "b:0:0"}, {"segment_id", "b:0"}, {"is_final", true}, {"speaker", "2"},
           {"speaker_number", 2}},
      Json{{"channel", "K"}, {"event_id", "draft:a:1:0"}, {"segment_id", "a:1"}, {"is_final", false}},
      Json{{"channel", "K"}, {"event_id", "draft:b:1:0"}, {"segment_id", "b:1"}, {"is_final", false}},
  };
  // Closing stream "a" removes its draft but keeps its final event; stream "b" is still open and
  // keeps both. Four events go in and three come out.
  auto events = upload_events(sorted, {"a"});
  ASSERT_EQ(events.size(), 3u);
  // Comparing the dumped text fixes the order of the fields as well as their set. On channel M
  // both speaker fields are left out, and the unknown field "extra" is not passed on.
  EXPECT_EQ(events[0].dump(), R"({"channel":"M","event_id":"a:0:0","segment_id":"a:0","text":"hi","is_final":true})");
  EXPECT_EQ(events[1]["speaker_number"], 2);
  EXPECT_EQ(events[2]["event_id"], "draft:b:1:0");
}

TEST(Batches, CountsBytesAndTheFinalEmptyBatch) {
  auto small = [](int n) { return OJson{{"event_id", "e:" + std::to_string(n)}}; };
  std::vector<OJson> many;
  for (int i = 0; i < 1001; ++i) many.push_back(small(i));
  // 1001 events split by count into 500, 500 and 1, and an empty batch closes the list.
  auto batches = build_recovery_batches(many);
  ASSERT_EQ(batches.size(), 4u);
  EXPECT_EQ(batches[0].size(), 500u);
  EXPECT_EQ(batches[1].size(), 500u);
  EXPECT_EQ(batches[2].size(), 1u);
  EXPECT_TRUE(batches[3].empty());

  // Without events the closing empty batch is still produced, so the list of batches is never
  // empty here.
  EXPECT_EQ(build_recovery_batches({}).size(), 1u);

  OJson big{{"text", std::string(800'000, 'x')}};
  // One event above the byte limit is neither cut nor dropped. It gets a batch of its own, which
  // gives small, big, small and the closing empty batch, 4 in all.
  auto alone = build_recovery_batches({small(1), big, small(2)});
  ASSERT_EQ(alone.size(), 4u);
  EXPECT_EQ(alone[1].size(), 1u);
  EXPECT_EQ(alone[1][0]["text"].get<std::string>().size(), 800'000u);

  // Two events that together reach exactly 750,000 bytes share a batch; one byte more splits them.
  const std::size_t overhead = OJson{{"text", ""}}.dump().size();
  // Taking off the length of the same object with empty text makes this event exactly 375,000
  // bytes when dumped. Two of them give 750,000 and fit together, so brackets and commas between
  // events are not counted.
  OJson half{{"text", std::string(375'000 - overhead, 'y')}};
  EXPECT_EQ(build_recovery_batches({half, half}).size(), 2u);
  OJson more{{"text", std::string(375'001 - overhead, 'y')}};
  // 375,000 + 375,001 = 750,001 bytes, so the second event opens a new batch: two batches and the
  // empty one.
  EXPECT_EQ(build_recovery_batches({half, more}).size(), 3u);
}

TEST(RecordChecks, DurationConfirmationTable) {
  // A null start or end leaves the field out of the record altogether, while a null duration is
  // stored as a JSON null.
  auto record = [](const char* status, Json duration, const char* start, const char* end) {
    Json r{{"status", status}, {"duration_sec", std::move(duration)}};
    if (start) r["started_at"] = start;
    if (end) r["ended_at"] = end;
    return r;
  };
  struct Case {
    const char* name;
    Json record;
    std::uint64_t wanted;
    bool confirmed;
  };
  // A finished record confirms a wanted 0 even when its duration is null. A wanted 20,000 is cut
  // to 14,400 before the comparison. The two 59-second rows differ only in their span: 59.9 s
  // counts as 59 whole seconds, so the record could not hold more and a wanted 60 is confirmed,
  // but a span of 60 s leaves one second missing and is refused.
  const Case cases[] = {
      {"not finished", record("active", 100, nullptr, nullptr), 0, false},
      {"zero always", record("finished", nullptr, nullptr, nullptr), 0, true},
      {"enough", record("finished", 60, nullptr, nullptr), 60, true},
      {"capped at four hours", record("finished", 14'400, nullptr, nullptr), 20'000, true},
      {"59 with a 59 s span", record("finished", 59, "2024-05-01T10:00:00Z", "2024-05-01T10:00:59.900Z"), 60, true},
      {"59 with a 60 s span", record("finished", 59, "2024-05-01T10:00:00Z", "2024-05-01T10:01:00Z"), 60, false},
      {"negative duration", record("finished", -1, nullptr, nullptr), 10, false},
  };
  for (const auto& c : cases) EXPECT_EQ(finish_duration_confirmed(c.record, c.wanted), c.confirmed) << c.name;
  // An end before the start gives a span of 0, not an error and not a huge unsigned number. An
  // unreadable date gives no value at all, so the two cases stay apart.
  EXPECT_EQ(finished_span_seconds(record("finished", 0, "2024-05-01T10:00:10Z", "2024-05-01T10:00:00Z")), 0u);
  EXPECT_FALSE(finished_span_seconds(record("finished", 0, "garbage", "2024-05-01T10:00:00Z")));
}

TEST(RecordChecks, ReadbackAndRevisionErrors) {
  // 12:00 at +02:00 is the same instant as 10:00 UTC, so the check passes only because instants
  // are compared, not the date texts.
  Json finished{{"status", "finished"}, {"duration_sec", 100}, {"ended_at", "2024-05-01T12:00:00+02:00"}};
  auto end = parse_recovery_instant("2024-05-01T10:00:00Z");
  EXPECT_TRUE(check_finish_readback(finished, 50, end));
  auto other = parse_recovery_instant("2024-05-01T10:00:01Z");
  EXPECT_EQ(check_finish_readback(finished, 50, other).error(), "finished meeting end date changed");
  Json no_end{{"status", "finished"}, {"duration_sec", 100}};
  EXPECT_EQ(check_finish_readback(no_end, 50, end).error(), "finished meeting end date unavailable");
  // No end date is expected here, so the missing one is not reported; the error comes from the
  // recorded 100 seconds against the wanted 500.
  EXPECT_EQ(check_finish_readback(no_end, 500, std::nullopt).error(), "meeting duration not confirmed");

  // The result has two layers. An explicit null is a successful answer that holds no revision,
  // whereas a missing key, a number or a record that is not an object is an error. Treating a
  // missing key like null would hide a malformed answer.
  EXPECT_EQ(*server_clear_revision(Json{{"content_cleared_at", nullptr}}), std::nullopt);
  EXPECT_EQ(*server_clear_revision(Json{{"content_cleared_at", "x"}}), "x");
  for (const Json& bad : {Json::object(), Json{{"content_cleared_at", 5}}, Json::array()})
    EXPECT_EQ(server_clear_revision(bad).error(), "server clear revision unavailable") << bad.dump();
}

}  // namespace
}  // namespace virel::meeting
