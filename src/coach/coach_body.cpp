#include "coach/coach_body.hpp"

#include "runtime/utf8.hpp"

namespace virel::coach {
namespace {

OrderedJson text_or_null(std::optional<std::string> text) {
  return text ? OrderedJson(std::move(*text)) : OrderedJson(nullptr);
}

std::optional<std::size_t> string_length(const std::string& text) {
  if (!utf8::is_valid(text)) return std::nullopt;
  std::size_t length = 2;  // the quotes
  for (unsigned char c : text) {
    switch (c) {
      case '\b':
      case '\t':
      case '\n':
      case '\f':
      case '\r':
      case '"':
      case '\\':
        length += 2;
        break;
      default:
        length += c < 0x20 ? 6 : 1;  // other control bytes as \u00XX
    }
  }
  return length;
}

}  // namespace

bool is_plain_id(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

OrderedJson build_coach_body(CoachBodyFields f) {
  OrderedJson body = OrderedJson::object();
  body["button"] = std::move(f.button);
  body["capture_state"] = OrderedJson{{"loopback_ok", f.loopback_ok}, {"mic_ok", f.mic_ok}, {"running", f.running}};
  OrderedJson history = OrderedJson::array();
  for (auto& item : f.chat_history) history.push_back(std::move(item));
  body["chat_history"] = std::move(history);
  body["client_request_id"] = std::move(f.client_request_id);
  if (f.full_context) {
    body["context_complete"] = true;
    body["context_contract"] = "full-v1";
  }
  body["context_sequence"] = f.context_sequence ? OrderedJson(*f.context_sequence) : OrderedJson(nullptr);
  body["diagnostic_session_id"] = text_or_null(std::move(f.diagnostic_session_id));
  body["freeform_text"] = text_or_null(std::move(f.freeform_text));
  body["image_b64"] = text_or_null(std::move(f.image_b64));
  body["latest_k_event_id"] = text_or_null(std::move(f.latest_k_event_id));
  body["meeting_id"] = std::move(f.meeting_id);
  body["profile_id"] = text_or_null(std::move(f.profile_id));
  body["smart"] = f.smart;
  OrderedJson hints = OrderedJson::array();
  for (auto& hint : f.stt_language_hints) hints.push_back(std::move(hint));
  body["stt_language_hints"] = std::move(hints);
  body["transcript"] = std::move(f.transcript);
  body["user_mode"] = std::move(f.user_mode);
  return body;
}

void refer_to_uploaded_context(OrderedJson& body, const std::string& context_ref) {
  OrderedJson out = OrderedJson::object();
  bool placed = false;
  for (auto& [key, value] : body.items()) {
    if (!placed && key > std::string("context_ref")) {
      out["context_ref"] = context_ref;
      placed = true;
    }
    if (key == "context_ref") continue;
    out[key] = key == "transcript" ? OrderedJson("") : std::move(value);
  }
  if (!placed) out["context_ref"] = context_ref;
  body = std::move(out);
}

std::optional<std::size_t> compact_json_length(const OrderedJson& value) {
  switch (value.type()) {
    case OrderedJson::value_t::string:
      return string_length(value.get_ref<const std::string&>());
    case OrderedJson::value_t::array: {
      std::size_t length = 2 + (value.empty() ? 0 : value.size() - 1);
      for (const auto& item : value) {
        auto n = compact_json_length(item);
        if (!n) return std::nullopt;
        length += *n;
      }
      return length;
    }
    case OrderedJson::value_t::object: {
      std::size_t length = 2 + (value.empty() ? 0 : value.size() - 1);
      for (auto it = value.begin(); it != value.end(); ++it) {
        auto key = string_length(it.key());
        auto n = compact_json_length(it.value());
        if (!key || !n) return std::nullopt;
        length += *key + 1 + *n;
      }
      return length;
    }
    case OrderedJson::value_t::binary:
      return std::nullopt;
    default:
      // Scalars print in a few bytes: measure them with the writer itself.
      return value.dump().size();
  }
}

}  // namespace virel::coach
