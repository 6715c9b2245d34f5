// Structured logging: a level, a target (module path under virel_assistant_lib) and a message.
// Records pass the environment filter, then go to the console formatter and to the installed
// record layers (the log sink is one of them).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace virel::log {

enum class Level : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

std::string_view level_name(Level level);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

// True when a record of this level and target passes the current filter.
bool enabled(Level level, std::string_view target);

// Writes one record (already known to pass or not: the filter is checked again here).
void write(Level level, std::string_view target, std::string message);

template <class... A>
void emit(Level level, std::string_view target, fmt::format_string<A...> format, A&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(format, std::forward<A>(args)...));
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
