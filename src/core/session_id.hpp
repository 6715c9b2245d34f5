// The client session id: identifies this run of the program to the backend. Decimal Unix seconds,
// a hyphen and the decimal process id ("1767225600-4242"). Computed once at start; the log sink,
// the start-up line, `get_session_id` and the X-Client-Session header all use the same text.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace virel::core {

// Whole seconds since 1970 (fractions truncated; 0 for a clock set earlier), "-", the pid.
std::string format_client_session_id(std::chrono::system_clock::time_point now, std::uint64_t pid);

// From the system clock and this process's id.
std::string make_client_session_id();

// Managed state: the text above, immutable after registration (read without a lock).
struct ClientSessionId {
  std::string value;
};

}  // namespace virel::core
