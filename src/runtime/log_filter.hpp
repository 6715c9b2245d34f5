// The log filter: decides which records (level + target) reach the console and the record layers.
//
// Syntax: a comma-separated list of directives. A bare level ("trace", "debug", "info", "warn",
// "error", or "off") sets the level of every target; "module::path=level" sets it for targets that
// are that module path or lie below it ("virel_assistant_lib=debug" covers
// "virel_assistant_lib::commands" but not "virel_assistant_libx"). The most specific module path
// wins; for the same path, or for several bare levels, the last directive wins. A target that no
// directive covers is off. Level names are case-insensitive; blank entries between commas are
// ignored. One invalid directive makes the whole text invalid.
//
// The environment value is read with two guards: an exported but empty or blank variable counts
// as unset (the default filter), since that is how shells and unit files leave a variable they
// meant to clear; and a filter that would let nothing through at all ("off", or only commas)
// still keeps error records, so that a failure is never silent.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/log.hpp"
#include "runtime/result.hpp"

namespace virel::log {

inline constexpr std::string_view kDefaultFilter = "info,virel_assistant_lib=debug";
inline constexpr const char* kFilterEnvVar = "VIREL_ASSISTANT_LOG";

class Filter {
 public:
  // Parses filter text; errors name the offending directive.
  static Result<Filter> parse(std::string_view text);
  // "info,virel_assistant_lib=debug".
  static Filter default_filter();
  // The filter for a raw environment value: unset, empty or blank, not valid UTF-8 or unparsable
  // gives the default; a filter that passes nothing keeps errors; anything else is used as it is.
  static Filter from_env_value(std::optional<std::string_view> raw);
  // Reads VIREL_ASSISTANT_LOG through from_env_value.
  static Filter from_env();

  bool enabled(Level level, std::string_view target) const;

 private:
  // Threshold: the lowest level let through, 0..4; 5 means off.
  struct Directive {
    std::string target;
    int threshold = 5;
  };
  std::optional<int> global_;           // from bare levels
  std::vector<Directive> targets_;      // longest target first
  int lowest_ = 5;                      // lowest threshold anywhere: a quick reject
};

}  // namespace virel::log
