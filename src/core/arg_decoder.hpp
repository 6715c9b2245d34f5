// Decoding a command's JSON arguments the way the dispatcher promises: keys in camelCase, one
// exact error text per failure, first failure wins.
//   not an object:  "command {cmd} expected a value for key {key} but the IPC call used a bytes payload"
//   missing key:    "command {cmd} missing required key {key}"
//   wrong type:     "invalid args `{key}` for command `{cmd}`: {description}"
// Optional keys may be absent or null. Keys a command does not read are ignored.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"
#include "shell/app.hpp"

namespace virel::core {

class ArgDecoder {
 public:
  using Json = nlohmann::ordered_json;
  ArgDecoder(std::string command, const Json& args) : command_(std::move(command)), args_(args) {}

  Result<std::string> text(const char* key) const;
  Result<std::optional<std::string>> opt_text(const char* key) const;
  Result<bool> boolean(const char* key) const;
  Result<std::optional<bool>> opt_boolean(const char* key) const;
  Result<std::uint32_t> u32(const char* key) const;
  Result<std::optional<std::uint32_t>> opt_u32(const char* key) const;
  Result<std::uint64_t> u64(const char* key) const;
  Result<std::optional<std::uint64_t>> opt_u64(const char* key) const;
  Result<double> number(const char* key) const;
  Result<Json> value(const char* key) const;                      // any JSON value, unparsed
  Result<std::optional<Json>> opt_value(const char* key) const;
  Result<std::optional<std::vector<std::string>>> opt_text_list(const char* key) const;
  Result<Json> list(const char* key) const;                       // an array
  Result<std::optional<Json>> opt_list(const char* key) const;
  Result<std::uint64_t> channel(const char* key) const;           // "__CHANNEL__:<id>"

  // The description of a value that is not of the expected kind, e.g.
  // "invalid type: string \"x\", expected a boolean".
  static std::string mismatch(const Json& found, const std::string& expected);

 private:
  // The value of `key`, null when absent (absent is reported through `present`).
  Result<const Json*> lookup(const char* key, bool required) const;
  std::string invalid(const char* key, const std::string& description) const;
  template <class T, class F>
  Result<std::optional<T>> optional_of(const char* key, F&& read) const;

  std::string command_;
  const Json& args_;
};

// "state `{param}` is not managed for command `{cmd}`"
std::string state_not_managed(const std::string& param, const std::string& command);

}  // namespace virel::core
