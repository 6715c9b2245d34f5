// The coach request's JSON body and the exact length of its compact text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace virel::coach {

using OrderedJson = nlohmann::ordered_json;

// What a question carries into the body, as the command received it (profile and diagnostic
// ids already screened).
struct CoachBodyFields {
  std::string button;
  std::string transcript;
  std::string user_mode;
  std::optional<std::string> freeform_text;
  std::vector<std::string> stt_language_hints;
  std::vector<OrderedJson> chat_history;  // items as given
  bool smart = false;
  std::optional<std::string> image_b64;
  std::optional<std::string> profile_id;
  std::optional<std::string> diagnostic_session_id;
  std::string client_request_id;
  std::optional<std::string> latest_k_event_id;
  std::optional<std::uint64_t> context_sequence;
  bool full_context = false;
  std::string meeting_id;
  bool running = false;
  bool mic_ok = false;
  bool loopback_ok = false;
};

// The body with its keys in ascending byte order; `context_complete` and `context_contract` in
// full-context mode only.
OrderedJson build_coach_body(CoachBodyFields fields);

// Adds `context_ref` in its sorted place and empties `transcript` (after a context upload).
void refer_to_uploaded_context(OrderedJson& body, const std::string& context_ref);

// The byte length of value.dump() (compact, non-ASCII kept as UTF-8), counted without writing
// it; nothing when the writer would refuse the value (a text that is not valid UTF-8).
std::optional<std::size_t> compact_json_length(const OrderedJson& value);

// Safe ids: non-empty, ASCII letters, digits, "-" and "_" only.
bool is_plain_id(std::string_view text);

}  // namespace virel::coach
