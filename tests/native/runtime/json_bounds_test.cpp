// Hostile JSON from the service: documents nested far deeper than any answer needs, or holding
// millions of tiny values, are refused by every reader before a tree is built; and the code that
// serialises or copies trees (towards the pages, out of relay results) never recurses without
// bound, whatever tree it is handed.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "auth/account_api.hpp"
#include "coach/records_port.hpp"
#include "runtime/clock.hpp"
#include "runtime/http_client.hpp"
#include "runtime/json.hpp"
#include "shell/bridge_message.hpp"
#include "stt/results.hpp"

namespace {

namespace json = virel::json;

// Far past any stack: each level of a recursive serialiser or copier costs a frame.
constexpr std::size_t kHostileDepth = 200'000;

// The text is `depth` opening characters followed by as many closing ones, with nothing between
// them: nested_text(3) gives "[[[]]]". The innermost array is empty, so the number of opening
// brackets is exactly the nesting depth.
std::string nested_text(std::size_t depth, char open = '[', char close = ']') {
  std::string text(depth, open);
  text.append(depth, close);
  return text;
}

// Tree counterpart of nested_text: the compact text of nested_tree(n) is nested_text(n) for n of 1
// or more. It wraps from the inside out in a loop, so building 200,000 levels uses no stack. A
// depth of 0 still yields one empty array, because the loop starts from an existing one.
template <class J>
J nested_tree(std::size_t depth) {
  J value = J::array();
  for (std::size_t i = 1; i < depth; ++i) {
    J outer = J::array();
    // Moving hands over the tree built so far in constant time. A copy would duplicate the whole
    // tree on every pass, and would itself recurse through its levels.
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

// Every reader of a service answer or relay frame, as an error text (empty: accepted).
struct Reader {
  // Not only a label for failures: the tests compare it with "relay frames" to pick the expected
  // result, so renaming that entry changes which branch it takes.
  const char* name;
  std::function<std::string(const std::string&)> read;
};

// Both reader tests run all their cases against this table, so a reader added here is covered by
// the depth and the value-count limits at once.
const Reader kReaders[] = {
    {"HTTP JSON body",
     [](const std::string& text) {
       // The status is a success, so a refusal has to come from the body.
       virel::http::Response response;
       response.status = 200;
       response.body = text;
       auto parsed = virel::http::parse_json_body(response);
       return parsed ? std::string() : parsed.error();
     }},
    {"account and localization answers",
     [](const std::string& text) {
       virel::http::Response response;
       response.status = 200;
       response.body = text;
       auto parsed = virel::auth::read_platform_response(response);
       return parsed ? std::string() : parsed.error();
     }},
    {"meeting records answers",
     [](const std::string& text) {
       auto parsed = virel::coach::parse_json_answer(text);
       return parsed ? std::string() : parsed.error();
     }},
    {"relay frames",
     [](const std::string& text) {
       // This parser reports failure through a discarded value and carries no error text, so a
       // fixed word stands in for it. That is why the tests expect "discarded" here instead of the
       // parser's message.
       return json::parse_or_discarded(text).is_discarded() ? std::string("discarded") : std::string();
     }},
    {"strict parse",
     [](const std::string& text) {
       auto parsed = json::parse_strict(text);
       return parsed ? std::string() : parsed.error();
     }},
};

TEST(HostileJson, EveryReaderRefusesDeepNestingBeforeBuildingATree) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"at the bound", nested_text(json::kMaxJsonDepth), nullptr},
      {"objects at the bound", [] {
         // Two levels would read {"a":{"a":1}}. The innermost 1 adds no level: with the bound's
         // number of objects around it, the text must still be accepted.
         std::string text;
         for (std::size_t i = 0; i < json::kMaxJsonDepth; ++i) text += "{\"a\":";
         return text + "1" + std::string(json::kMaxJsonDepth, '}');
       }(), nullptr},
      {"brackets inside a string do not count", "[\"" + nested_text(10'000) + "\"]", nullptr},
      {"one level past the bound", nested_text(json::kMaxJsonDepth + 1), "parse JSON: nested deeper than 128 levels"},
      {"hostile depth", nested_text(kHostileDepth), "parse JSON: nested deeper than 128 levels"},
      {"hostile depth of objects", [] {
         // Five bytes a level make about 1 MB of text that is also incomplete JSON. Expecting the
         // nesting error, not a syntax error, shows that the depth limit is hit before the missing
         // braces matter.
         std::string text;
         for (std::size_t i = 0; i < kHostileDepth; ++i) text += "{\"a\":";
         return text;  // never closed: refused long before the end
       }(), "parse JSON: nested deeper than 128 levels"},
  };
  for (const auto& reader : kReaders) {
    for (const auto& c : cases) {
      std::string error = reader.read(c.text);
      // The null check has to come first, since comparing a std::string with a null char pointer
      // is undefined.
      if (!c.error) {
        EXPECT_EQ(error, "") << reader.name << ": " << c.name;
      } else if (std::string(reader.name) == "relay frames") {
        EXPECT_EQ(error, "discarded") << reader.name << ": " << c.name;
      } else {
        EXPECT_EQ(error, c.error) << reader.name << ": " << c.name;
      }
    }
  }
}

// An answer under the body limit whose tree would be ~40 times its size.
TEST(HostileJson, EveryReaderRefusesTooManyValues) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // Writes `count` copies of `item` separated by commas, so array_of(3, "0") is "[0,0,0]". The
  // array counts as a value too, which makes four values in that example.
  auto array_of = [](std::size_t count, std::string_view item) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) {
      if (i) text += ',';
      text += item;
    }
    return text + "]";
  };
  // With the bound at 1,000,000, 999,999 zeros plus their array just fit, and one more zero makes
  // 1,000,001. In the last case (63 << 19) / 3 is 11,010,048 items; at three bytes each for "{},"
  // that is 33,030,144 bytes, or 31.5 MiB.
  const Case cases[] = {
      {"the array and its items at the bound", array_of(json::kMaxJsonValues - 1, "0"), true},
      {"one value more", array_of(json::kMaxJsonValues, "0"), false},
      {"31.5 MiB of empty objects", array_of((63u << 19) / 3, "{}"), false},
  };
  for (const auto& reader : kReaders) {
    for (const auto& c : cases) {
      std::string error = reader.read(c.text);
      if (c.accepted) {
        EXPECT_EQ(error, "") << reader.name << ": " << c.name;
      } else if (std::string(reader.name) == "relay frames") {
        EXPECT_EQ(error, "discarded") << reader.name << ": " << c.name;
      } else {
        EXPECT_EQ(error, "parse JSON: more than 1000000 values") << reader.name << ": " << c.name;
      }
    }
  }
}

// Trees that reach a serialiser or copier however they were built.
TEST(HostileJson, SerialisersAndCopiersRefuseTreesTooDeepInsteadOfRecursing) {
  using virel::shell::bridge_reply_text;
  using virel::shell::bridge_text;
  using ShellJson = virel::shell::Json;
  using virel::stt::Json;
  const std::size_t at_bound = json::kMaxJsonTreeDepth;
  struct Case {
    const char* name;
    // Returns void because ASSERT_ macros leave the enclosing function with a plain return. A
    // failed assertion therefore ends only its own case, and the loop below goes on.
    std::function<void()> check;
  };
  const Case cases[] = {
      {"bridge text of a hostile tree",
       [] { EXPECT_EQ(bridge_text(nested_tree<ShellJson>(kHostileDepth)), "null"); }},
      {"bridge text at the bound",
       [&] { EXPECT_EQ(bridge_text(nested_tree<ShellJson>(at_bound)), nested_text(at_bound)); }},
      {"a command's answer too deep to send becomes a rejection",
       [] {
         // The command itself succeeded (true is passed), yet the reply says "ok":false, so the
         // page gets a well-formed rejection instead of a truncated or missing answer.
         EXPECT_EQ(bridge_reply_text(true, nested_tree<ShellJson>(kHostileDepth)),
                   R"({"ok":false,"value":"answer nested deeper than 511 levels"})");
       }},
      {"a command's answer within the bound is sent",
       [&] {
         // The reply object around the answer is a level of its own, so an answer of at_bound - 1
         // levels fills the bound exactly.
         EXPECT_EQ(bridge_reply_text(true, nested_tree<ShellJson>(at_bound - 1)),
                   "{\"ok\":true,\"value\":" + nested_text(at_bound - 1) + "}");
       }},
      {"relay result with hostile tokens and fields",
       [] {
         Json message = Json::object();
         message["type"] = "soniox";
         // Each hostile field has its own fallback: tokens become an empty array, stream_id and
         // timeline become null. The plain message_seq must come through as 4, so one bad field
         // does not cost the whole event.
         message["tokens"] = nested_tree<Json>(kHostileDepth);
         message["stream_id"] = nested_tree<Json>(kHostileDepth);
         message["timeline"] = nested_tree<Json>(kHostileDepth);
         message["message_seq"] = 4;
         virel::runtime::ManualClock clock;
         std::vector<virel::stt::OrderedJson> emitted;
         virel::stt::EventEmitter emit = [&](std::string_view, const virel::stt::OrderedJson& payload) {
           emitted.push_back(payload);
         };
         virel::stt::ResultContext context;
         // The context holds plain pointers, so the clock and the emitter must outlive the
         // handle_stt_result call.
         context.clock = &clock;
         context.emit = &emit;
         virel::stt::ResultFields fields;
         EXPECT_EQ(virel::stt::handle_stt_result(message, context, fields), virel::stt::SttResultOutcome::Continue);
         // Asserted, not merely expected, because the lines below index emitted[0].
         ASSERT_EQ(emitted.size(), 1u);
         EXPECT_EQ(emitted[0]["tokens"], virel::stt::OrderedJson::array());
         EXPECT_TRUE(emitted[0]["stream_id"].is_null());
         EXPECT_TRUE(emitted[0]["timeline"].is_null());
         EXPECT_EQ(emitted[0]["message_seq"], 4);
       }},
      {"relay error and drain deltas with hostile fields",
       [] {
         Json message = Json::object();
         message["type"] = "error";
         message["error_type"] = nested_tree<Json>(kHostileDepth);
         message["request_id"] = nested_tree<Json>(kHostileDepth);
         auto delta = virel::stt::drain_terminal_delta(message, virel::stt::kMicChannel, 1, false);
         EXPECT_TRUE(delta["error_type"].is_null());
         EXPECT_TRUE(delta["request_id"].is_null());
       }},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure raised inside the check, which has no label of its own.
    SCOPED_TRACE(c.name);
    c.check();
  }
}

}  // namespace
