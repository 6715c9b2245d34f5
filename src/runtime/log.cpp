// Minimal logging back end: every record at info and above goes to standard error. The full
// filter, console formatter and record layers replace this file.
#include "runtime/log.hpp"

#include <cstdio>

namespace virel::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

bool enabled(Level level, std::string_view) { return level >= Level::info; }

void write(Level level, std::string_view target, std::string message) {
  if (!enabled(level, target)) return;
  std::fprintf(stderr, "%.*s %.*s: %s\n", static_cast<int>(level_name(level).size()), level_name(level).data(),
               static_cast<int>(target.size()), target.data(), message.c_str());
}

}  // namespace virel::log
