#include "runtime/json.hpp"

#include <set>
#include <string>
#include <vector>

namespace virel::json {
namespace {

// A SAX pass that only tracks the keys of each open object to find duplicates.
class DuplicateKeyFinder : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& key) override {
    if (!keys_.back().insert(key).second) {
      duplicate_ = key;
      return false;
    }
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }
  std::string duplicate_;
  std::string error_;

 private:
  std::vector<std::set<std::string>> keys_;
};

template <class J>
Result<J> parse_strict_impl(std::string_view text) {
  DuplicateKeyFinder finder;
  bool ok = Json::sax_parse(text.begin(), text.end(), &finder, nlohmann::detail::input_format_t::json, true);
  if (!finder.duplicate_.empty()) return fail("parse JSON: duplicate key \"" + finder.duplicate_ + "\"");
  if (!ok) return fail("parse JSON: " + (finder.error_.empty() ? std::string("invalid document") : finder.error_));
  J value = J::parse(text, nullptr, false);
  if (value.is_discarded()) return fail("parse JSON: invalid document");
  return value;
}

}  // namespace

Result<Json> parse_strict(std::string_view text) { return parse_strict_impl<Json>(text); }
Result<OrderedJson> parse_strict_ordered(std::string_view text) { return parse_strict_impl<OrderedJson>(text); }

Result<Json> parse(std::string_view text) {
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return fail("parse JSON: invalid document");
  return value;
}

}  // namespace virel::json
