// The event-stream reader, the error codes and the request body, each without any transport.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coach/coach_body.hpp"
#include "coach/coach_codes.hpp"
#include "coach/sse_reader.hpp"

namespace {

using virel::coach::SseEvent;
using virel::coach::SseParser;
using Kind = SseEvent::Kind;

SseEvent text(std::string t) { return {Kind::text, std::move(t)}; }
// Carries no text, so the comparisons also check that data sent with the event was dropped.
SseEvent done() { return {Kind::done, {}}; }
SseEvent provider_error() { return {Kind::provider_error, {}}; }

// Feeds everything as one read. An unfinished block at the end yields nothing and raises no error.
std::vector<SseEvent> parse_all(const std::string& bytes) {
  SseParser parser;
  auto feed = parser.feed(bytes);
  EXPECT_FALSE(feed.invalid_utf8);
  return feed.events;
}

std::vector<SseEvent> parse_bytewise(const std::string& bytes) {
  SseParser parser;
  std::vector<SseEvent> out;
  for (char c : bytes) {
    // The view points at the loop variable and is valid only for this call, so bytes held over to
    // the next read must be the parser's own copy.
    auto feed = parser.feed(std::string_view(&c, 1));
    EXPECT_FALSE(feed.invalid_utf8);
    out.insert(out.end(), feed.events.begin(), feed.events.end());
  }
  return out;
}

TEST(CoachSse, BlocksYieldTheirEventsWhetherReadWholeOrByteByByte) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<SseEvent> events;
  };
  // One space after the colon is removed and further ones are kept, while event names are trimmed
  // on both sides. A blank line ends a block in either style, even when the lines within it end
  // differently. A block without data, or with an event name other than message, done or error,
  // yields nothing.
  const Case cases[] = {
      {"lf", "data: a\n\ndata: b\n\n", {text("a"), text("b")}},
      {"cr lf", "data: a\r\n\r\ndata: b\r\n\r\n", {text("a"), text("b")}},
      {"mixed boundaries, earliest wins", "data: a\r\n\r\ndata: b\n\ndata: c\r\n\r\n", {text("a"), text("b"), text("c")}},
      {"no space after colon", "data:a\n\n", {text("a")}},
      {"two spaces keep one", "data:  a\n\n", {text(" a")}},
      {"two data lines joined by lf", "data: one\ndata: two\n\n", {text("one\ntwo")}},
      {"cr lf lines inside an lf block", "data: one\r\ndata: two\r\n\n", {text("one\ntwo")}},
      {"empty data yields nothing", "data:\n\ndata: x\n\n", {text("x")}},
      {"message without data yields nothing", "event: message\n\n", {}},
      {"explicit message event", "event:  message \ndata: hi\n\n", {text("hi")}},
      {"other event names yield nothing", "event: ping\ndata: x\n\nevent: progress\n\n", {}},
      {"last event line wins", "event: ping\nevent: message\ndata: x\n\n", {text("x")}},
      {"comments, id and retry ignored", ": keep-alive\nid: 7\nretry: 10\ndata: x\n\n", {text("x")}},
      {"done ignores its data", "event: done\ndata: ignored\n\n", {done()}},
      {"error event", "event: error\ndata: {\"detail\":1}\n\n", {provider_error()}},
      {"lines shorter than five bytes", "dat\nx\ndata: y\n\n", {text("y")}},
      {"unfinished block stays pending", "data: a\n\ndata: b\n", {text("a")}},
      {"utf-8 text", "data: привет 👋\n\n", {text("привет 👋")}},
      {"event name trimmed of tabs", "event:\tdone\t\n\n", {done()}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_all(c.bytes), c.events) << c.name;
    // Reading byte by byte splits every line ending and character at every possible place, and the
    // events must be the same.
    EXPECT_EQ(parse_bytewise(c.bytes), c.events) << c.name << " (byte by byte)";
  }
}

TEST(CoachSse, InvalidUtf8InABlockFailsAndDropsTheEventsOfTheSameRead) {
  SseParser parser;
  auto first = parser.feed("data: ok\n\n");
  ASSERT_EQ(first.events, std::vector<SseEvent>{text("ok")});
  // Three complete blocks in one read, the middle one invalid. Even "fine", which stands before
  // it, is not delivered.
  auto second = parser.feed("data: fine\n\ndata: \xff\xfe\n\ndata: later\n\n");
  EXPECT_TRUE(second.invalid_utf8);
  EXPECT_TRUE(second.events.empty());

  // A multi-byte character split across reads is only checked once its block is complete.
  SseParser split;
  // The lone first byte of a two-byte character is unfinished, not yet wrong; judging it on
  // arrival would reject valid text.
  auto a = split.feed("data: \xd0");
  auto b = split.feed("\xbf\n\n");
  EXPECT_FALSE(a.invalid_utf8);
  EXPECT_FALSE(b.invalid_utf8);
  EXPECT_EQ(b.events, std::vector<SseEvent>{text("\xd0\xbf")});
}

TEST(CoachSse, BoundarySplitAcrossReadsIsFoundOnce) {
  SseParser parser;
  std::vector<SseEvent> all;
  // Joined, this is "a" ended by CR LF CR LF, "b" by two LFs and "c" by CR LF CR LF. The first two
  // blank lines are split between reads, so the search has to look back at bytes already held.
  for (std::string piece : {"data: a\r", "\n\r", "\ndata: b\n", "\nda", "ta: c\r\n\r\n"}) {
    auto feed = parser.feed(piece);
    all.insert(all.end(), feed.events.begin(), feed.events.end());
  }
  EXPECT_EQ(all, (std::vector<SseEvent>{text("a"), text("b"), text("c")}));
  // The blank lines are consumed with their blocks; a leftover byte would count towards the next
  // event.
  EXPECT_EQ(parser.pending(), 0u);
}

TEST(CoachSse, OneLargeEventInSmallReads) {
  const std::string value(4 << 20, 'x');
  const std::string bytes = "data: " + value + "\n\n";
  SseParser parser;
  std::vector<SseEvent> all;
  // The event is 4,194,312 bytes long, so this makes 257 reads, and the blank line arrives only in
  // the last one. A parser that searched all held bytes again at each read would do hundreds of
  // times the work.
  for (std::size_t at = 0; at < bytes.size(); at += 16384) {
    auto feed = parser.feed(std::string_view(bytes).substr(at, 16384));
    all.insert(all.end(), feed.events.begin(), feed.events.end());
  }
  ASSERT_EQ(all.size(), 1u);
  // Compares sizes, so a failure does not print four megabytes of text.
  EXPECT_EQ(all[0].text.size(), value.size());
}

TEST(CoachSse, PendingBytesAreBoundedAndTheStreamFailsPastTheBound) {
  using virel::coach::kMaxSseEventBytes;
  // "data: " takes 6 bytes, which makes the block exactly as long as the limit.
  const std::string at_limit = "data: " + std::string(kMaxSseEventBytes - 6, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool too_large;
  };
  // The blank line does not count: a block of exactly the limit passes, one byte more fails. It
  // fails even when the block is completed in the same read, and it takes an earlier good event of
  // that read with it.
  const Case cases[] = {
      {"a block of exactly the bound", {at_limit, "\n\n"}, false},
      {"no blank line, in many reads", {at_limit, "y"}, true},
      {"no blank line, one read", {at_limit + "y"}, true},
      {"an over-long block completed in the same read", {at_limit + "y\n\ndata: z\n\n"}, true},
      {"an over-long block after a good one", {"data: a\n\n" + at_limit + "y\n\n"}, true},
  };
  for (const auto& c : cases) {
    SseParser parser;
    virel::coach::SseFeed last;
    for (const auto& piece : c.pieces) {
      last = parser.feed(piece);
      // Stops at the failure, so the checks below look at the feed that reported it.
      if (last.too_large) break;
    }
    EXPECT_EQ(last.too_large, c.too_large) << c.name;
    if (c.too_large) {
      EXPECT_TRUE(last.events.empty()) << c.name;
      EXPECT_EQ(parser.pending(), 0u) << c.name << ": the held bytes are released";
    } else {
      ASSERT_EQ(last.events.size(), 1u) << c.name;
      EXPECT_EQ(last.events[0].text.size(), kMaxSseEventBytes - 6) << c.name;
    }
  }
}

TEST(CoachErrorCode, MapsStatusAndDetailCode) {
  // Builds the one shape of body in which a code is recognised: an object under "detail" with the
  // code as a string.
  auto detail = [](const char* code) { return std::string("{\"detail\":{\"code\":\"") + code + "\"}}"; };
  struct Case {
    long status;
    std::string body;
    const char* code;
  };
  // A 409 or 426 passes a known code through; an unknown code, a plain text detail, a number or a
  // code outside "detail" becomes coach_context_unavailable. From 500 to 599 the body has no say,
  // as the 503 row shows, and 600 already falls outside that range.
  const Case cases[] = {
      {400, "", "coach_invalid_request"},
      {422, detail("x"), "coach_invalid_request"},
      {401, "", "coach_reauthenticate"},
      {403, "", "coach_reauthenticate"},
      {402, detail("request_in_flight"), "coach_in_flight"},
      {402, detail("payment_required"), "coach_request_failed"},
      {402, "not json", "coach_request_failed"},
      {409, detail("coach_context_missing"), "coach_context_missing"},
      {426, detail("client_update_required"), "coach_client_update_required"},
      {409, detail("coach_audio_unavailable"), "coach_audio_unavailable"},
      {409, detail("coach_question_not_heard"), "coach_question_not_heard"},
      {426, detail("coach_context_already_used"), "coach_context_already_used"},
      {409, detail("something_else"), "coach_context_unavailable"},
      {409, "not json", "coach_context_unavailable"},
      {409, "{\"detail\":\"coach_context_missing\"}", "coach_context_unavailable"},
      {409, "{\"detail\":{\"code\":7}}", "coach_context_unavailable"},
      {409, "{\"code\":\"coach_context_missing\"}", "coach_context_unavailable"},
      {429, "", "coach_rate_limited"},
      {500, "", "coach_service_unavailable"},
      {503, detail("coach_context_missing"), "coach_service_unavailable"},
      {599, "", "coach_service_unavailable"},
      {404, "", "coach_request_failed"},
      {302, "", "coach_request_failed"},
      {418, "", "coach_request_failed"},
      {600, "", "coach_request_failed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(virel::coach::coach_error_code(c.status, c.body), c.code) << c.status << " " << c.body;
}

using virel::coach::OrderedJson;

// Leaves every optional field unset, which is what the null values in the expected text below come
// from.
virel::coach::CoachBodyFields fields() {
  virel::coach::CoachBodyFields f;
  f.button = "ask";
  f.transcript = "K: hi";
  f.user_mode = "mode";
  f.client_request_id = "rid";
  f.meeting_id = "m-1";
  return f;
}

// Lists the keys as stored. OrderedJson keeps insertion order, so a sorted result shows that the
// builder itself put them in order.
std::vector<std::string> keys(const OrderedJson& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(CoachBody, KeysAreInByteOrderWithNullsAndEmptyLists) {
  auto plain = virel::coach::build_coach_body(fields());
  EXPECT_EQ(plain.dump(),
            R"({"button":"ask","capture_state":{"loopback_ok":false,"mic_ok":false,"running":false},"chat_history":[],)"
            R"("client_request_id":"rid","context_sequence":null,"diagnostic_session_id":null,"freeform_text":null,)"
            R"("image_b64":null,"latest_k_event_id":null,"meeting_id":"m-1","profile_id":null,"smart":false,)"
            R"("stt_language_hints":[],"transcript":"K: hi","user_mode":"mode"})");

  auto f = fields();
  f.full_context = true;
  // The largest 64-bit value. It must be written as an integer, since a double cannot hold it
  // exactly and would change the last digits.
  f.context_sequence = 18446744073709551615ull;
  // The entries are passed on as they are: "role" stays ahead of "content", though the body's own
  // keys are sorted, and a bare number is kept.
  f.chat_history = {OrderedJson{{"role", "user"}, {"content", "q"}}, OrderedJson(3.5)};
  f.stt_language_hints = {"ru", "en"};
  auto full = virel::coach::build_coach_body(f);
  auto k = keys(full);
  EXPECT_TRUE(std::is_sorted(k.begin(), k.end()));
  EXPECT_EQ(full["context_contract"], "full-v1");
  EXPECT_EQ(full["context_complete"], true);
  EXPECT_EQ(full["context_sequence"].dump(), "18446744073709551615");
  EXPECT_EQ(full["chat_history"].dump(), R"([{"role":"user","content":"q"},3.5])");

  // Adds a key to a finished body. It has to go between context_contract and context_sequence, and
  // appending it at the end would break the order checked below.
  virel::coach::refer_to_uploaded_context(full, std::string(64, 'a'));
  k = keys(full);
  EXPECT_TRUE(std::is_sorted(k.begin(), k.end()));
  EXPECT_EQ(full["context_ref"], std::string(64, 'a'));
  // The key stays and only its text is emptied.
  EXPECT_EQ(full["transcript"], "");
}

TEST(CoachBody, MeasureMatchesTheWriter) {
  // Escapes change the length: a line feed is written as two bytes and \x01 as six, while \x7f and
  // the slash stay at one. The text with a zero byte needs its length of 12 given, or it would end
  // at that byte.
  const std::string texts[] = {
      "",
      "plain",
      "quote \" and backslash \\ and slash /",
      "controls \b\f\n\r\t \x01\x1f \x7f",
      std::string("nul \0 inside", 12),
      "кириллица и эмодзи 👋🏽",
      "\xe2\x80\xa8 line separator",
  };
  for (const auto& t : texts) {
    auto f = fields();
    f.transcript = t;
    f.freeform_text = t;
    // The text is used both as a key and as a value, since both are escaped. The numbers are there
    // because their written form decides the length: 1e300 comes out as 1e+300, six bytes.
    f.chat_history = {OrderedJson{{t, t}}, OrderedJson::array({1, -2, 0.1, 1e300, true, nullptr})};
    f.context_sequence = 42;
    auto body = virel::coach::build_coach_body(f);
    auto measured = virel::coach::compact_json_length(body);
    ASSERT_TRUE(measured) << t;
    EXPECT_EQ(*measured, body.dump().size()) << t;
  }
  // Refused exactly where the writer refuses.
  const std::string edges[] = {"\xc0\x80", "\xc1\xbf", "\xc2\x80", "\xdf\xbf", "\xe0\x80\x80", "\xe0\xa0\x80",
                               "\xed\x9f\xbf", "\xed\xa0\x80", "\xef\xbf\xbf", "\xf0\x8f\xbf\xbf", "\xf0\x90\x80\x80",
                               "\xf4\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\x80", "\xbf",
                               "\xe2\x82", "\xf0\x9f\x91", "\xc3", "a\xc3", "\xe2\x28\xa1", "\xff"};
  for (const auto& e : edges) {
    // The letters on both sides put the sequence in the middle of a string, so a cut-off character
    // is followed by an ordinary byte instead of the end.
    OrderedJson j = std::string("x") + e + "y";
    bool writable = true;
    std::size_t written = 0;
    // The writer throws on invalid UTF-8. Its verdict is taken as the expected one, so the list
    // above needs no marks for which entries are valid.
    try {
      written = j.dump().size();
    } catch (const std::exception&) {
      writable = false;
    }
    auto measured = virel::coach::compact_json_length(j);
    // Printed in escaped form, because the raw bytes would not be readable in the failure text.
    EXPECT_EQ(measured.has_value(), writable) << testing::PrintToString(e);
    if (measured && writable) {
      EXPECT_EQ(*measured, written);
    }
  }
  auto f = fields();
  // \xc3 announces a second byte, but \x28 is an opening bracket and cannot continue a character.
  f.transcript = "bad \xc3\x28 byte";
  EXPECT_FALSE(virel::coach::compact_json_length(virel::coach::build_coach_body(f)));
  // Starts from fresh fields, so that the bad key is the only reason left to refuse.
  f = fields();
  f.chat_history = {OrderedJson{{"\xed\xa0\x80", 1}}};  // a surrogate as a key
  EXPECT_FALSE(virel::coach::compact_json_length(virel::coach::build_coach_body(f)));
}

TEST(CoachBody, PlainIds) {
  // An id is plain if it is not empty and holds only ASCII letters, digits, hyphens and
  // underscores. The letter é is refused because its bytes lie outside ASCII.
  for (auto [id, ok] : std::initializer_list<std::pair<const char*, bool>>{
           {"abc-DEF_09", true}, {"", false}, {"a.b", false}, {"a b", false}, {"é", false}, {"a/b", false}})
    EXPECT_EQ(virel::coach::is_plain_id(id), ok) << id;
}

}  // namespace
