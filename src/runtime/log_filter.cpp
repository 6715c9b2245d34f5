// Parsing and matching of the log filter; see log_filter.hpp for the syntax.
#include "runtime/log_filter.hpp"

#include "runtime/utf8.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "runtime/env.hpp"

namespace virel::log {
namespace {

// The numbers are thresholds that enabled() compares with the integer value of a Level, so both
// must keep the same order. "WARN" gives 3; an unknown word gives nullopt, which parse() turns
// into an error.
std::optional<int> parse_threshold(std::string_view text) {
  std::string lower(text);
  // Taking unsigned char matters: tolower() is undefined for negative char values, which non-ASCII
  // bytes can be.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "trace") return 0;
  if (lower == "debug") return 1;
  if (lower == "info") return 2;
  if (lower == "warn") return 3;
  if (lower == "error") return 4;
  if (lower == "off") return 5;
  return std::nullopt;
}

// A module path: identifiers ([A-Za-z0-9_], not starting with a digit) joined by "::".
bool is_module_path(std::string_view text) {
  if (text.empty()) return false;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = text.find("::", pos);
    std::string_view part = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // An empty part rejects a leading, trailing or doubled separator: in "a::" the second part
    // starts at the end of the text and is empty. A single colon fails the character check below.
    if (part.empty() || std::isdigit(static_cast<unsigned char>(part.front()))) return false;
    for (char c : part) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    }
    if (end == std::string_view::npos) return true;
    pos = end + 2;
  }
}

// The target is the directive's module path or lies below it.
bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

Result<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    std::string item = env::trim(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    // One past the end stops the loop, while a trailing comma leaves pos equal to the size and
    // gives one last blank item, skipped below.
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (item.empty()) continue;
    std::size_t eq = item.find('=');
    if (eq == std::string::npos) {
      auto threshold = parse_threshold(item);
      if (!threshold) return fail("invalid log directive: " + item);
      filter.global_ = *threshold;
      continue;
    }
    std::string target = env::trim(std::string_view(item).substr(0, eq));
    std::string level = env::trim(std::string_view(item).substr(eq + 1));
    auto threshold = parse_threshold(level);
    // Splitting at the first '=' makes "a=b=info" fail on the level "b=info", and "=info" fail on
    // the empty path.
    if (!threshold || !is_module_path(target)) return fail("invalid log directive: " + item);
    auto same = std::find_if(filter.targets_.begin(), filter.targets_.end(),
                             [&](const Directive& d) { return d.target == target; });
    // Overwriting in place keeps one directive per path, with the last threshold given.
    if (same != filter.targets_.end()) {
      same->threshold = *threshold;
    } else {
      filter.targets_.push_back(Directive{std::move(target), *threshold});
    }
  }
  // Longest first lets enabled() stop at the first match: paths that cover the same target are
  // prefixes of one another, so the longest is the most specific.
  std::stable_sort(filter.targets_.begin(), filter.targets_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // For "info,virel_assistant_lib=debug" this is min(2, 1) = 1, so trace is rejected without a
  // look at the targets. Empty text leaves it at 5.
  filter.lowest_ = filter.global_.value_or(5);
  for (const auto& d : filter.targets_) filter.lowest_ = std::min(filter.lowest_, d.threshold);
  return filter;
}

Filter Filter::default_filter() {
  // Parsed once, then copied out to callers. The dereference needs kDefaultFilter to stay valid
  // filter text.
  static const Filter filter = *parse(kDefaultFilter);
  return filter;
}

Filter Filter::from_env_value(std::optional<std::string_view> raw) {
  if (!raw || !utf8::is_valid(*raw) || env::trim(*raw).empty()) return default_filter();
  auto parsed = parse(*raw);
  if (!parsed) return default_filter();
  // Reached by "off", "a=off" or ","; "error,a=off" has lowest 4 and is kept as written.
  if (parsed->lowest_ >= 5) {
    // Nothing would pass: errors still do.
    parsed->global_ = 4;
    parsed->targets_.clear();
    parsed->lowest_ = 4;
  }
  return std::move(*parsed);
}

Filter Filter::from_env() {
  const char* raw = std::getenv(kFilterEnvVar);
  if (raw == nullptr) return default_filter();
  return from_env_value(std::string_view(raw));
}

bool Filter::enabled(Level level, std::string_view target) const {
  int value = static_cast<int>(level);
  if (value < lowest_) return false;
  for (const auto& d : targets_) {
    // The first covering directive decides alone, even when the bare level is looser: with
    // "info,a=error", an info record from "a" is dropped.
    if (covers(d.target, target)) return value >= d.threshold;
  }
  return global_ && value >= *global_;
}

}  // namespace virel::log
