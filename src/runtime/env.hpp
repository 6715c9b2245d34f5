// Environment lookups: values are trimmed and the first non-empty one of several names wins;
// on/off switches read unset or empty as on and "0", "no", "off", "false" as off.
#pragma once
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace virel::env {

std::string trim(std::string_view text);

// The trimmed value of the first variable that is set and not blank.
std::optional<std::string> first_non_empty(std::initializer_list<const char*> names);

// The variable that supplied first_non_empty's value, with that value.
struct NamedValue {
  std::string name;
  std::string value;
};
std::optional<NamedValue> first_non_empty_named(std::initializer_list<const char*> names);

// Variables that may carry the application secret: never handed on to programs this one starts.
inline constexpr const char* kSecretVariables[] = {"VIREL_ASSISTANT_APP_SECRET", "QUARVELIN_APP_SECRET"};

// This process's environment without the variables named in `removed`, as NAME=value entries.
std::vector<std::string> environment_without(std::initializer_list<std::string_view> removed);

// Reads an on/off switch from its raw text (nullopt: unset).
bool switch_is_on(std::optional<std::string_view> raw);
bool switch_on(const char* name);

}  // namespace virel::env
