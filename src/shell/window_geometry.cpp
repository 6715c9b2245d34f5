// Page geometry to window-system integers (see backend.hpp).
#include <climits>
#include <cmath>

#include "shell/backend.hpp"

namespace virel::shell {

std::optional<int> window_int(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  return window_int_within(value, INT_MIN, INT_MAX);
}

int window_int_within(double value, int lowest, int highest, int fallback) {
  if (!std::isfinite(value)) return fallback;
  // Compared as doubles, so the cast below only ever sees a value in range.
  if (value <= static_cast<double>(lowest)) return lowest;
  if (value >= static_cast<double>(highest)) return highest;
  return static_cast<int>(value);
}

}  // namespace virel::shell
