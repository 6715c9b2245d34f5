// Structured logging: a level, a target (module path under virel_assistant_lib), a message and
// optional fields. Records pass the environment filter, then go to the console formatter and to
// the installed record layers (the log sink is one of them). The stack is installed once at start
// (runtime/log_stack.hpp); before that, records at info and above go plainly to standard error.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace virel::log {

enum class Level : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

std::string_view level_name(Level level);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

// True when a record of this level and target passes the current filter.
bool enabled(Level level, std::string_view target);

// Writes one record (already known to pass or not: the filter is checked again here).
void write(Level level, std::string_view target, std::string message);

// A structured field of a record besides its message, e.g. session_id=1700000000-42.
struct Field {
  std::string name;
  std::string value;
};
// Texts stay as they are, booleans read "true"/"false", numbers are decimal.
template <class T>
Field field(std::string name, const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Field{std::move(name), std::string(std::string_view(value))};
  } else {
    return Field{std::move(name), fmt::format("{}", value)};
  }
}

// Writes one record with fields (the filter is checked here).
void write(Level level, std::string_view target, std::string message, std::span<const Field> fields);

// One record as the console and the record layers see it. Views are valid only during the call.
struct Record {
  Level level = Level::info;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  std::chrono::system_clock::time_point time;
};

// A record layer: called on the logging thread for every record that passes the filter, after
// the console. It must not block, throw or log.
using Layer = std::function<void(const Record&)>;

template <class... A>
void emit(Level level, std::string_view target, fmt::format_string<A...> format, A&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(format, std::forward<A>(args)...));
}
template <class... A>
void emit_with(Level level, std::string_view target, std::initializer_list<Field> fields,
               fmt::format_string<A...> format, A&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(format, std::forward<A>(args)...), std::span<const Field>(fields.begin(), fields.size()));
}
template <class... A>
void trace(std::string_view t, fmt::format_string<A...> f, A&&... a) { emit(Level::trace, t, f, std::forward<A>(a)...); }
template <class... A>
void debug(std::string_view t, fmt::format_string<A...> f, A&&... a) { emit(Level::debug, t, f, std::forward<A>(a)...); }
template <class... A>
void info(std::string_view t, fmt::format_string<A...> f, A&&... a) { emit(Level::info, t, f, std::forward<A>(a)...); }
template <class... A>
void warn(std::string_view t, fmt::format_string<A...> f, A&&... a) { emit(Level::warn, t, f, std::forward<A>(a)...); }
template <class... A>
void error(std::string_view t, fmt::format_string<A...> f, A&&... a) { emit(Level::error, t, f, std::forward<A>(a)...); }

}  // namespace virel::log
