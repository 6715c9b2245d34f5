/*
 * Reads the process environment afresh on each call and returns copies, so results stay valid if a
 * variable changes later. The name lookups share one search, and both switch functions share one
 * reading of the text.
 */
#include "runtime/env.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <unistd.h>  // environ

namespace virel::env {

std::string trim(std::string_view text) {
  // The unsigned char parameter matters: isspace is undefined for negative values, which bytes
  // above 127 can be as plain char.
  auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::optional<NamedValue> first_non_empty_named(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) continue;
    // A variable holding only blanks trims to empty and the search moves on to the next name.
    std::string value = trim(raw);
    if (!value.empty()) return NamedValue{name, std::move(value)};
  }
  return std::nullopt;
}

std::optional<std::string> first_non_empty(std::initializer_list<const char*> names) {
  auto named = first_non_empty_named(names);
  if (!named) return std::nullopt;
  return std::move(named->value);
}

bool switch_is_on(std::optional<std::string_view> raw) {
  if (!raw) return true;
  std::string value = trim(*raw);
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  // Only these four words turn a switch off, so " OFF " is off but "disabled" is on.
  return !(value == "0" || value == "no" || value == "off" || value == "false");
}

bool switch_on(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return true;
  return switch_is_on(std::string_view(raw));
}

std::vector<std::string> environment_without(std::initializer_list<std::string_view> removed) {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    // Comparing the whole name before the first '=' keeps FOO_BAR when only FOO is removed.
    const std::string_view name = text.substr(0, text.find('='));
    if (std::find(removed.begin(), removed.end(), name) != removed.end()) continue;
    out.emplace_back(text);
  }
  return out;
}

}  // namespace virel::env
