// The coach call over the real HTTP client against the local stand-in: raw byte pieces, pauses,
// CR LF, broken streams, a stall before the answer, the contract header, and a context upload
// the stand-in checks part by part.
#include <gtest/gtest.h>

#include "coach/coach_stream.hpp"
#include "log_capture.hpp"
#include "runtime/crypto.hpp"
#include "standin.hpp"

#include <thread>

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;
namespace coach = virel::coach;

// Fixed, so that tests can build the polling path from it and look up the upload stored under it.
constexpr const char* kRequestId = "5f0c8a5e-3b1d-4e7a-9c2f-6d8e1a4b7c90";

class CoachStandIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = virel::testing::StandIn::start();
    ASSERT_TRUE(started) << started.error();
    // Ownership passes to the raw static pointer here and ends with the delete in
    // TearDownTestSuite.
    service_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(service_->reset()); }

  // Takes an array with one entry per question sent, used in order. Once the entries are used up
  // the default answer returns, which the contract-header test relies on.
  void script(const Json& answers) {
    auto r = service_->control("POST", "/__control/coach/script", &answers);
    ASSERT_TRUE(r) << r.error();
  }

  // Uses the real transport and clock with fixed credentials and meeting id, which the tests later
  // look for in the recorded requests.
  virel::Status run(coach::CoachQuestion q) {
    coach::CoachDeps deps;
    deps.transport = coach::curl_transport();
    deps.clock = virel::runtime::real_clock();
    // The extra slash at the end must not reach the request path: the tests look requests up under
    // "/api/coach" with a single slash.
    deps.backend_url = [] { return service_->base_url() + "/"; };
    deps.app_secret = [] { return std::optional<std::string>("s3"); };
    deps.access_token = [] { return std::expected<std::string, std::string>("tok"); };
    coach::CoachStateAccess state;
    state.current_meeting_id = [] { return std::optional<std::string>("meet-1"); };
    state.capture_state = [] { return std::tuple{true, true, true}; };
    // A test may run several questions, so messages holds only those of the latest run.
    messages.clear();
    // Stored as text, so the comparisons also fix the order of the keys.
    auto sink = [this](const coach::OrderedJson& m) { messages.push_back(m.dump()); };
    return coach::run_coach_question(deps, state, "sess", std::move(q), sink, cancel);
  }

  static coach::CoachQuestion question(bool full = false, std::string transcript = "K: hi") {
    coach::CoachQuestion q;
    q.button = "say";
    q.transcript = std::move(transcript);
    q.user_mode = "mode";
    q.client_request_id = kRequestId;
    // The two fields go together and mark the question as one with full context, which needs the
    // contract header in the answer.
    if (full) {
      q.context_contract = "full-v1";
      q.context_complete = true;
    }
    return q;
  }

  static inline virel::testing::StandIn* service_ = nullptr;
  coach::CoachCancel cancel;
  Strings messages;
};

Json text_piece(std::string text, int pause_ms = 0) { return {{"text", std::move(text)}, {"pause_ms", pause_ms}}; }
// Base64 is needed because JSON text must be valid UTF-8, and these pieces hold broken or halved
// characters.
Json raw_piece(std::string bytes) { return {{"b64", virel::crypto::base64_encode(bytes)}}; }

TEST_F(CoachStandIn, DefaultAnswerStreamsWithTheRecordedBodyAndHeaders) {
  ASSERT_TRUE(run(question()));
  EXPECT_EQ(messages, (Strings{R"({"kind":"chunk","text":"Ответ"})", R"({"kind":"chunk","text":": say"})",
                               R"({"kind":"done"})"}));
  auto posts = service_->requests("/api/coach");
  ASSERT_TRUE(posts);
  ASSERT_EQ(posts->size(), 1u);
  const auto& post = (*posts)[0];
  EXPECT_EQ(post["headers"]["Authorization"], "Bearer tok");
  EXPECT_EQ(post["headers"]["X-App-Secret"], "s3");
  EXPECT_EQ(post["headers"]["X-Client-Session"], "sess");
  // Compares only the start of the body: that part shows the keys in alphabetical order and the
  // capture state, without fixing the rest.
  EXPECT_EQ(post["body"].get<std::string>().rfind(
                R"({"button":"say","capture_state":{"loopback_ok":true,"mic_ok":true,"running":true},)", 0),
            0u);
}

TEST_F(CoachStandIn, ScriptedByteStreams) {
  struct Case {
    const char* name;
    Json script;
    Strings messages;
    const char* rejection;
  };
  // Joined, the pieces of the first case read as one CR LF stream with two chunks and a done
  // event. The two early closes differ in what was already shown: after a chunk the run ends with
  // an error, while a lone comment line shows nothing, so the saved answer can still be fetched
  // and delivered.
  const Case cases[] = {
      {"cr lf split everywhere",
       {{"pieces", {text_piece("data: one\r"), text_piece("\n\r", 30), text_piece("\ndata: t"), text_piece("wo\r\n\r\nevent: do"),
                    text_piece("ne\r\n\r\n")}}},
       {R"({"kind":"chunk","text":"one"})", R"({"kind":"chunk","text":"two"})", R"({"kind":"done"})"},
       nullptr},
      {"multi-byte character split across pieces",
       {{"pieces", {raw_piece("data: \xd0"), raw_piece("\xbf\n\nevent: done\n\n")}}},
       {R"({"kind":"chunk","text":"п"})", R"({"kind":"done"})"},
       nullptr},
      {"invalid utf-8",
       {{"pieces", {raw_piece("data: \xff\n\n"), raw_piece("data: a\n\n")}}},
       {R"({"kind":"error","code":"coach_stream_failed"})"},
       "coach_stream_failed"},
      {"early close after a chunk",
       {{"pieces", {text_piece("data: a\n\n")}}, {"close_early", true}},
       {R"({"kind":"chunk","text":"a"})", R"({"kind":"error","code":"coach_stream_failed"})"},
       "coach_stream_failed"},
      {"early close before a chunk: the poll finds the answer",
       {{"pieces", {text_piece(": hi\n\n")}}, {"close_early", true}, {"record", {{"status", "completed"}, {"response", "saved"}}}},
       {R"({"kind":"chunk","text":"saved"})", R"({"kind":"done"})"},
       nullptr},
      {"429", {{"status", 429}, {"json", {{"detail", "slow down"}}}}, {R"({"kind":"error","code":"coach_rate_limited"})"},
       "coach_rate_limited"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(service_->reset());
    script(Json::array({c.script}));
    auto r = run(question());
    EXPECT_EQ(messages, c.messages) << c.name;
    // A null rejection stands for success. Otherwise the returned error repeats the code already
    // sent in the last message.
    if (c.rejection) {
      EXPECT_FALSE(r) << c.name;
      if (!r) {
        EXPECT_EQ(r.error(), c.rejection) << c.name;
      }
    } else {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    }
  }
}

TEST_F(CoachStandIn, DroppedBeforeHeadersWithNoRecordIsSentOnceMoreThenGivenUp) {
  virel::testing::LogCapture logs;
  // Every POST is dropped before its answer and leaves no record: the poll answers 404, the
  // question goes out once more, and the second 404 ends it. (libcurl itself may repeat a POST
  // whose pooled connection died; the outcome is the same either way.)
  Json drop = {{"drop", true}, {"record", nullptr}};
  // Two questions are expected; the other two entries cover repeats made by libcurl, which would
  // otherwise meet the default answer and succeed.
  script(Json::array({drop, drop, drop, drop}));
  auto r = run(question());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "coach_service_unavailable");
  EXPECT_EQ(messages, Strings{R"({"kind":"error","code":"coach_service_unavailable"})"});
  // Two failed sends but a single retry: the counts show that the second failure ends the attempt.
  EXPECT_EQ(logs.with_message("coach_transport category=request_before_headers").size(), 2u);
  EXPECT_EQ(logs.with_message("coach_recovery outcome=retry_post").size(), 1u);
  EXPECT_EQ(logs.with_message("coach_recovery outcome=failed").size(), 1u);
  // One poll after each failed send.
  EXPECT_EQ(service_->requests(std::string("/api/coach/requests/") + kRequestId)->size(), 2u);
}

TEST_F(CoachStandIn, CancelWhileTheAnswerHasNotStartedSendsNothing) {
  // Far longer than the 5 seconds allowed below, so the run can only pass if the cancel breaks off
  // the wait for the headers.
  script(Json::array({{{"stall_before_headers_ms", 20000}}}));
  // run blocks this thread until the question ends, so the cancel has to come from another one.
  std::thread canceller([this] {
    // Cancel once the question has reached the stand-in.
    (void)service_->wait_for_requests("/api/coach", 1, std::chrono::seconds(10));
    std::this_thread::sleep_for(50ms);
    cancel.fire();
  });
  auto started = std::chrono::steady_clock::now();
  auto r = run(question());
  // Joined before the first ASSERT, which leaves the function on failure and would destroy a
  // thread that is still joinable.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "coach_cancelled");
  // A cancel reaches the caller only as the returned error; no message is sent, and the check
  // below shows that no poll follows either.
  EXPECT_TRUE(messages.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(service_->requests(std::string("/api/coach/requests/") + kRequestId)->empty());
}

TEST_F(CoachStandIn, FullContextNeedsTheContractHeader) {
  script(Json::array({{{"omit_contract_header", true}}}));
  auto r = run(question(true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "coach_service_unavailable");
  // The script had one entry, so this run gets the default answer, which does carry the header.
  ASSERT_TRUE(run(question(true)));
  EXPECT_EQ(messages.back(), R"({"kind":"done"})");
}

TEST_F(CoachStandIn, LargeContextIsUploadedCheckedSealedAndReferredTo) {
  // Two full parts of 2,097,152 bytes and one byte more, so the last part is as small as it can
  // be.
  std::string transcript(4'194'305, 'k');
  // Puts a two-byte character across the first boundary, its first byte at the end of part one and
  // its second at the start of part two. Parts are cut by bytes, and the total length stays the
  // same.
  transcript.replace(2'097'151, 2, "\xd0\xbf");
  ASSERT_TRUE(run(question(true, transcript)));
  EXPECT_EQ(messages.back(), R"({"kind":"done"})");
  auto state = service_->control("GET", "/__control/coach/state");
  ASSERT_TRUE(state);
  auto upload = (*state)["uploads"][kRequestId];
  EXPECT_EQ(upload["parts"], Json::array({2'097'152, 2'097'152, 1}));
  EXPECT_EQ(upload["sealed"], true);
  EXPECT_EQ(upload["deleted"], false);
  auto posts = service_->requests("/api/coach/full-context");
  ASSERT_EQ(posts->size(), 1u);
  // The question refers to the upload by the SHA-256 of the whole transcript and leaves its own
  // transcript empty, so the text travels only once.
  EXPECT_EQ((*posts)[0]["json"]["context_ref"], virel::crypto::sha256_hex(transcript));
  EXPECT_EQ((*posts)[0]["json"]["transcript"], "");

  // The stand-in refusing a part: the input is deleted and the question is not sent.
  ASSERT_TRUE(service_->reset());
  ASSERT_TRUE(service_->add_fault({{"path", std::string("/api/coach/context-input/") + kRequestId + "/parts"},
                                   {"status", 400}, {"json", {{"detail", "bad"}}}, {"times", 1}}));
  auto r = run(question(true, transcript));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "coach_service_unavailable");
  state = service_->control("GET", "/__control/coach/state");
  EXPECT_EQ((*state)["uploads"][kRequestId]["deleted"], true);
  // The meeting id from the run's state goes along with the deletion.
  EXPECT_EQ((*state)["uploads"][kRequestId]["deleted_meeting_id"], "meet-1");
  EXPECT_TRUE(service_->requests("/api/coach/full-context")->empty());
}

}  // namespace
