/*
 * Builds the JSON body of a coach request, rewrites it to point at an uploaded context, and counts
 * the bytes its compact text would take. OrderedJson keeps keys in the order of insertion, so the
 * builder inserts them already sorted and the rewrite makes a new object to keep that order. The
 * count walks the value recursively and has to match the escaping dump() applies with its default
 * settings.
 */
#include "coach/coach_body.hpp"

#include <array>
#include <cstdint>

namespace virel::coach {
namespace {

// An absent text is written as null, so its key is present in the body either way.
OrderedJson text_or_null(std::optional<std::string> text) {
  return text ? OrderedJson(std::move(*text)) : OrderedJson(nullptr);
}

// Extra bytes the writer adds for an ASCII byte: 1 for \b \t \n \f \r \" \\, 5 for the other control
// bytes (\u00XX), 0 otherwise.
constexpr std::array<std::uint8_t, 128> kEscapeExtra = [] {
  std::array<std::uint8_t, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 5;
  for (int c : {'\b', '\t', '\n', '\f', '\r', '"', '\\'}) t[c] = 1;
  return t;
}();

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the written string (quotes included) in one pass that also checks the UTF-8 the
// writer would refuse; nothing for such a text.
std::optional<std::size_t> string_length(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t extra = 0;
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      extra += kEscapeExtra[c];
      ++i;
      continue;
    }
    std::size_t width;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
      // E0 and F0 raise the lower bound to refuse overlong forms, ED lowers the upper one to
      // refuse surrogates, and F4 lowers it to stay within U+10FFFF.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Lands here for a stray continuation byte, C0, C1, or F5 and above.
      return std::nullopt;
    }
    // The length test comes first, so the bytes of a sequence cut off at the end are not read.
    if (i + width > n || p[i + 1] < lo || p[i + 1] > hi) return std::nullopt;
    for (std::size_t k = 2; k < width; ++k)
      if (!continuation(p[i + k])) return std::nullopt;
    i += width;
  }
  // For a, a double quote and é: 4 bytes, 1 extra for the escaped quote and 2 for the enclosing
  // quotes make 7.
  return n + extra + 2;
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

// Nothing sorts the keys afterwards, so a new field must be inserted at its sorted place.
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
    // In a body from build_coach_body the first greater key is context_sequence, so the reference
    // goes right before it.
    if (!placed && key > std::string("context_ref")) {
      out["context_ref"] = context_ref;
      placed = true;
    }
    // An earlier reference is dropped, so a second call replaces it instead of keeping the old
    // value.
    if (key == "context_ref") continue;
    out[key] = key == "transcript" ? OrderedJson("") : std::move(value);
  }
  // No key sorted after it, or the body was empty, so it goes last.
  if (!placed) out["context_ref"] = context_ref;
  body = std::move(out);
}

std::optional<std::size_t> compact_json_length(const OrderedJson& value) {
  switch (value.type()) {
    case OrderedJson::value_t::string:
      return string_length(value.get_ref<const std::string&>());
    case OrderedJson::value_t::array: {
      // Two brackets plus a comma between items; the empty case is separate because size() - 1
      // would wrap. [1,"a"] gives 2 + 1 + 1 + 3 = 7.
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
        // The 1 is the colon: {"a":1} gives 2 + 3 + 1 + 1 = 7.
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
