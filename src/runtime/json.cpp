/*
 * Reads each JSON text twice: a SAX pass first enforces the limits, and only a text that passes is
 * parsed again into a tree. The public parsers differ just in the tree type and in whether the
 * first pass also rejects repeated keys. A callback that returns false ends the first pass at
 * once, leaving its reason in the checker for the error text.
 */
#include "runtime/json.hpp"

#include <set>
#include <string>
#include <vector>

namespace virel::json {
namespace {

// A SAX pass that builds nothing: it counts nesting and values against the limits and, for the
// strict parse, tracks the keys of each open object to find duplicates.
class BoundsChecker : public nlohmann::json_sax<Json> {
 public:
  explicit BoundsChecker(bool find_duplicates) : find_duplicates_(find_duplicates) {}

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    if (!open()) return false;
    if (find_duplicates_) keys_.emplace_back();
    return true;
  }
  bool key(string_t& key) override {
    // The flag is tested first because keys_ stays empty in a lenient pass. Only the innermost
    // object's set is searched, so {"a":{"a":1}} passes while {"a":1,"a":2} fails.
    if (find_duplicates_ && !keys_.back().insert(key).second) {
      error_ = "duplicate key \"" + key + "\"";
      return false;
    }
    return true;
  }
  bool end_object() override {
    if (find_duplicates_) keys_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  std::string error_;

 private:
  bool value() {
    if (++values_ > kMaxJsonValues) {
      error_ = "more than " + std::to_string(kMaxJsonValues) + " values";
      return false;
    }
    return true;
  }
  // A container counts as a value itself before it adds a level: [1,{"a":2}] makes four values at
  // depth 2. The 128th nested level is accepted and the 129th refused.
  bool open() {
    if (!value()) return false;
    if (++depth_ > kMaxJsonDepth) {
      error_ = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    return true;
  }

  bool find_duplicates_;
  std::size_t depth_ = 0;
  std::size_t values_ = 0;
  std::vector<std::set<std::string>> keys_;
};

Status check(std::string_view text, bool find_duplicates) {
  BoundsChecker checker(find_duplicates);
  // The final true makes text after the document an error, for lenient parses too.
  bool ok = Json::sax_parse(text.begin(), text.end(), &checker, nlohmann::detail::input_format_t::json, true);
  if (!ok) return fail("parse JSON: " + (checker.error_.empty() ? std::string("invalid document") : checker.error_));
  return {};
}

template <class J>
Result<J> parse_impl(std::string_view text, bool strict) {
  if (auto checked = check(text, strict); !checked) return fail(checked.error());
  // With exceptions off, a failed parse yields a discarded value, which the next line turns into
  // an error.
  J value = J::parse(text, nullptr, false);
  if (value.is_discarded()) return fail("parse JSON: invalid document");
  return value;
}

}  // namespace

Status check_json_bounds(std::string_view text) { return check(text, false); }

Result<Json> parse_strict(std::string_view text) { return parse_impl<Json>(text, true); }
Result<OrderedJson> parse_strict_ordered(std::string_view text) { return parse_impl<OrderedJson>(text, true); }
Result<Json> parse(std::string_view text) { return parse_impl<Json>(text, false); }
Result<OrderedJson> parse_ordered(std::string_view text) { return parse_impl<OrderedJson>(text, false); }

Json parse_or_discarded(std::string_view text) {
  auto parsed = parse(text);
  return parsed ? std::move(*parsed) : Json(Json::value_t::discarded);
}

}  // namespace virel::json
