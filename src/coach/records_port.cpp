/*
 * Turns the configured origin, failed HTTP answers and JSON bodies into the forms the commands
 * use; each function stands alone and keeps no state.
 */
#include "coach/records_port.hpp"

#include "runtime/json.hpp"
#include "runtime/utf8.hpp"

namespace virel::coach {

std::string trimmed_origin(const RecordsPort& port) {
  std::string origin = port.backend_origin ? port.backend_origin() : std::string();
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

std::string http_status_error(long status, std::string_view body) {
  constexpr std::size_t kLimit = 500;
  const std::string text = utf8::lossy(body);
  std::size_t pos = 0, count = 0;
  while (pos < text.size() && count < kLimit) {
    // Steps by whole characters, so pos is a byte offset that never falls inside one.
    pos += utf8::scan(text, pos).length;
    ++count;
  }
  return "HTTP " + std::to_string(status) + ": " + text.substr(0, pos);
}

Result<Json> parse_json_answer(std::string_view body) { return json::parse_ordered(body); }

}  // namespace virel::coach
