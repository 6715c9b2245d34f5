/*
 * Turns one command's JSON arguments into typed C++ values, or into an error text that names the
 * command and key. A public reader first calls lookup, which finds the key in the borrowed
 * argument object. A file-local reader such as as_text then checks the JSON kind and describes a
 * misfit without knowing the key, and invalid adds the key and command around that description.
 * Two macros hold this sequence for required and optional keys, so both kinds word their errors
 * alike.
 */
#include "core/arg_decoder.hpp"

#include <cmath>
#include <limits>

namespace virel::core {

namespace {

// Floats and strings go through dump, which prints a float without to_string's fixed six decimals
// and a string with its quotes and escapes.
std::string describe(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::null: return "null";
    case nlohmann::ordered_json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    // Unsigned and signed storage are read separately, because a value above the int64 maximum
    // would print as negative if read as int64.
    case nlohmann::ordered_json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case nlohmann::ordered_json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case nlohmann::ordered_json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case nlohmann::ordered_json::value_t::string: return "string " + v.dump();
    case nlohmann::ordered_json::value_t::array: return "sequence";
    case nlohmann::ordered_json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace

std::string ArgDecoder::mismatch(const Json& found, const std::string& expected) {
  return "invalid type: " + describe(found) + ", expected " + expected;
}

std::string state_not_managed(const std::string& param, const std::string& command) {
  return "state `" + param + "` is not managed for command `" + command + "`";
}

// A string "5" under `n` for command `c`, read by u32, becomes: invalid args `n` for command `c`:
// invalid type: string "5", expected u32.
std::string ArgDecoder::invalid(const char* key, const std::string& description) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + description;
}

// Success has two forms: a pointer into args_, valid only while the caller's JSON lives unchanged,
// or a null pointer for an absent optional key. Callers must test the Result before the pointer.
Result<const nlohmann::ordered_json*> ArgDecoder::lookup(const char* key, bool required) const {
  // This comes before the key search, so even an optional key fails when the arguments are not an
  // object.
  if (!args_.is_object())
    return fail("command " + command_ + " expected a value for key " + key + " but the IPC call used a bytes payload");
  auto it = args_.find(key);
  if (it == args_.end()) {
    // Required means present, not non-null: an explicit null passes here and is left to the type
    // check that follows.
    if (required) return fail("command " + command_ + " missing required key " + key);
    return nullptr;
  }
  return &*it;
}

// Absent and null both give an empty optional without calling read. Errors from read are passed on
// unchanged, so read must already have added the key and command.
template <class T, class F>
Result<std::optional<T>> ArgDecoder::optional_of(const char* key, F&& read) const {
  auto v = lookup(key, false);
  if (!v) return fail(v.error());
  if (*v == nullptr || (*v)->is_null()) return std::optional<T>();
  auto value = read(**v);
  if (!value) return fail(value.error());
  return std::optional<T>(std::move(*value));
}

namespace {

Result<std::string> as_text(const nlohmann::ordered_json& v) {
  if (!v.is_string()) return fail(ArgDecoder::mismatch(v, "a string"));
  return v.get<std::string>();
}
Result<bool> as_bool(const nlohmann::ordered_json& v) {
  if (!v.is_boolean()) return fail(ArgDecoder::mismatch(v, "a boolean"));
  return v.get<bool>();
}
// Accepts integers from 0 to max. With the u32 maximum, 4294967296 gives "invalid value: integer
// `4294967296`, expected u32", while 3.0 is a type mismatch because floats are not converted.
Result<std::uint64_t> as_unsigned(const nlohmann::ordered_json& v, std::uint64_t max, const char* type) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) return fail("invalid value: integer `" + std::to_string(n) + "`, expected " + type);
    return n;
  }
  // A non-negative number can still be stored as signed, for instance when the JSON was built from
  // a C++ int, so it gets the same range check.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    auto n = static_cast<std::uint64_t>(v.get<std::int64_t>());
    if (n > max) return fail("invalid value: integer `" + std::to_string(n) + "`, expected " + type);
    return n;
  }
  // Only negative integers reach this test; they are reported as a bad value, not a bad type.
  if (v.is_number_integer()) {
    return fail("invalid value: integer `" + std::to_string(v.get<std::int64_t>()) + "`, expected " + type);
  }
  return fail(ArgDecoder::mismatch(v, type));
}
// The cast loses nothing only because callers pass as_unsigned the u32 maximum.
Result<std::uint32_t> narrow32(Result<std::uint64_t> n) {
  if (!n) return fail(n.error());
  return static_cast<std::uint32_t>(*n);
}
// Integers are accepted too and converted to double, so those beyond 2^53 may be rounded.
Result<double> as_number(const nlohmann::ordered_json& v) {
  if (!v.is_number()) return fail(ArgDecoder::mismatch(v, "f64"));
  // A number beyond double's range parses as infinity; it is no value a command can use.
  if (!std::isfinite(v.get<double>())) return fail("invalid value: number out of range, expected f64");
  return v.get<double>();
}

}  // namespace

// EXPR sees the lookup result as `v`, hence `**v` for the JSON value. A lookup error is returned
// as it stands, since it already names command and key; only EXPR's error goes through invalid.
// The macro declares locals and returns, so it forms the whole function body.
#define VIREL_REQUIRED(EXPR)                       \
  auto v = lookup(key, true);                      \
  if (!v) return fail(v.error());                  \
  auto r = EXPR;                                   \
  if (!r) return fail(invalid(key, r.error()));    \
  return *r;

// EXPR sees the JSON value as `value` and runs only when it is present and not null.
#define VIREL_OPTIONAL(T, EXPR)                                              \
  return optional_of<T>(key, [&](const Json& value) -> Result<T> {           \
    auto r = EXPR;                                                           \
    if (!r) return fail(invalid(key, r.error()));                            \
    return *r;                                                               \
  });

Result<std::string> ArgDecoder::text(const char* key) const { VIREL_REQUIRED(as_text(**v)) }
Result<std::optional<std::string>> ArgDecoder::opt_text(const char* key) const { VIREL_OPTIONAL(std::string, as_text(value)) }
Result<bool> ArgDecoder::boolean(const char* key) const { VIREL_REQUIRED(as_bool(**v)) }
Result<std::optional<bool>> ArgDecoder::opt_boolean(const char* key) const { VIREL_OPTIONAL(bool, as_bool(value)) }
Result<std::uint32_t> ArgDecoder::u32(const char* key) const {
  VIREL_REQUIRED(narrow32(as_unsigned(**v, std::numeric_limits<std::uint32_t>::max(), "u32")))
}
Result<std::optional<std::uint32_t>> ArgDecoder::opt_u32(const char* key) const {
  VIREL_OPTIONAL(std::uint32_t, narrow32(as_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32")))
}
Result<std::uint64_t> ArgDecoder::u64(const char* key) const {
  VIREL_REQUIRED(as_unsigned(**v, std::numeric_limits<std::uint64_t>::max(), "u64"))
}
Result<std::optional<std::uint64_t>> ArgDecoder::opt_u64(const char* key) const {
  VIREL_OPTIONAL(std::uint64_t, as_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64"))
}
Result<double> ArgDecoder::number(const char* key) const { VIREL_REQUIRED(as_number(**v)) }

// No type check: an explicit null is returned as JSON null, whereas opt_value turns it into an
// empty optional.
Result<nlohmann::ordered_json> ArgDecoder::value(const char* key) const {
  auto v = lookup(key, true);
  if (!v) return fail(v.error());
  return **v;
}
Result<std::optional<nlohmann::ordered_json>> ArgDecoder::opt_value(const char* key) const {
  VIREL_OPTIONAL(Json, Result<Json>(value))
}

// One non-string item fails the whole list, and the error describes that item without its
// position. An empty array gives a present but empty vector, distinct from an absent key.
Result<std::optional<std::vector<std::string>>> ArgDecoder::opt_text_list(const char* key) const {
  VIREL_OPTIONAL(std::vector<std::string>, ([&]() -> Result<std::vector<std::string>> {
    if (!value.is_array()) return fail(mismatch(value, "a sequence"));
    std::vector<std::string> out;
    for (const auto& item : value) {
      auto t = as_text(item);
      if (!t) return fail(t.error());
      out.push_back(std::move(*t));
    }
    return out;
  })())
}

// Only the array itself is checked; its items are left for the caller to validate.
Result<nlohmann::ordered_json> ArgDecoder::list(const char* key) const {
  VIREL_REQUIRED(((**v).is_array() ? Result<Json>(**v) : Result<Json>(fail(mismatch(**v, "a sequence")))))
}
Result<std::optional<nlohmann::ordered_json>> ArgDecoder::opt_list(const char* key) const {
  VIREL_OPTIONAL(Json, (value.is_array() ? Result<Json>(value) : Result<Json>(fail(mismatch(value, "a sequence")))))
}

Result<std::uint64_t> ArgDecoder::channel(const char* key) const {
  auto v = lookup(key, true);
  if (!v) return fail(v.error());
  auto id = shell::parse_channel_id(**v);
  // A string that does not parse gets a fixed text that leaves out its content; other kinds get
  // the usual mismatch description.
  if (!id) return fail(invalid(key, (**v).is_string() ? "invalid channel reference" : mismatch(**v, "a channel")));
  return *id;
}

#undef VIREL_REQUIRED
#undef VIREL_OPTIONAL

}  // namespace virel::core
