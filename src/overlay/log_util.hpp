// Records with structured fields for the overlay's modules.
#pragma once
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "runtime/log.hpp"

namespace virel::overlay {

inline void log_fields(log::Level level, std::string_view target, std::string_view message,
                       std::initializer_list<log::Field> fields = {}) {
  if (!log::enabled(level, target)) return;
  log::write(level, target, std::string(message), std::span<const log::Field>(fields.begin(), fields.size()));
}

}  // namespace virel::overlay
