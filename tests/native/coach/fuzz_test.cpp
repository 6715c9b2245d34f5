// Randomised runs of the event-stream reader and of the status/receipt reader on mutated inputs
// (a fixed seed, so a failure repeats). The reader must give the same events however the bytes
// are cut into reads; both readers must take any bytes without failing. CI runs these under
// AddressSanitizer; VIREL_FUZZ_ITERATIONS makes a longer run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "coach/coach_recovery.hpp"
#include "coach/context_receipt.hpp"
#include "coach/sse_reader.hpp"

namespace {

using virel::coach::SseEvent;
using virel::coach::SseParser;

int iterations(int fallback) {
  if (const char* n = std::getenv("VIREL_FUZZ_ITERATIONS")) return std::max(1, std::atoi(n));
  return fallback;
}

std::string mutate(std::mt19937& rng, const std::vector<std::string>& seeds) {
  static const std::string alphabet[] = {"\n", "\r", "\r\n", "\n\n", "\r\n\r\n", ":", " ", "data:", "event:",
                                         "done", "error", "message", "\xff", "\xd0", "\xbf", "\xf0\x9f\x91",
                                         "\"", "{", "}", "[", "]", ",", "\\u0000", "status", "\x00"};
  std::string s = seeds[rng() % seeds.size()];
  int edits = 1 + static_cast<int>(rng() % 8);
  for (int e = 0; e < edits; ++e) {
    std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 0:
        s.insert(at, alphabet[rng() % std::size(alphabet)]);
        break;
      case 1:
        if (!s.empty() && at < s.size()) s.erase(at, 1 + rng() % 4);
        break;
      case 2:
        if (!s.empty() && at < s.size()) s[at] = static_cast<char>(rng() & 0xff);
        break;
      case 3:
        s.insert(at, seeds[rng() % seeds.size()]);
        break;
      default:
        if (!s.empty()) s += s.substr(rng() % s.size());
        break;
    }
  }
  return s;
}

struct FeedRun {
  std::vector<SseEvent> events;
  bool failed = false;
};

// Feeds the pieces; stops at the first invalid block, dropping that read's events as the call does.
FeedRun feed(const std::string& bytes, const std::vector<std::size_t>& cuts) {
  SseParser parser;
  FeedRun run;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    std::size_t to = i < cuts.size() ? cuts[i] : bytes.size();
    auto fed = parser.feed(std::string_view(bytes).substr(from, to - from));
    if (fed.invalid_utf8) {
      run.failed = true;
      return run;
    }
    run.events.insert(run.events.end(), fed.events.begin(), fed.events.end());
    from = to;
  }
  return run;
}

TEST(CoachFuzz, EventStreamReaderGivesTheSameEventsHoweverTheBytesAreCut) {
  const std::vector<std::string> seeds = {
      "data: a\n\n", "data: one\r\ndata: two\r\n\r\n", "event: done\ndata: x\n\n", "event: error\n\n",
      ": comment\nid: 1\nretry: 5\ndata:  spaced\n\n", "data: привет\n\n", "event:message\ndata:\n\n"};
  std::mt19937 rng(20261217);
  const int n = iterations(20000);
  for (int i = 0; i < n; ++i) {
    std::string bytes = mutate(rng, seeds);
    FeedRun whole = feed(bytes, {});
    std::vector<std::size_t> cuts;
    for (std::size_t at = 1 + rng() % 7; at < bytes.size(); at += 1 + rng() % 7) cuts.push_back(at);
    FeedRun cut = feed(bytes, cuts);
    // A stream that fails may have delivered a different prefix (events of the failing read are
    // dropped); one that does not fail must give exactly the same events.
    ASSERT_EQ(whole.failed, cut.failed) << testing::PrintToString(bytes);
    if (!whole.failed) {
      ASSERT_EQ(whole.events, cut.events) << testing::PrintToString(bytes);
      for (const auto& e : whole.events)
        if (e.kind == SseEvent::Kind::text) {
          ASSERT_FALSE(e.text.empty());
        }
    }
  }
}

TEST(CoachFuzz, StatusAndReceiptReadersTakeAnyBytes) {
  const std::vector<std::string> seeds = {
      R"({"status":"completed","response":"x","context":{"version":"full-v1","mode":"full","snapshot_sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","complete":true}})",
      R"({"status":"pending"})", R"({"status":"failed","response":null,"context":null})",
      R"({"status":"completed","status":"pending"})", R"([1,2,{"a":"b"}])"};
  std::mt19937 rng(7);
  const int n = iterations(20000);
  for (int i = 0; i < n; ++i) {
    std::string bytes = mutate(rng, seeds);
    auto status = virel::coach::read_coach_request_status(bytes);
    if (status && status->context) {
      bool valid = virel::coach::context_receipt_valid(*status->context);
      auto receipt = virel::coach::read_context_receipt(*status->context);
      ASSERT_EQ(valid, receipt && virel::coach::context_receipt_valid(*receipt));
    }
  }
}

}  // namespace
