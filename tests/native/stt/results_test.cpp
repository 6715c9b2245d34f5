// Result handling: delta key sets per type, the word signature, tail bookkeeping and the error table.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/clock.hpp"
#include "stt/results.hpp"

namespace {

using namespace virel::stt;
using namespace std::chrono_literals;

// Both parts are copied, so a test can look at a delta after the handler has returned.
struct Emitted {
  std::string event;
  OrderedJson payload;
};

class ResultsTest : public ::testing::Test {
 protected:
  // Builds a fresh context for each message, pointing at the fixture's clock and emitter. What
  // carries over from one message to the next is therefore held in fields.
  ResultContext context() {
    ResultContext c;
    c.channel = kSystemChannel;
    c.session_seq = 3;
    c.clock = &clock;
    c.emit = &emitter;
    return c;
  }
  // Parses raw text so that tests can pass malformed shapes, such as arrays or numbers in place of
  // strings. The handler updates fields in place.
  SttResultOutcome handle(const std::string& text) { return handle_stt_result(Json::parse(text), context(), fields); }
  // Returns the keys in iteration order. The comparisons with a vector therefore fail on a missing
  // key, an extra key or a changed order.
  std::vector<std::string> keys(const OrderedJson& payload) {
    std::vector<std::string> out;
    for (auto it = payload.begin(); it != payload.end(); ++it) out.push_back(it.key());
    return out;
  }

  virel::runtime::ManualClock clock;
  std::vector<Emitted> emitted;
  EventEmitter emitter = [this](std::string_view event, const OrderedJson& payload) {
    emitted.push_back({std::string(event), payload});
  };
  ResultFields fields;
};

TEST(SipHash, ReferenceValuesAndSignatureInput) {
  // SipHash-1-3 with zero keys over "" and over "hello" 0x1F (the signature of one word).
  // (Values from an independent implementation checked against the SipHash-2-4 reference vectors.)
  EXPECT_EQ(siphash13({}), 0xd1fba762150c532cull);
  const std::vector<std::uint8_t> hello = {'h', 'e', 'l', 'l', 'o', 0x1F};
  EXPECT_EQ(siphash13(hello), 0x7ab87475d9e33ae2ull);
  // Twenty bytes make two full 8-byte blocks and a 4-byte remainder, so this input runs both the
  // block loop and the tail handling.
  std::vector<std::uint8_t> twenty(20);
  for (int i = 0; i < 20; ++i) twenty[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(siphash13(twenty), 0x639e355ae68c0100ull);
  // Only "hello" counts. The <fin> marker, the empty text, the object without text and the bare
  // number add no bytes, not even a separator.
  EXPECT_EQ(word_signature(Json::parse(R"([{"text":"hello"},{"text":"<fin>"},{"text":""},{"x":1},5])")), siphash13(hello));
  // Tokens that are not an array sign the same as no words at all.
  EXPECT_EQ(word_signature(Json::parse(R"("text")")), siphash13({}));
  // The 0x1F after each word keeps word boundaries in the signature. Without it both lists would
  // hash the same bytes, "abc".
  EXPECT_NE(word_signature(Json::parse(R"([{"text":"ab"},{"text":"c"}])")),
            word_signature(Json::parse(R"([{"text":"a"},{"text":"bc"}])")));
}

TEST_F(ResultsTest, SonioxDeltaKeysAndDefaults) {
  EXPECT_EQ(handle(R"({"type":"soniox"})"), SttResultOutcome::Continue);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "tone-transcript-delta");
  const auto& d = emitted[0].payload;
  // Absent input fields still appear in the delta, with a default or null, so its key set does not
  // depend on what the message carried.
  EXPECT_EQ(keys(d), (std::vector<std::string>{"channel", "client_emit_unix_ms", "final_audio_proc_ms", "message_seq",
                                                "session_seq", "stream_id", "timeline", "tokens", "total_audio_proc_ms"}));
  EXPECT_EQ(d["channel"], "K");
  // The manual clock has not been advanced, so the emit time is its starting wall time.
  EXPECT_EQ(d["client_emit_unix_ms"], 1767225600000ull);
  EXPECT_EQ(d["tokens"], OrderedJson::array());
  EXPECT_TRUE(d["timeline"].is_null());
  EXPECT_TRUE(d["stream_id"].is_null());
  EXPECT_TRUE(d["message_seq"].is_null());
  EXPECT_EQ(d["session_seq"], 3);

  emitted.clear();
  // Tokens pass through unchanged even when they are not an array. The audio positions must be
  // non-negative integers: -5 and 1.5 both become 0.
  handle(R"({"type":"soniox","tokens":"text","total_audio_proc_ms":-5,"final_audio_proc_ms":1.5,"message_seq":9,
             "stream_id":"s","timeline":"capture-v2"})");
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].payload["tokens"], "text");
  EXPECT_EQ(emitted[0].payload["total_audio_proc_ms"], 0);
  EXPECT_EQ(emitted[0].payload["final_audio_proc_ms"], 0);
  EXPECT_EQ(emitted[0].payload["message_seq"], 9);
}

TEST_F(ResultsTest, ErrorDeltaAndClassification) {
  // A recognised error_type outranks the code: unauthenticated is terminal even with 503, which
  // alone is not. Without a usable type the code decides, so 503, 429 and 413 give ProviderError.
  // A code sent as the string "503" does not count as a number, and a numeric type of 5 is ignored
  // for the decision.
  struct Case {
    const char* text;
    SttResultOutcome outcome;
  } cases[] = {
      {R"({"type":"error","error_type":"internal_error","error_code":400})", SttResultOutcome::ProviderError},
      {R"({"type":"error","error_type":"unauthenticated","error_code":503})", SttResultOutcome::TerminalProviderError},
      {R"({"type":"error","error_type":"other","error_code":501})", SttResultOutcome::TerminalProviderError},
      {R"({"type":"error","error_code":503})", SttResultOutcome::ProviderError},
      {R"({"type":"error","error_code":429})", SttResultOutcome::ProviderError},
      {R"({"type":"error","error_code":"503"})", SttResultOutcome::TerminalProviderError},
      {R"({"type":"error"})", SttResultOutcome::TerminalProviderError},
      {R"({"type":"error","error_type":5,"error_code":413})", SttResultOutcome::ProviderError},
  };
  for (const auto& c : cases) EXPECT_EQ(handle(c.text), c.outcome) << c.text;
  ASSERT_EQ(emitted.size(), std::size(cases)) << "every error emits its delta";
  const auto& d = emitted.back().payload;
  // Unlike the soniox delta, this one has no client_emit_unix_ms. It adds the three error fields
  // and request_id.
  EXPECT_EQ(keys(d), (std::vector<std::string>{"channel", "error_code", "error_message", "error_type", "final_audio_proc_ms",
                                                "message_seq", "request_id", "session_seq", "stream_id", "timeline", "tokens",
                                                "total_audio_proc_ms"}));
  EXPECT_EQ(d["error_message"], "");
  EXPECT_EQ(d["error_code"], 413);
  // The type is forwarded as received, even though a number played no part in the classification.
  EXPECT_EQ(d["error_type"], 5);
  // Index 6 is the row with nothing but a type. Its missing error_type becomes null, while its
  // missing code becomes 0.
  EXPECT_TRUE(emitted[6].payload["error_type"].is_null());
  EXPECT_EQ(emitted[6].payload["error_code"], 0);
}

TEST_F(ResultsTest, FinishedPersistErrorAndIgnoredMessages) {
  EXPECT_EQ(handle(R"({"type":"finished","stream_id":"s"})"), SttResultOutcome::Finished);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(keys(emitted[0].payload), (std::vector<std::string>{"channel", "final_audio_proc_ms", "finished", "message_seq",
                                                                 "session_seq", "stream_id", "timeline", "tokens",
                                                                 "total_audio_proc_ms"}));
  EXPECT_EQ(emitted[0].payload["finished"], true);
  EXPECT_EQ(handle(R"({"type":"persist_error"})"), SttResultOutcome::PersistError);
  // Unknown types, a type that is not a string, and messages that are not objects all leave the
  // session running.
  for (const char* ignored : {R"({"type":"keepalive"})", R"({"type":5})", "[1]", "\"soniox\"", "{}"})
    EXPECT_EQ(handle(ignored), SttResultOutcome::Continue) << ignored;
  EXPECT_EQ(emitted.size(), 1u) << "persist_error and ignored messages emit nothing";
}

TEST_F(ResultsTest, TailBookkeeping) {
  // Set by hand so that the test can show which marker clears it: <end> must not, <fin> must.
  fields.finalize_in_flight = true;
  const auto t0 = clock.now_steady();
  // "world" follows the last <end>, so it is an unfinished tail that starts at the current time.
  handle(R"({"type":"soniox","tokens":[{"text":"hello"},{"text":"<end>"},{"text":"world"}]})");
  EXPECT_TRUE(fields.pending_tail);
  EXPECT_EQ(fields.pending_tail_since, t0);
  EXPECT_TRUE(fields.finalize_in_flight);
  EXPECT_EQ(fields.last_result_change_at, t0);

  clock.advance(1s);
  handle(R"({"type":"soniox","tokens":[{"text":"hello"},{"text":"<end>"},{"text":"world"}]})");
  // The change time follows the word signature, not the arrival of a message, so repeating the
  // same words a second later leaves it at t0.
  EXPECT_EQ(fields.last_result_change_at, t0) << "same words: no change";
  EXPECT_EQ(fields.pending_tail_since, t0 + 1s) << "the tail after <end> began with this result";

  fields.tail_stuck_warned = true;
  // Nothing follows <end> now, so the tail, its start time and the warning flag are all cleared
  // together. The words went from two to none, which counts as a change at t0 + 1s.
  handle(R"({"type":"soniox","tokens":[{"text":"<end>"}]})");
  EXPECT_FALSE(fields.pending_tail);
  EXPECT_FALSE(fields.pending_tail_since);
  EXPECT_FALSE(fields.tail_stuck_warned);
  EXPECT_TRUE(fields.finalize_in_flight) << "<end> leaves a finalize in flight";
  EXPECT_EQ(fields.last_result_change_at, t0 + 1s) << "an empty result after words is a change";

  handle(R"({"type":"soniox","tokens":[{"text":"<fin>"}]})");
  EXPECT_FALSE(fields.finalize_in_flight);
}

TEST(ResultHelpers, TimelineCompletenessAndBackoffReset) {
  // Only soniox messages have to prove their timeline. Other types, and even non-objects, count as
  // complete.
  EXPECT_TRUE(is_timeline_complete_result(Json::parse(R"({"type":"finished"})")));
  EXPECT_TRUE(is_timeline_complete_result(Json::parse("[1]")));
  EXPECT_FALSE(is_timeline_complete_result(Json::parse(R"({"type":"soniox","timeline":"capture-v1","stream_id":"s","content_cleared_at":null})")));
  // The content_cleared_at key must be present, though the last case shows that null is an
  // acceptable value for it.
  EXPECT_FALSE(is_timeline_complete_result(Json::parse(R"({"type":"soniox","timeline":"capture-v2","stream_id":"s"})")));
  EXPECT_FALSE(is_timeline_complete_result(Json::parse(R"({"type":"soniox","timeline":"capture-v2","stream_id":1,"content_cleared_at":1})")));
  EXPECT_TRUE(is_timeline_complete_result(Json::parse(R"({"type":"soniox","timeline":"capture-v2","stream_id":"s","content_cleared_at":null})")));

  std::chrono::nanoseconds backoff = 8s;
  // Only a soniox result brings the backoff down to 500 ms. A finished message leaves the 8 s
  // untouched.
  reset_backoff_on_result(backoff, Json::parse(R"({"type":"finished"})"));
  EXPECT_EQ(backoff, 8s);
  reset_backoff_on_result(backoff, Json::parse(R"({"type":"soniox"})"));
  EXPECT_EQ(backoff, 500ms);
}

TEST(ResultHelpers, DrainTerminalDelta) {
  auto finished = drain_terminal_delta(Json::parse(R"({"type":"finished","stream_id":"s"})"), kMicChannel, 2, true);
  // In this delta a missing code or message stays null, where the live error delta fills in 0 and
  // an empty string.
  EXPECT_TRUE(finished["error_code"].is_null());
  EXPECT_EQ(finished["finished"], true);
  EXPECT_TRUE(finished["error_message"].is_null());
  auto error = drain_terminal_delta(Json::parse(R"({"type":"error","error_code":503,"request_id":"r"})"), kMicChannel, 2, false);
  EXPECT_EQ(error["error_code"], 503);
  EXPECT_EQ(error["finished"], false);
  EXPECT_EQ(error["request_id"], "r");
  // Fixes the number of keys, so adding or dropping one fails here even when no other line looks
  // at it.
  EXPECT_EQ(error.size(), 13u);
}

}  // namespace
