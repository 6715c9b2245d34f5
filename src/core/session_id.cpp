#include "core/session_id.hpp"

#include <unistd.h>

#include <fmt/format.h>

namespace virel::core {

std::string format_client_session_id(std::chrono::system_clock::time_point now, std::uint64_t pid) {
  // duration_cast truncates towards zero, so a pre-1970 instant within the last second reads 0
  // too; anything earlier is clamped.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (seconds < 0) seconds = 0;
  return fmt::format("{}-{}", seconds, pid);
}

std::string make_client_session_id() {
  return format_client_session_id(std::chrono::system_clock::now(), static_cast<std::uint64_t>(::getpid()));
}

}  // namespace virel::core
