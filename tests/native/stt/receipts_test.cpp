// Attempt receipts (checks and paging against the stand-in) and the usage report.
#include <gtest/gtest.h>

#include <thread>

#include "runtime/clock.hpp"
#include "standin.hpp"
#include "stt/receipts.hpp"
#include "stt/usage_report.hpp"

namespace {

using namespace virel::stt;
using namespace std::chrono_literals;
using nlohmann::json;
using virel::Result;

// The closing message's stream_id is this id with its dashes removed, as the first recovery test
// spells out, so changing the id means changing that literal too.
const std::string kAttempt = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The check looks at identity before completion. A wrong or absent protocol, another attempt id or
// a non-object all give the identity error. After that the state must agree with the count:
// complete_with_results needs saved tokens, and complete_empty needs exactly 0, so 1, -1 and an
// absent count are refused.
TEST(AttemptReceiptCheck, Table) {
  struct Case {
    const char* receipt;
    // A bool means the receipt is accepted and says whether the attempt had results. A string is
    // the exact error expected. So false here is a success with no results, not a refusal.
    std::variant<bool, const char*> expected;
  } cases[] = {
      {R"({"protocol":"capture-attempt-v1","attempt_id":"A","state":"complete_with_results","saved_tokens":2})", true},
      {R"({"protocol":"capture-attempt-v1","attempt_id":"A","state":"complete_empty","saved_tokens":0})", false},
      {R"({"protocol":"capture-attempt-v1","attempt_id":"B","state":"complete_empty","saved_tokens":0})",
       "STT attempt receipt identity does not match"},
      {R"({"protocol":"capture-attempt-v2","attempt_id":"A","state":"complete_empty","saved_tokens":0})",
       "STT attempt receipt identity does not match"},
      {R"({"attempt_id":"A","state":"complete_empty","saved_tokens":0})", "STT attempt receipt identity does not match"},
      {"[]", "STT attempt receipt identity does not match"},
      {R"({"protocol":"capture-attempt-v1","attempt_id":"A","state":"complete_with_results","saved_tokens":0})",
       "STT attempt completion is not confirmed"},
      {R"({"protocol":"capture-attempt-v1","attempt_id":"A","state":"complete_empty","saved_tokens":1})",
       "STT attempt completion is not confirmed"},
      {R"({"protocol":"capture-attempt-v1","attempt_id":"A","state":"open","saved_tokens":0})",
       "STT attempt completion is not confirmed"},
      {R"({"protocol":"capture-attempt-v1","attempt_id":"A","state":"complete_empty","saved_tokens":-1})",
       "STT attempt completion is not confirmed"},
      {R"({"protocol":"capture-attempt-v1","attempt_id":"A","state":"complete_empty"})", "STT attempt completion is not confirmed"},
  };
  for (const auto& c : cases) {
    // Each row is checked as attempt "A", so the row carrying "B" fails on identity alone.
    auto got = check_attempt_receipt(json::parse(c.receipt), "A");
    if (std::holds_alternative<bool>(c.expected)) {
      // This tests whether the Result holds a value. The bool inside is compared separately on the
      // next line, because an accepted empty attempt holds false.
      ASSERT_TRUE(got) << c.receipt << ": " << got.error();
      EXPECT_EQ(*got, std::get<bool>(c.expected)) << c.receipt;
    } else {
      ASSERT_FALSE(got) << c.receipt;
      EXPECT_EQ(got.error(), std::get<const char*>(c.expected)) << c.receipt;
    }
  }
}

// Builds the smallest receipt page. Tests add recovery_frame, next_token_id or content_cleared_at
// themselves when a case needs them.
json page(const std::string& state, int saved, int received_ms) {
  return {{"protocol", "capture-attempt-v1"}, {"attempt_id", kAttempt}, {"state", state},
          {"saved_tokens", saved}, {"received_audio_ms", received_ms}};
}

// The number of tokens matters to recovery, which compares the tokens gathered over all pages with
// saved_tokens. The sequence number matters because the closing message is numbered after the last
// frame.
json frame(int tokens, int seq) {
  json list = json::array();
  for (int i = 0; i < tokens; ++i) list.push_back({{"text", "t" + std::to_string(i)}});
  return {{"type", "soniox"}, {"timeline", "capture-v2"}, {"stream_id", "s"}, {"message_seq", seq}, {"content_cleared_at", nullptr},
          {"tokens", list}};
}

// Recovery runs over real HTTP against a local service that answers with scripted pages. Backend
// details are supplied as callbacks, so a test can change what they return after SetUp.
class ReceiptRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = virel::testing::StandIn::start();
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
    // The two trailing slashes check that the URL is joined cleanly: the tests look up the
    // requests under a path with a single leading slash.
    access.backend_url = [this] { return service->base_url() + "//"; };
    access.app_secret = [] { return std::optional<std::string>("sec"); };
    // Reads the member on each call instead of copying it, so Refusals can reset the token and
    // have the next recovery see none.
    access.access_token = [this] { return token; };
    access.send = [](const virel::http::Request& r) { return virel::http::send(r); };
  }
  void script(const json& pages) {
    json body = {{"attempt_id", kAttempt}, {"pages", pages}};
    ASSERT_TRUE(service->control("POST", "/__control/stt/receipts", &body));
  }
  Result<RecoveredReceipt> recover(std::uint64_t sent_ms) {
    // Uses the real clock, so waits between polls take real time. The deadline test passes a
    // manual clock instead.
    return recover_attempt_receipt(access, *virel::runtime::real_clock(), kAttempt, sent_ms);
  }
  std::unique_ptr<virel::testing::StandIn> service;
  BackendAccess access;
  std::optional<std::string> token = "tok";
};

TEST_F(ReceiptRecovery, OpenIsPolledAgainWithTheSameCursor) {
  // Three open pages and then a final one give four requests. The last page reports 5000 ms of
  // received audio, matching the 5000 ms passed as sent.
  script({page("open", 0, 0), page("open", 0, 0), page("open", 0, 0), page("complete_empty", 0, 5000)});
  auto got = recover(5000);
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->had_results);
  ASSERT_EQ(got->messages.size(), 1u);
  // No frame was recovered, so the closing message is the only one. It takes sequence 1 and a
  // stream_id derived from the attempt id.
  EXPECT_EQ(got->messages[0], json::parse(R"({"type":"finished","timeline":"capture-v2","stream_id":"0f8fad5bd9cb469fa16570867728950e",
                                              "message_seq":1,"content_cleared_at":null})"));
  auto requests = service->requests("/api/stt/attempts/" + kAttempt);
  ASSERT_TRUE(requests);
  ASSERT_EQ(requests->size(), 4u);
  for (const auto& r : *requests) {
    // An open page hands out no cursor, so each poll asks again from token 0.
    EXPECT_EQ(r["query"]["after_token_id"], "0");
    EXPECT_EQ(r["query"]["include_snapshot"], "true");
    EXPECT_EQ(r["headers"]["Authorization"], "Bearer tok");
    EXPECT_EQ(r["headers"]["X-App-Secret"], "sec");
  }
}

// The pages bring 3 + 2 tokens, which equals the 5 saved. The first page's next_token_id of 17
// becomes the second request's cursor, and the second page, having none, ends the paging. The
// result is two frames plus a closing message with sequence 6 + 1 = 7, which carries the page's
// content_cleared_at.
TEST_F(ReceiptRecovery, TwoPagesAndTheClosingMessage) {
  json first = page("complete_with_results", 5, 1000);
  first["recovery_frame"] = frame(3, 4);
  first["next_token_id"] = 17;
  json second = page("complete_with_results", 5, 1001);
  second["recovery_frame"] = frame(2, 6);
  second["content_cleared_at"] = "rev";
  script({first, second});
  auto got = recover(1000);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->had_results);
  ASSERT_EQ(got->messages.size(), 3u);
  EXPECT_EQ(got->messages[2]["message_seq"], 7);
  EXPECT_EQ(got->messages[2]["content_cleared_at"], "rev");
  auto requests = service->requests("/api/stt/attempts/" + kAttempt);
  ASSERT_TRUE(requests);
  ASSERT_EQ(requests->size(), 2u);
  EXPECT_EQ((*requests)[1]["query"]["after_token_id"], "17");
}

TEST_F(ReceiptRecovery, Refusals) {
  json no_array = page("complete_with_results", 1, 100);
  no_array["recovery_frame"] = {{"tokens", "x"}};
  // Recovery starts at cursor 0, so a next cursor of 0 makes no progress. Following it would
  // request the same page again and again.
  json stuck = page("complete_with_results", 1, 100);
  stuck["next_token_id"] = 0;
  // Four tokens are declared saved but the only frame holds three, and no further page is offered.
  json incomplete = page("complete_with_results", 4, 100);
  incomplete["recovery_frame"] = frame(3, 1);
  json overflow = page("complete_with_results", 1, 100);
  overflow["recovery_frame"] = frame(1, 0);
  // The closing message needs the last sequence plus one, which does not fit in 64 bits here.
  overflow["recovery_frame"]["message_seq"] = std::numeric_limits<std::uint64_t>::max();
  json no_audio = page("complete_empty", 0, 0);
  no_audio.erase("received_audio_ms");
  // An empty error means the recovery must succeed. The first two rows fix the upper tolerance:
  // with 100 ms sent, 101 ms received is accepted and 102 ms is refused.
  struct Case {
    json pages;
    std::uint64_t sent;
    std::string error;
  } cases[] = {
      {json::array({page("complete_empty", 0, 101)}), 100, ""},
      {json::array({page("complete_empty", 0, 102)}), 100, "STT receipt does not cover the sent audio"},
      {json::array({no_audio}), 100, "STT receipt audio coverage is missing"},
      {json::array({no_array}), 100, "STT receipt snapshot is invalid"},
      {json::array({stuck}), 100, "STT receipt cursor did not advance"},
      {json::array({incomplete}), 100, "STT receipt snapshot is incomplete"},
      {json::array({overflow}), 100, "STT receipt sequence overflow"},
      {json::array({page("complete_with_results", 0, 100)}), 100, "STT attempt completion is not confirmed"},
  };
  for (auto& c : cases) {
    script(c.pages);
    auto got = recover(c.sent);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error();
    } else {
      ASSERT_FALSE(got) << c.error;
      EXPECT_EQ(got.error(), c.error);
    }
  }
  // A page holding only a status makes the service answer with that HTTP status. Only the number
  // is looked for, so the rest of the message may change.
  script(json::array({{{"status", 404}}}));
  auto missing = recover(100);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("404"), std::string::npos) << missing.error();
  token.reset();
  auto unauthorized = recover(100);
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error(), "STT receipt authorization unavailable");
}

TEST_F(ReceiptRecovery, EndlessOpenStopsAtTheDeadlineOnTheInjectedClock) {
  script(json::array({page("open", 0, 0)}));
  // Time moves only when this test advances it. Recovery blocks on the clock, so it runs on a
  // worker thread while this thread advances 100 ms at a time, at most 200 times, which is 20
  // virtual seconds.
  virel::runtime::ManualClock clock;
  std::optional<Result<RecoveredReceipt>> got;
  std::thread worker([&] { got = recover_attempt_receipt(access, clock, kAttempt, 0); });
  for (int i = 0; i < 200 && !got; ++i) {
    // Advancing only once recovery is waiting makes each step count towards a wait that has
    // already begun.
    if (clock.wait_for_waiters(1, 5000ms)) clock.advance(100ms);
  }
  worker.join();
  // The outer optional says that the worker stored a result. The inner Result must then hold the
  // deadline error.
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), "STT receipt recovery deadline exceeded");
}

TEST(UsageReport, ThresholdBodyAndHeaders) {
  const auto now = virel::runtime::SystemTime(std::chrono::milliseconds(1767225600123));
  // 900 ms yields no report and 1 s does, so the threshold lies above the first and no higher than
  // the second.
  EXPECT_FALSE(usage_report_for(900ms, kMicChannel, now));
  auto report = usage_report_for(1s, kSystemChannel, now);
  ASSERT_TRUE(report);
  // The price is 0.12 per hour charged by the second, so one second costs about 0.0000333 and 3600
  // seconds cost 0.12.
  EXPECT_DOUBLE_EQ(report->usd, 1.0 / 3600 * 0.12);
  std::string body = usage_body(*report);
  // Only the leading digits of usd are compared, because the full decimal expansion of the double
  // is longer.
  EXPECT_TRUE(body.starts_with(R"({"seconds":1.0,"speaker":"K","ts_ms":1767225600123,"usd":3.3333333)")) << body;
  auto hour = usage_report_for(3600s, kMicChannel, now);
  EXPECT_DOUBLE_EQ(hour->usd, 0.12);
  // JSON has no infinity or NaN, so both are written as null and the body stays parseable.
  EXPECT_EQ(usage_body({std::numeric_limits<double>::infinity(), kMicChannel, 0, std::nan("")}),
            R"({"seconds":null,"speaker":"M","ts_ms":0,"usd":null})");

  // With neither secret nor token only the content type is sent. The base URL's trailing slash
  // must not produce a double slash in the path.
  auto request = usage_request("http://h:1/", std::nullopt, std::nullopt, *report);
  EXPECT_EQ(request.url, "http://h:1/api/usage");
  EXPECT_EQ(request.timeout, 5000ms);
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0].name, "Content-Type");
  auto full = usage_request("http://h:1", std::string("s"), std::string("t"), *report);
  ASSERT_EQ(full.headers.size(), 3u);
  EXPECT_EQ(full.headers[1].value, "s");
  EXPECT_EQ(full.headers[2].value, "Bearer t");
}

TEST(UsageReport, DetachedPostReachesTheService) {
  auto service = virel::testing::StandIn::start();
  ASSERT_TRUE(service) << service.error();
  BackendAccess access;
  access.backend_url = [&] { return (*service)->base_url(); };
  access.app_secret = [] { return std::optional<std::string>(); };
  access.access_token = [] { return std::optional<std::string>(); };
  access.send = [](const virel::http::Request& r) { return virel::http::send(r); };
  // The post runs detached from this call, so the test waits for the request to arrive at the
  // service before it inspects it.
  start_usage_report(access, *usage_report_for(2s, kMicChannel, virel::runtime::SystemTime(1000ms)));
  auto arrived = (*service)->wait_for_requests("/api/usage", 1, 10s);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(*arrived, 1);
  auto requests = (*service)->requests("/api/usage");
  EXPECT_EQ((*requests)[0]["json"]["speaker"], "M");
  EXPECT_FALSE((*requests)[0]["headers"].contains("Authorization"));
  EXPECT_FALSE((*requests)[0]["headers"].contains("X-App-Secret"));
}

}  // namespace
