// A coach question end to end against a scripted transport and a clock that jumps to each
// wait's end: arguments, body, upload, answer stream, recovery and cancellation.
#include <gtest/gtest.h>

#include <thread>

#include "coach/coach_body.hpp"
#include "coach/coach_recovery.hpp"
#include "coach/context_upload.hpp"
#include "coach/sse_reader.hpp"
#include "coach_fakes.hpp"
#include "runtime/crypto.hpp"
#include "log_capture.hpp"

namespace {

using namespace virel::testing;
using namespace std::chrono_literals;
namespace coach = virel::coach;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;

// Sixty-four lower-case hex digits, the shape of a SHA-256 digest. The case matters: a recovery
// row below sends the same digest as 'C' and is refused.
const std::string kDigest(64, 'c');
// Scripts are looked up by path, so both paths carry the id that the test questions use.
// kUploadBase is itself the DELETE target, and the tests append "/parts" and "/seal" to it.
const std::string kStatusPath = std::string("/api/coach/requests/") + kRequestId;
const std::string kUploadBase = std::string("/api/coach/context-input/") + kRequestId;

// Puts full-v1 second in the list, so a check that looked at the first entry alone would fail.
Reply contract_ok() { return Reply::json(200, {{"versions", {"full-v0", "full-v1"}}}); }
// Turns each text into an SSE event of its own, ended by a blank line. An event without a name
// counts as a chunk. With with_done false the stream just ends, which the call treats as a failure
// and not as a short answer.
Reply answer(std::initializer_list<const char*> texts, bool with_done = true) {
  std::vector<std::string> pieces;
  for (auto t : texts) pieces.push_back(std::string("data: ") + t + "\n\n");
  if (with_done) pieces.push_back("event: done\ndata: {}\n\n");
  return Reply::sse(pieces);
}
Reply status_json(const Json& body) { return Reply::json(200, body); }
// A null context leaves the key out instead of sending null. That suits a plain call, but a
// full-context call refuses a completed status without its receipt.
Json completed(const char* text, Json context = nullptr) {
  Json j = {{"status", "completed"}, {"response", text}};
  if (!context.is_null()) j["context"] = context;
  return j;
}
// The receipt that a full-context call wants beside a recovered answer. The recovery table shows
// "full_pass" accepted as a mode too.
Json receipt(const char* mode = "full") {
  return {{"version", "full-v1"}, {"mode", mode}, {"snapshot_sha256", kDigest}, {"complete", true}};
}

// Each row spoils one thing in a question that is otherwise good. These refusals come back as the
// result alone: nothing goes into the channel, unlike the later failures, which also send an
// "error:" message there.
TEST(CoachCall, RefusalsBeforeAnyRequest) {
  struct Case {
    const char* name;
    // Takes the rig as well as the question because the meeting id belongs to the rig's state, not
    // to the question.
    std::function<void(virel::coach::CoachQuestion&, CoachRig&)> change;
    const char* code;
  };
  const Case cases[] = {
      {"no meeting", [](auto&, CoachRig& r) { r.meeting_id.reset(); }, "coach_meeting_required"},
      {"request id not a uuid", [](auto& q, auto&) { q.client_request_id = "not-a-uuid"; }, "coach_invalid_request"},
      {"uuid without dashes", [](auto& q, auto&) { q.client_request_id = "0b6c3f2e8a4d4c1e9f7a2d5e6b7c8d9e"; },
       "coach_invalid_request"},
      {"contract without complete", [](auto& q, auto&) { q.context_contract = "full-v1"; }, "coach_invalid_request"},
      {"contract with complete false",
       [](auto& q, auto&) {
         // The contract and the complete flag are valid only as a pair, full-v1 with true. Either
         // one alone, or a false flag, refuses the call.
         q.context_contract = "full-v1";
         q.context_complete = false;
       },
       "coach_invalid_request"},
      {"complete without contract", [](auto& q, auto&) { q.context_complete = true; }, "coach_invalid_request"},
      {"other contract",
       [](auto& q, auto&) {
         // The flag is right here, so the refusal can come from the version alone.
         q.context_contract = "full-v2";
         q.context_complete = true;
       },
       "coach_invalid_request"},
      {"full-context transcript one byte over 64 MiB",
       [](auto& q, auto&) { q = full_question(std::string(67'108'865, 'a')); }, "coach_invalid_request"},
  };
  for (const auto& c : cases) {
    CoachRig rig;
    auto q = plain_question();
    // Must run before the question is moved into the run.
    c.change(q, rig);
    auto r = rig.run(std::move(q));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.code) << c.name;
    EXPECT_TRUE(rig.messages.empty()) << c.name;
    EXPECT_TRUE(rig.transport->requests().empty()) << c.name;
  }
}

// A plain call makes a single request: no contract lookup comes before the post, and the body has
// no contract key.
TEST(CoachCall, PlainQuestionStreamsIntoTheChannelWithItsBodyAndHeaders) {
  CoachRig rig;
  rig.transport->script("/api/coach", {answer({"Hel", "lo"})});
  auto q = plain_question();
  // Malformed optional ids do not refuse the call. They go out as null, as checked below, whereas
  // a malformed client_request_id stops it.
  q.profile_id = "bad.id";
  q.diagnostic_session_id = "nope";
  q.stt_language_hints = std::vector<std::string>{"ru"};
  q.smart = true;
  auto r = rig.run(std::move(q));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(rig.kinds(), (Strings{"chunk:Hel", "chunk:lo", "done"}));
  // Compares the dumped text, so the order of the message's keys is fixed as well as their values.
  EXPECT_EQ(rig.messages[0].dump(), R"({"kind":"chunk","text":"Hel"})");
  auto sent = rig.transport->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // A plain question gets 120 s for the whole request; a full-context one gets 660 s.
  EXPECT_EQ(sent[0].timeout, 120s);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(sent[0].header("X-App-Secret"), "app-secret");
  EXPECT_EQ(sent[0].header("X-Client-Session"), "sess-1");
  auto body = sent[0].json();
  EXPECT_EQ(body["profile_id"], nullptr);
  EXPECT_EQ(body["diagnostic_session_id"], nullptr);
  EXPECT_EQ(body["meeting_id"], "m-1");
  EXPECT_EQ(body["capture_state"], (Json{{"loopback_ok", false}, {"mic_ok", true}, {"running", true}}));
  EXPECT_EQ(body["smart"], true);
  EXPECT_FALSE(body.contains("context_contract"));
  // Looks at the raw text because comparing nlohmann::json objects does not show key order.
  // "button" has to come first.
  EXPECT_EQ(sent[0].body.find("{\"button\""), 0u);
}

// The token is fetched before anything is sent, so a failure leaves the transport untouched. The
// caller and the channel get a general code, and the underlying reason appears in the log field.
TEST(CoachCall, TokenFailureAsksToSignInAgain) {
  LogCapture logs;
  CoachRig rig;
  rig.token_fails = true;
  auto r = rig.run(plain_question());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "coach_reauthenticate");
  EXPECT_EQ(rig.kinds(), Strings{"error:coach_reauthenticate"});
  auto lines = logs.with_message("coach: token unavailable");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("error"), "session: signed out");
  EXPECT_TRUE(rig.transport->requests().empty());
}

// The dividing point is the first chunk. A transport break before it starts recovery through the
// status path; after it the call fails, because part of the answer has already been delivered.
// Explicit refusals, such as 402 or a provider error event, fail at once with no poll.
TEST(CoachCall, StreamOutcomes) {
  struct Case {
    const char* name;
    bool full;
    std::vector<Reply> posts;
    // Leaving this empty also asserts that the status path is never asked.
    std::vector<Reply> statuses;
    Strings messages;
    const char* rejection;  // nullptr: resolved
    // With nullptr the log is not checked for the row.
    const char* log_line;
  };
  Reply no_contract_header = answer({"x"});
  // Counts on the contract header being the last one in the reply. If another header were added
  // after it, this would remove the wrong one and the row would test something else.
  no_contract_header.headers.pop_back();
  Reply broken_after_two = answer({"a", "b"}, false);
  // Breaks the connection, where closed_after_two ends normally but without a done event. Both
  // must give the same outcome.
  broken_after_two.break_after = true;
  Reply closed_after_two = answer({"a", "b"}, false);
  // An SSE comment line is body data but not a chunk, so this still counts as closing before the
  // first chunk and is recovered.
  Reply closed_empty = Reply::sse({": hi\n\n"});
  // The byte 0xff cannot occur in UTF-8. The good event before it has already been delivered, so
  // the channel shows "ok" and then the error.
  Reply invalid_utf8 = Reply::sse({"data: ok\n\n", "data: \xff\n\n"});
  // An error event ends the reading: the event after it is dropped, and its own data "x" does not
  // reach the channel.
  Reply provider = Reply::sse({"data: a\n\nevent: error\ndata: x\n\ndata: never\n\n"});
  // The data of a done event is not a chunk, so "z" must not appear.
  Reply done_then_more = Reply::sse({"data: a\n\nevent: done\ndata: z\n\ndata: never\n\n"});
  // Has no closing blank line, so the bound must act while the event is still being gathered. No
  // chunk has been delivered at that point, yet this failure does not go to recovery.
  Reply endless_event = Reply::sse({"data: " + std::string(virel::coach::kMaxSseEventBytes, 'x')});
  Reply timed_out_stream = answer({"a"}, false);
  // The stream falls silent after one chunk. The request's own time-out then ends it, and it is
  // reported like any other break after the first chunk.
  timed_out_stream.stall_after = true;
  const Case cases[] = {
      {"done after chunks", false, {answer({"a", "b"})}, {}, {"chunk:a", "chunk:b", "done"}, nullptr, nullptr},
      {"events after done are dropped", false, {done_then_more}, {}, {"chunk:a", "done"}, nullptr, nullptr},
      {"closed after two chunks", false, {closed_after_two}, {}, {"chunk:a", "chunk:b", "error:coach_stream_failed"},
       "coach_stream_failed", "coach_transport category=stream_after_first_chunk"},
      {"broken after two chunks", false, {broken_after_two}, {}, {"chunk:a", "chunk:b", "error:coach_stream_failed"},
       "coach_stream_failed", "coach_transport category=stream_after_first_chunk"},
      {"invalid utf-8", false, {invalid_utf8}, {}, {"chunk:ok", "error:coach_stream_failed"}, "coach_stream_failed",
       "coach_transport category=invalid_sse_utf8"},
      {"provider error", false, {provider}, {}, {"chunk:a", "error:coach_service_unavailable"},
       "coach_service_unavailable", "coach_transport category=provider_failure"},
      {"full-context answer without the contract header", true, {no_contract_header}, {},
       {"error:coach_service_unavailable"}, "coach_service_unavailable",
       "coach_transport category=context_contract_missing"},
      {"closed before any chunk: recovered", false, {closed_empty}, {status_json(completed("whole"))},
       {"chunk:whole", "done"}, nullptr, "coach_transport category=stream_before_first_chunk"},
      {"refused connection: recovered", false, {Reply::refused()}, {status_json(completed("whole"))},
       {"chunk:whole", "done"}, nullptr, "coach_transport category=connect"},
      {"broken before headers after connecting", false, {[] {
                                                           Reply r;
                                                           // Connects but fails before the response headers,
                                                           // which is logged apart from a refused connection.
                                                           // Both are recovered in the same way.
                                                           r.fail_before_head = true;
                                                           return r;
                                                         }()},
       {status_json(completed("w"))}, {"chunk:w", "done"}, nullptr, "coach_transport category=request_before_headers"},
      {"402 in flight", false, {Reply::json(402, {{"detail", {{"code", "request_in_flight"}}}})}, {},
       {"error:coach_in_flight"}, "coach_in_flight", "coach_transport category=backend_status"},
      {"409 on a first post maps through the code", false, {Reply::json(409, {{"detail", {{"code", "coach_context_missing"}}}})},
       {}, {"error:coach_context_missing"}, "coach_context_missing", "coach_transport category=backend_status"},
      {"an event past the bound fails the call without a recovery", false, {endless_event}, {},
       {"error:coach_stream_failed"}, "coach_stream_failed", "coach_transport category=sse_event_too_large"},
      {"the request time-out covers the stream", false, {timed_out_stream}, {}, {"chunk:a", "error:coach_stream_failed"},
       "coach_stream_failed", "coach_transport category=stream_after_first_chunk"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    CoachRig rig;
    // Needed by the full-context row; plain rows do not ask for it.
    rig.transport->script("/api/coach/context-contract", {contract_ok()});
    rig.transport->script(c.full ? "/api/coach/full-context" : "/api/coach", c.posts);
    if (!c.statuses.empty()) rig.transport->script(kStatusPath, c.statuses);
    auto r = rig.run(c.full ? full_question() : plain_question());
    EXPECT_EQ(rig.kinds(), c.messages) << c.name;
    if (c.rejection) {
      EXPECT_FALSE(r) << c.name;
      // EXPECT_FALSE does not stop the test, so the error is read only after checking that there
      // is one.
      if (!r) {
        EXPECT_EQ(r.error(), c.rejection) << c.name;
      }
    } else {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    }
    if (c.log_line) {
      // Exactly one line, so a failure reported twice also fails the row.
      EXPECT_EQ(logs.with_message(c.log_line).size(), 1u) << c.name;
    }
    if (c.statuses.empty()) {
      EXPECT_TRUE(rig.transport->requests(kStatusPath).empty()) << c.name;
    }
  }
}

// The delay comes before the headers and the first piece follows with none of its own, so both
// times are 1500 ms. The fields are compared as text.
TEST(CoachCall, TimingLineOnTheFirstBodyBytes) {
  LogCapture logs;
  CoachRig rig;
  Reply slow = answer({"a"});
  slow.latency = 1500ms;
  rig.transport->script("/api/coach", {slow});
  ASSERT_TRUE(rig.run(plain_question()));
  auto lines = logs.with_message("coach_stream: timing");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, virel::log::Level::info);
  EXPECT_EQ(lines[0].field("t_response_headers_ms"), "1500");
  EXPECT_EQ(lines[0].field("t_first_byte_ms"), "1500");
}

// Every row starts with a post that yields no chunk, which sends the call to the status path. The
// rows then cover what a status reply can lead to: an answer, another poll, one re-sent post, or a
// failure.
TEST(CoachCall, RecoveryOutcomes) {
  struct Case {
    const char* name;
    bool full;
    std::vector<Reply> statuses;
    std::vector<Reply> posts;  // after the first, broken one
    Strings messages;
    const char* rejection;
    // Includes the first, broken post, so 1 means nothing was re-sent and 2 means one more post.
    std::size_t posts_sent;
    const char* log_line;
  };
  Reply broken = Reply::sse({});
  // Tells a plain call that the request is not known, so it posts once more. A second 404 ends the
  // call, and a full-context call does not re-send at all.
  Reply not_found = Reply::json(404, {{"detail", "no"}});
  Reply pending = status_json({{"status", "pending"}});
  Reply dup = Reply::json(200, {});
  // Written as raw text because a Json object cannot hold the same key twice. Taking the first
  // value would complete the call and taking the last would keep it polling; a doubled key must do
  // neither.
  dup.pieces = {R"({"status":"completed","status":"pending","response":"x"})"};
  // The last scripted reply serves later requests too, so the single 404 in "404 twice" also
  // answers the poll after the re-sent post. A 409 to the re-sent post is not a failure in itself:
  // it sends the call back to polling, which may still find the answer.
  const Case cases[] = {
      {"404 in a plain call re-sends once", false, {not_found}, {answer({"again"})}, {"chunk:again", "done"}, nullptr, 2,
       "coach_recovery outcome=retry_post"},
      {"404 twice ends unavailable", false, {not_found}, {broken}, {"error:coach_service_unavailable"},
       "coach_service_unavailable", 2, "coach_recovery outcome=failed"},
      {"409 to the re-sent post polls again", false, {not_found, not_found},
       {Reply::json(409, {{"detail", {{"code", "coach_context_missing"}}}})}, {"error:coach_service_unavailable"},
       "coach_service_unavailable", 2, "coach_recovery outcome=failed"},
      {"409 to the re-sent post, then completed", false, {not_found, status_json(completed("done late"))},
       {Reply::json(409, {})}, {"chunk:done late", "done"}, nullptr, 2, "coach_recovery outcome=completed"},
      {"404 in a full-context call", true, {not_found}, {}, {"error:coach_service_unavailable"},
       "coach_service_unavailable", 1, "coach_recovery outcome=failed"},
      {"completed without context in a plain call", false, {status_json(completed("ok"))}, {}, {"chunk:ok", "done"},
       nullptr, 1, "coach_recovery outcome=completed"},
      {"completed without context in a full call", true, {status_json(completed("ok"))}, {},
       {"error:coach_service_unavailable"}, "coach_service_unavailable", 1,
       "coach_recovery outcome=completed_without_response"},
      {"completed with a full_pass receipt", true, {status_json(completed("ok", receipt("full_pass")))}, {},
       {"chunk:ok", "done"}, nullptr, 1, nullptr},
      {"completed with an upper-case digest", true,
       {status_json(completed("ok", {{"version", "full-v1"}, {"mode", "full"}, {"snapshot_sha256", std::string(64, 'C')},
                                     {"complete", true}}))},
       {}, {"error:coach_service_unavailable"}, "coach_service_unavailable", 1, nullptr},
      {"completed without response", false, {status_json({{"status", "completed"}, {"response", nullptr}})}, {},
       {"error:coach_service_unavailable"}, "coach_service_unavailable", 1,
       "coach_recovery outcome=completed_without_response"},
      {"pending then completed", false, {pending, pending, status_json(completed("late"))}, {}, {"chunk:late", "done"},
       nullptr, 1, nullptr},
      {"failed status", false, {status_json({{"status", "failed"}})}, {}, {"error:coach_service_unavailable"},
       "coach_service_unavailable", 1, "coach_recovery outcome=failed"},
      {"unknown status", false, {status_json({{"status", "queued"}})}, {}, {"error:coach_service_unavailable"},
       "coach_service_unavailable", 1, "coach_recovery outcome=unknown_status"},
      {"status given twice", false, {dup}, {}, {"error:coach_service_unavailable"}, "coach_service_unavailable", 1,
       "coach_recovery outcome=invalid_status_response"},
      {"status not json", false, {[] {
                                    Reply r = Reply::json(200, {});
                                    // Replaces the body after building the reply, since
                                    // Reply::json would produce valid JSON.
                                    r.pieces = {"<html>"};
                                    return r;
                                  }()},
       {}, {"error:coach_service_unavailable"}, "coach_service_unavailable", 1,
       "coach_recovery outcome=invalid_status_response"},
      {"backend status", false, {Reply::json(500, {})}, {}, {"error:coach_service_unavailable"},
       "coach_service_unavailable", 1, "coach_recovery outcome=backend_status"},
      {"transport error counts as pending", false, {Reply::refused(), status_json(completed("x"))}, {},
       {"chunk:x", "done"}, nullptr, 1, "coach_recovery outcome=status_transport_error"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    CoachRig rig;
    rig.transport->script("/api/coach/context-contract", {contract_ok()});
    // The broken reply must be first, or recovery would not start.
    std::vector<Reply> posts{broken};
    posts.insert(posts.end(), c.posts.begin(), c.posts.end());
    const std::string post_path = c.full ? "/api/coach/full-context" : "/api/coach";
    rig.transport->script(post_path, posts);
    rig.transport->script(kStatusPath, c.statuses);
    auto r = rig.run(c.full ? full_question() : plain_question());
    EXPECT_EQ(rig.kinds(), c.messages) << c.name;
    if (c.rejection) {
      EXPECT_FALSE(r) << c.name;
      if (!r) {
        EXPECT_EQ(r.error(), c.rejection) << c.name;
      }
    } else {
      EXPECT_TRUE(r) << c.name;
    }
    EXPECT_EQ(rig.transport->requests(post_path).size(), c.posts_sent) << c.name;
    if (c.log_line) {
      // At least one line, because several polls in a row may log the same outcome.
      EXPECT_GE(logs.with_message(c.log_line).size(), 1u) << c.name;
    }
    for (const auto& poll : rig.transport->requests(kStatusPath)) {
      // A poll gets at most 1 s, and less when the window is nearly over. It carries the same
      // bearer token as the post.
      EXPECT_LE(poll.timeout, 1000ms) << c.name;
      EXPECT_EQ(poll.header("Authorization"), "Bearer tok-1") << c.name;
    }
  }
}

// A pending reply keeps the call polling inside a window of 8 s. A refused connection takes no
// time on this clock, so the window opens at 0.
TEST(CoachCall, PendingPollsEvery300MsUntilTheWindowEnds) {
  LogCapture logs;
  CoachRig rig;
  rig.transport->script("/api/coach", {Reply::refused()});
  // This one reply answers every poll.
  rig.transport->script(kStatusPath, {status_json({{"status", "pending"}})});
  auto r = rig.run(plain_question());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "coach_service_unavailable");
  auto polls = rig.transport->requests(kStatusPath);
  ASSERT_GE(polls.size(), 2u);
  // Exact equality holds because the clock jumps and the replies have no latency.
  for (std::size_t i = 1; i < polls.size(); ++i) EXPECT_EQ(polls[i].at - polls[i - 1].at, 300ms);
  // 26 pauses of 300 ms put the last poll at 7800 ms; the next would fall at 8100 ms, past the
  // window.
  EXPECT_EQ(polls.size(), 27u);  // at 0, 300, ..., 7800 ms
  // The last pause is cut short at the end of the window instead of running on to 8100 ms.
  EXPECT_EQ(rig.clock.elapsed(), 8s);
  EXPECT_EQ(logs.with_message("coach_recovery outcome=timeout").size(), 1u);
}

TEST(CoachCall, StatusRequestTimeOutIsCappedByTheWindowEnd) {
  CoachRig rig;
  rig.transport->script("/api/coach", {Reply::refused()});
  Reply slow = status_json({{"status", "pending"}});
  slow.latency = 5s;  // every poll runs out of its own time
  rig.transport->script(kStatusPath, {slow});
  auto r = rig.run(plain_question());
  ASSERT_FALSE(r);
  auto polls = rig.transport->requests(kStatusPath);
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls.front().timeout, 1000ms);
  EXPECT_LE(rig.clock.elapsed(), 8s);
  // Eight 1 s polls back to back would fill the 8 s exactly and leave the last one a full second.
  // So this also needs a pause after a poll that timed out.
  EXPECT_LT(polls.back().timeout, 1000ms);  // the last one gets only what is left of the window
}

// A transcript that makes the full-context body exactly `size` bytes.
std::string transcript_for_body(std::size_t size) {
  // Starts from the same question the tests send, with an empty transcript, so that the rest of
  // the body has the same length.
  auto q = full_question("");
  virel::coach::CoachBodyFields f;
  f.button = q.button;
  f.user_mode = q.user_mode;
  f.client_request_id = q.client_request_id;
  // These fields must match what the run puts in the body. One that is missing or different shifts
  // the total, and the inline limit is tested at a single byte.
  f.full_context = true;
  f.meeting_id = "m-1";
  f.running = true;  // the rig's capture state
  f.mic_ok = true;
  auto base = virel::coach::compact_json_length(virel::coach::build_coach_body(f));
  // Each 'a' takes one byte in JSON, with no escaping, so the letters needed are the target minus
  // the length of the rest. The target must not be smaller than that length, as the subtraction is
  // unsigned.
  return std::string(size - *base, 'a');
}

// The index must match the part just sent; a reply with another index stops the upload.
Reply part_ok(std::size_t i) { return Reply::json(200, {{"received", true}, {"index", i}}); }

// A rig whose contract and answer are already scripted. Keeps the transcript because the seal
// reply is worked out from it. The part and seal scripts depend on the part count, so a test that
// uploads adds them before the run.
struct UploadRig : CoachRig {
  std::string transcript;
  explicit UploadRig(std::string t) : transcript(std::move(t)) {
    transport->script("/api/coach/context-contract", {contract_ok()});
    transport->script("/api/coach/full-context", {answer({"ok"})});
  }
  void parts_accepted(std::size_t count) {
    std::vector<Reply> replies;
    for (std::size_t i = 0; i < count; ++i) replies.push_back(part_ok(i));
    transport->script(kUploadBase + "/parts", replies);
  }
  // Echoes the transcript's digest, its size and the part count, as the call expects. Computed
  // when called, so a change to the transcript has to come first.
  void seal_accepted(std::size_t count) {
    transport->script(kUploadBase + "/seal",
                      {Reply::json(200, {{"context_ref", virel::crypto::sha256_hex(transcript)},
                                         {"complete", true},
                                         {"bytes", transcript.size()},
                                         {"parts", count}})});
  }
};

// The limit applies to the whole JSON body, not to the transcript, which is why the transcripts
// are sized through transcript_for_body.
TEST(CoachCall, BodyOf4MiBGoesInlineAndOneByteMoreIsUploaded) {
  {
    UploadRig rig(transcript_for_body(4'194'304));
    ASSERT_TRUE(rig.run(full_question(rig.transcript)));
    auto posts = rig.transport->requests("/api/coach/full-context");
    ASSERT_EQ(posts.size(), 1u);
    // Also confirms that transcript_for_body hit its size exactly.
    EXPECT_EQ(posts[0].body.size(), 4'194'304u);
    EXPECT_EQ(posts[0].timeout, 660s);
    EXPECT_TRUE(rig.transport->requests(kUploadBase + "/parts").empty());
  }
  {
    UploadRig rig(transcript_for_body(4'194'305));
    // The other fields take up part of the body, so the transcript is shorter than the limit and
    // its part count is best computed.
    std::size_t count = virel::coach::part_count(rig.transcript.size());
    rig.parts_accepted(count);
    rig.seal_accepted(count);
    auto r = rig.run(full_question(rig.transcript));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(rig.kinds(), (Strings{"chunk:ok", "done"}));
    EXPECT_EQ(rig.transport->requests(kUploadBase + "/parts").size(), count);
    auto posts = rig.transport->requests("/api/coach/full-context");
    ASSERT_EQ(posts.size(), 1u);
    auto body = posts[0].json();
    // After an upload the transcript key stays but is empty, and context_ref carries the digest of
    // the uploaded text.
    EXPECT_EQ(body["transcript"], "");
    EXPECT_EQ(body["context_ref"], virel::crypto::sha256_hex(rig.transcript));
    // The question shares its 660 s with the upload, so it may get less than the full time.
    EXPECT_LE(posts[0].timeout, 660s);
    EXPECT_TRUE(posts[0].body.find("\"context_contract\":\"full-v1\",\"context_ref\"") != std::string::npos);
  }
}

TEST(CoachCall, TranscriptOfExactly64MiBPassesTheArgumentCheck) {
  CoachRig rig;
  // A string where a list is expected, so the contract check fails and the run stops before
  // uploading 64 MiB.
  rig.transport->script("/api/coach/context-contract", {Reply::json(200, {{"versions", "full-v1"}})});
  auto r = rig.run(full_question(std::string(67'108'864, 'a')));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "coach_context_not_started");  // got past the size check to the contract
  EXPECT_EQ(rig.kinds(), Strings{"error:coach_context_not_started"});
}

// The replies in turn: a list without full-v1, a string instead of a list, an array instead of an
// object, a good list under status 503, and no connection. Each ends the call as not started.
TEST(CoachCall, ContractRefusals) {
  const Reply replies[] = {
      Reply::json(200, {{"versions", {"full-v0", 1}}}), Reply::json(200, {{"versions", "full-v1"}}),
      Reply::json(200, Json::array({"full-v1"})), Reply::json(503, {{"versions", {"full-v1"}}}), Reply::refused()};
  for (const auto& reply : replies) {
    CoachRig rig;
    rig.transport->script("/api/coach/context-contract", {reply});
    auto r = rig.run(full_question());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "coach_context_not_started");
    auto sent = rig.transport->requests();
    // Just the contract request: neither a part nor the question follows.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].timeout, 5s);
  }
}

// Parts hold 2 MiB, 2,097,152 bytes. 4,194,305 is two full parts and one byte; an exact multiple
// adds no empty part at the end; an empty transcript still sends one empty part.
TEST(CoachUpload, PartArithmeticAndBodies) {
  struct Case {
    std::size_t transcript;
    std::vector<std::size_t> parts;
  };
  const Case cases[] = {
      {4'194'305, {2'097'152, 2'097'152, 1}},
      {4'194'304, {2'097'152, 2'097'152}},
      {0, {0}},
  };
  for (const auto& c : cases) {
    UploadRig rig(std::string(c.transcript, 'z'));
    // Overwrites the last byte of part 0 and the first byte of part 1, so the size stays the same.
    // Each half alone is invalid UTF-8, which the base64 data can carry. Must come before
    // seal_accepted, which hashes the transcript.
    if (!rig.transcript.empty()) rig.transcript.replace(2'097'151, 2, "\xd0\xbf");  // a character cut by the part boundary
    rig.parts_accepted(c.parts.size());
    rig.seal_accepted(c.parts.size());
    auto q = full_question(rig.transcript);
    // Pushes the body over 4 MiB whatever the transcript's size, so even the empty one is
    // uploaded.
    q.image_b64 = std::string(5'000'000, 'i');  // large for another reason
    auto r = rig.run(std::move(q));
    ASSERT_TRUE(r) << r.error();
    auto parts = rig.transport->requests(kUploadBase + "/parts");
    ASSERT_EQ(parts.size(), c.parts.size()) << c.transcript;
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      auto raw = parts[i].body;
      EXPECT_EQ(raw.find(R"({"button":"help","context_complete":true,"data_base64":)"), 0u);
      auto j = parts[i].json();
      auto bytes = virel::crypto::base64_decode(j["data_base64"].get<std::string>());
      ASSERT_TRUE(bytes);
      std::string part(bytes->begin(), bytes->end());
      EXPECT_EQ(part.size(), c.parts[i]);
      // Indexes start at 0, while total_sha256 and total_bytes describe the whole transcript in
      // every part.
      EXPECT_EQ(j["part_index"], i);
      EXPECT_EQ(j["part_count"], c.parts.size());
      EXPECT_EQ(j["part_sha256"], virel::crypto::sha256_hex(part));
      EXPECT_EQ(j["total_sha256"], virel::crypto::sha256_hex(rig.transcript));
      EXPECT_EQ(j["total_bytes"], c.transcript);
      EXPECT_EQ(j["meeting_id"], "m-1");
      joined += part;
    }
    // Shows that no byte is lost, repeated or reordered at the cuts.
    EXPECT_EQ(joined, rig.transcript);
    if (c.transcript == 0) {
      // A fixed value, so this check does not lean on sha256_hex, which gives the expected digests
      // above.
      EXPECT_EQ(parts[0].json()["part_sha256"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    }
    auto seal = rig.transport->requests(kUploadBase + "/seal");
    ASSERT_EQ(seal.size(), 1u);
    // The exact text, so the seal carries these two keys and nothing else.
    EXPECT_EQ(seal[0].body, Json({{"meeting_id", "m-1"}, {"total_sha256", virel::crypto::sha256_hex(rig.transcript)}}).dump());
  }
}

// The transcript makes three parts. A wrong reply to a part or to the seal stops the upload at
// that point, deletes what was stored and leaves the question unsent.
TEST(CoachUpload, RefusedPartOrSealDeletesTheInput) {
  const std::string transcript(4'194'305, 'q');
  const std::string digest = virel::crypto::sha256_hex(transcript);
  struct Case {
    const char* name;
    std::vector<Reply> parts;
    std::vector<Reply> seal;
    // Counts the refused part itself, so it also shows that no part follows a refusal.
    std::size_t parts_sent;
  };
  Reply created = part_ok(0);
  // The body is right and only the status differs: a part must be answered with 200, not just any
  // success code.
  created.status = 201;
  // In "wrong index" the second reply repeats index 0 where 1 is due, so the upload stops after
  // two parts. Index "0" as text is refused as well, because the type is checked and not just the
  // value.
  const Case cases[] = {
      {"part answered 201", {created}, {}, 1},
      {"wrong index", {part_ok(0), part_ok(0)}, {}, 2},
      {"not received", {Reply::json(200, {{"received", false}, {"index", 0}})}, {}, 1},
      {"index as text", {Reply::json(200, {{"received", true}, {"index", "0"}})}, {}, 1},
      {"part fails", {Reply::refused()}, {}, 1},
      {"seal with another ref",
       {part_ok(0), part_ok(1), part_ok(2)},
       {Reply::json(200, {{"context_ref", std::string(64, '0')}, {"complete", true}, {"bytes", transcript.size()}, {"parts", 3}})},
       3},
      {"seal with wrong parts",
       {part_ok(0), part_ok(1), part_ok(2)},
       {Reply::json(200, {{"context_ref", digest}, {"complete", true}, {"bytes", transcript.size()}, {"parts", 4}})},
       3},
      {"seal incomplete",
       {part_ok(0), part_ok(1), part_ok(2)},
       {Reply::json(200, {{"context_ref", digest}, {"complete", false}, {"bytes", transcript.size()}, {"parts", 3}})},
       3},
  };
  for (const auto& c : cases) {
    UploadRig rig(transcript);
    rig.transport->script(kUploadBase + "/parts", c.parts);
    if (!c.seal.empty()) rig.transport->script(kUploadBase + "/seal", c.seal);
    auto r = rig.run(full_question(transcript));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), "coach_service_unavailable") << c.name;
    EXPECT_EQ(rig.kinds(), Strings{"error:coach_service_unavailable"}) << c.name;
    EXPECT_EQ(rig.transport->requests(kUploadBase + "/parts").size(), c.parts_sent) << c.name;
    // Matches the exact path, so the part requests under it are not counted here.
    auto deletes = rig.transport->requests(kUploadBase);
    ASSERT_EQ(deletes.size(), 1u) << c.name;
    EXPECT_EQ(deletes[0].method, "DELETE");
    EXPECT_EQ(deletes[0].query, "meeting_id=m-1");
    EXPECT_EQ(deletes[0].timeout, 5s);
    EXPECT_TRUE(rig.transport->requests("/api/coach/full-context").empty()) << c.name;
  }
}

// One deadline of 660 s covers the parts, the seal, the question and its recovery. Each request
// gets what is left of it, not a fresh 660 s.
TEST(CoachUpload, DeadlineSharedByPartsAndTheQuestion) {
  const std::string transcript(4'194'305, 'q');
  {
    // The parts use up the 660 s: the last one times out, and no delete is sent past the deadline.
    UploadRig rig(transcript);
    Reply slow = part_ok(0);
    slow.latency = 330s;
    Reply slow1 = part_ok(1);
    slow1.latency = 330s;
    rig.transport->script(kUploadBase + "/parts", {slow, slow1, part_ok(2)});
    auto r = rig.run(full_question(transcript));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "coach_service_unavailable");
    auto parts = rig.transport->requests(kUploadBase + "/parts");
    // 330 s and 330 s make 660 s, so the third part is never sent although its reply is scripted.
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].timeout, 660s);
    EXPECT_EQ(parts[1].timeout, 330s);
    EXPECT_TRUE(rig.transport->requests(kUploadBase).empty());
  }
  {
    // Upload took 657 s: the question gets the 3 s left, and so does its status poll.
    UploadRig rig(transcript);
    Reply slow = part_ok(0);
    slow.latency = 657s;
    rig.transport->script(kUploadBase + "/parts", {slow, part_ok(1), part_ok(2)});
    rig.seal_accepted(3);
    // Fails without using time, so the polls get the whole 3 s that are left.
    rig.transport->script("/api/coach/full-context", {Reply::refused()});
    rig.transport->script(kStatusPath, {status_json({{"status", "pending"}})});
    auto r = rig.run(full_question(transcript));
    ASSERT_FALSE(r);
    auto posts = rig.transport->requests("/api/coach/full-context");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].timeout, 3s);
    auto polls = rig.transport->requests(kStatusPath);
    ASSERT_FALSE(polls.empty());
    // Polls at 0, 300, ..., 2700 ms. The usual 8 s window is cut to the 3 s left of the deadline.
    EXPECT_EQ(polls.back().at - polls.front().at, 2700ms);  // a 3 s window, polls 300 ms apart
    EXPECT_EQ(rig.clock.elapsed(), 660s);
  }
}

// A cancel ends the call with coach_cancelled and leaves the channel empty, with no error message.
// If the upload has begun, one delete still goes out although the cancel has fired.
TEST(CoachCancel, AtEachWatchedWaitTheCallSendsNothing) {
  const std::string big(4'194'305, 'q');
  struct Case {
    const char* name;
    bool full;
    std::string path;  // the request during which the cancel comes
    // One when the cancel comes after the upload has begun, otherwise none.
    std::size_t deletes;
  };
  const Case cases[] = {
      {"contract", true, "/api/coach/context-contract", 0},
      {"part", true, kUploadBase + "/parts", 1},
      {"seal", true, kUploadBase + "/seal", 1},
      {"post", false, "/api/coach", 0},
      {"status poll", false, kStatusPath, 0},
  };
  for (const auto& c : cases) {
    UploadRig rig(big);
    auto fire = [&rig] { rig.cancel.fire(); };
    Reply cancel_reply = contract_ok();
    cancel_reply.before = fire;
    // Put the cancelling reply first in that path's script.
    auto fresh = std::make_shared<FakeTransport>(rig.clock);
    fresh->script("/api/coach/context-contract", {c.path == "/api/coach/context-contract" ? cancel_reply : contract_ok()});
    std::vector<Reply> parts;
    for (std::size_t i = 0; i < 3; ++i) parts.push_back(part_ok(i));
    // Fires on the second part, when one part has already been accepted and there is something to
    // delete.
    if (c.path == kUploadBase + "/parts") parts[1].before = fire;
    fresh->script(kUploadBase + "/parts", parts);
    Reply seal = Reply::json(200, {{"context_ref", virel::crypto::sha256_hex(big)}, {"complete", true}, {"bytes", big.size()}, {"parts", 3}});
    if (c.path == kUploadBase + "/seal") seal.before = fire;
    fresh->script(kUploadBase + "/seal", {seal});
    // Refused by default, so the plain status poll row gets past the post and into recovery.
    Reply post = Reply::refused();
    // The reply is a complete answer, and its text must still not reach the channel.
    if (c.path == "/api/coach") post = answer({"never"}), post.before = fire;
    fresh->script("/api/coach", {post});
    Reply poll = status_json({{"status", "pending"}});
    if (c.path == kStatusPath) poll.before = fire;
    fresh->script(kStatusPath, {poll});
    rig.transport = fresh;
    auto r = rig.run(c.full ? full_question(big) : plain_question());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), "coach_cancelled") << c.name;
    EXPECT_TRUE(rig.messages.empty()) << c.name;
    EXPECT_EQ(fresh->requests(kUploadBase).size(), c.deletes) << c.name;
    EXPECT_TRUE(fresh->requests("/api/coach/full-context").empty()) << c.name;
  }
}

// Calls run_coach_question directly so that the test's own sink can fire the cancel in the middle
// of the answer.
TEST(CoachCancel, CancelDuringAStreamRead) {
  CoachRig rig;
  // Has no done event, so without the cancel the run would deliver "b" and end as
  // coach_stream_failed.
  Reply reply = Reply::sse({"data: a\n\n", "data: b\n\n"});
  rig.transport->script("/api/coach", {reply});
  int pieces = 0;
  // The sink cancels after the first chunk: the next read sees the cancel.
  coach::CoachStateAccess state;
  state.current_meeting_id = [] { return std::optional<std::string>("m-1"); };
  std::vector<std::string> got;
  auto sink = [&](const coach::OrderedJson& m) {
    got.push_back(m.dump());
    if (++pieces == 1) rig.cancel.fire();
  };
  auto r = coach::run_coach_question(rig.deps(), state, "s", plain_question(), sink, rig.cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "coach_cancelled");
  // The first chunk stays delivered. Neither "b" nor an error message follows it.
  EXPECT_EQ(got.size(), 1u);
}

TEST(CoachCancel, AFiredCancelWakesASleepingPause) {
  virel::runtime::ManualClock clock;
  coach::CoachCancel cancel;
  std::atomic<bool> woke{false};
  // The manual clock is not advanced, so the hour never passes and only the cancel can end the
  // pause. pause_until returns true when it was cancelled.
  std::thread waiter([&] { woke = cancel.pause_until(clock, clock.now_steady() + 1h); });
  // Waits until the thread is asleep on the clock. Firing earlier could find the pause not yet
  // begun, and the wake-up would go untested.
  ASSERT_TRUE(clock.wait_for_waiters(1, 10s));
  cancel.fire();
  waiter.join();
  EXPECT_TRUE(woke.load());
  // Taken after the fire on purpose: the cancelled state lasts and is not just a signal to those
  // already waiting.
  auto token = cancel.request_token();
  EXPECT_TRUE(token->cancelled());  // later requests start cancelled
}

}  // namespace
