// Writing a record whose failure text goes in the field `error` (and other single fields).
#pragma once
#include <span>
#include <string>
#include <string_view>

#include "runtime/log.hpp"

namespace virel::logging {

inline void log_field(log::Level level, std::string_view target, std::string_view message, std::string_view name,
                      std::string_view value) {
  if (!log::enabled(level, target)) return;
  log::Field field{std::string(name), std::string(value)};
  log::write(level, target, std::string(message), std::span<const log::Field>(&field, 1));
}

inline void log_error_field(log::Level level, std::string_view target, std::string_view message,
                            std::string_view error) {
  log_field(level, target, message, "error", error);
}

}  // namespace virel::logging
