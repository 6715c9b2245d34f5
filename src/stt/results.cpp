/*
 * Turns relay messages into window deltas, updates the session's tail and progress fields, and
 * tells the session how to go on. A message passes through tolerant readers that treat missing or
 * mistyped members as null, zero or absent, so odd input does not stop a stream. The main loop
 * goes through handle_stt_result, while the drain uses the delta builders directly. Word
 * signatures let the session tell a repeated result from real progress.
 */
#include "stt/results.hpp"

#include <string>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/log.hpp"

namespace virel::stt {
namespace {

// The shift count must lie between 1 and 63, since a shift by 64 is undefined; the rounds use 13
// to 32.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

// The pointer refers into the message itself, so it must not outlive it. A message that is not an
// object reads like one without the key.
const Json* member(const Json& message, const char* key) {
  if (!message.is_object()) return nullptr;
  auto it = message.find(key);
  return it == message.end() ? nullptr : &*it;
}

// Copies recurse once per level: a member nested too deep is not copied (it reads as null).
Json copy_or_null(const Json& message, const char* key) {
  const Json* value = member(message, key);
  return value ? json::bounded_copy(*value) : Json(nullptr);
}

std::optional<std::string> text_of(const Json& message, const char* key) {
  const Json* value = member(message, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Each token's text when the token is an object with a non-empty text `text`.
template <class F>
void for_each_token_text(const Json& tokens, F&& f) {
  // The callback gets a reference to the token's own string, in token order; handle_stt_result
  // depends on that order.
  if (!tokens.is_array()) return;
  for (const auto& token : tokens) {
    if (!token.is_object()) continue;
    auto it = token.find("text");
    if (it == token.end() || !it->is_string()) continue;
    const auto& text = it->get_ref<const std::string&>();
    if (!text.empty()) f(text);
  }
}

// Each delta kind starts from this same set of keys, so terminal and error deltas carry an empty
// token list and zero progress unless the caller overwrites them.
Json base_delta(const Json& message, ChannelIndex channel, std::uint64_t session_seq) {
  Json delta = Json::object();
  delta["channel"] = std::string(channel_letter(channel));
  delta["message_seq"] = copy_or_null(message, "message_seq");
  delta["session_seq"] = session_seq;
  delta["stream_id"] = copy_or_null(message, "stream_id");
  delta["timeline"] = copy_or_null(message, "timeline");
  delta["tokens"] = Json::array();
  delta["final_audio_proc_ms"] = 0;
  delta["total_audio_proc_ms"] = 0;
  return delta;
}

// A recognised error_type decides before the numeric code is looked at: "invalid_request" with
// code 503 is terminal, while an unknown type with 503 is retryable. With neither recognised the
// error is terminal, so the session does not retry blindly.
SttResultOutcome classify_error(const Json& message) {
  if (auto type = text_of(message, "error_type")) {
    for (const char* t : {"limit_exceeded", "internal_error", "service_unavailable", "max_audio_duration_reached"})
      if (*type == t) return SttResultOutcome::ProviderError;
    for (const char* t : {"unauthenticated", "invalid_request", "model_not_available", "project_budget_exhausted",
                          "organization_balance_exhausted"})
      if (*type == t) return SttResultOutcome::TerminalProviderError;
  }
  const Json* code = member(message, "error_code");
  // Negative, fractional and text codes are not unsigned numbers and fall through to the terminal
  // outcome.
  if (code && code->is_number_unsigned()) {
    switch (code->get<std::uint64_t>()) {
      case 408: case 413: case 429: case 500: case 502: case 503: case 504:
        return SttResultOutcome::ProviderError;
      default:
        break;
    }
  }
  return SttResultOutcome::TerminalProviderError;
}

}  // namespace

// Mixes one round per full 8-byte block and three closing rounds. The remaining 0 to 7 bytes share
// a last word with the length: 11 bytes make one block, then a word holding three bytes and 11 in
// its top byte.
std::uint64_t siphash13(std::span<const std::uint8_t> bytes) {
  std::uint64_t v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull, v2 = 0x6c7967656e657261ull,
                v3 = 0x7465646279746573ull;
  const std::size_t blocks = bytes.size() / 8;
  for (std::size_t i = 0; i < blocks; ++i) {
    std::uint64_t m = 0;
    // Assembling the word by shifts gives the same hash on hosts of either byte order and needs no
    // aligned input.
    for (int j = 0; j < 8; ++j) m |= static_cast<std::uint64_t>(bytes[i * 8 + j]) << (8 * j);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xFF) << 56;
  for (std::size_t j = 0; j < bytes.size() % 8; ++j) last |= static_cast<std::uint64_t>(bytes[blocks * 8 + j]) << (8 * j);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t word_signature(const Json& tokens) {
  std::vector<std::uint8_t> fed;
  for_each_token_text(tokens, [&](const std::string& text) {
    // The markers are not words: a result that only adds one must not look like new text to the
    // stall timers.
    if (text == "<fin>" || text == "<end>") return;
    fed.insert(fed.end(), text.begin(), text.end());
    // The separator keeps token borders in the hash, so "ab","c" and "a","bc" feed different
    // bytes.
    fed.push_back(0x1F);
  });
  return siphash13(fed);
}

std::uint64_t non_negative_or_zero(const Json& message, const char* key) {
  const Json* value = member(message, key);
  // The JSON parser stores non-negative integers as unsigned, so -5, 1.5 and "7" all read as 0
  // here.
  return value && value->is_number_unsigned() ? value->get<std::uint64_t>() : 0;
}

std::uint64_t unix_ms(runtime::SystemTime time) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Json soniox_delta(const Json& message, ChannelIndex channel, std::uint64_t session_seq,
                  std::optional<std::uint64_t> emit_unix_ms) {
  Json delta = base_delta(message, channel, session_seq);
  const Json* tokens = member(message, "tokens");
  if (!tokens) delta["tokens"] = Json::array();
  else if (json::within_depth(*tokens, json::kMaxJsonTreeDepth)) delta["tokens"] = *tokens;
  else delta["tokens"] = Json::array();  // too deep to copy: no usable token in it anyway
  delta["final_audio_proc_ms"] = non_negative_or_zero(message, "final_audio_proc_ms");
  delta["total_audio_proc_ms"] = non_negative_or_zero(message, "total_audio_proc_ms");
  // The drain passes no time, so its deltas lack this key altogether instead of carrying a null.
  if (emit_unix_ms) delta["client_emit_unix_ms"] = *emit_unix_ms;
  return delta;
}

Json drain_terminal_delta(const Json& message, ChannelIndex channel, std::uint64_t session_seq, bool finished) {
  Json delta = base_delta(message, channel, session_seq);
  // A finished stream gets an explicit null, while an error without a usable code gets 0, so the
  // two remain distinguishable.
  delta["error_code"] = finished ? Json(nullptr) : Json(non_negative_or_zero(message, "error_code"));
  delta["error_message"] = copy_or_null(message, "error_message");
  delta["error_type"] = copy_or_null(message, "error_type");
  delta["request_id"] = copy_or_null(message, "request_id");
  delta["finished"] = finished;
  return delta;
}

void emit_json_event(const EventEmitter* emit, std::string_view event, const Json& payload) {
  // Both a null pointer and an empty function mean that nobody listens.
  if (!emit || !*emit) return;
  // Sorted keys stay sorted: the ordered copy keeps the iteration order of the sorted object.
  // The copy recurses once per level; deltas are built from bounded copies, so this holds.
  if (!json::within_depth(payload, json::kMaxJsonTreeDepth)) return;
  try {
    (*emit)(event, OrderedJson(payload));
  } catch (...) {
    // An emit failure never changes what the result means.
  }
}

bool is_timeline_complete_result(const Json& message) {
  // Messages of other kinds count as complete because the session combines these answers with a
  // logical and; one control message would otherwise spoil the whole attempt.
  if (!message.is_object()) return true;
  if (text_of(message, "type") != "soniox") return true;
  // Only the presence of content_cleared_at is tested; a null value satisfies it.
  return text_of(message, "timeline") == "capture-v2" && text_of(message, "stream_id").has_value() &&
         message.contains("content_cleared_at");
}

void reset_backoff_on_result(std::chrono::nanoseconds& backoff, const Json& message) {
  if (text_of(message, "type") == "soniox") backoff = std::chrono::milliseconds(500);
}

// Fields are updated and the delta emitted before the outcome is returned, so windows see an error
// before the session reacts to it. Messages without a text type, or of an unknown type, change
// nothing and let the stream continue.
SttResultOutcome handle_stt_result(const Json& message, const ResultContext& context, ResultFields& fields) {
  auto type = text_of(message, "type");
  if (!type) return SttResultOutcome::Continue;
  const std::string speaker(channel_letter(context.channel));
  if (*type == "soniox") {
    const Json* tokens_value = member(message, "tokens");
    // The empty array is static because tokens is a reference that must stay valid for the rest of
    // the branch.
    static const Json no_tokens = Json::array();
    const Json& tokens = tokens_value ? *tokens_value : no_tokens;
    const auto now = context.clock->now_steady();
    std::uint64_t signature = word_signature(tokens);
    // The first result counts as a change since no signature is stored yet. Repeats of the same
    // words leave the time alone, so it measures how long the text has stood still.
    if (!fields.result_signature || *fields.result_signature != signature) {
      fields.result_signature = signature;
      fields.last_result_change_at = now;
    }
    // Tokens apply in order, so the last one decides: "hello","<fin>" leaves no tail, while
    // "<fin>","hello" leaves a tail that starts now.
    for_each_token_text(tokens, [&](const std::string& text) {
      if (text == "<fin>") {
        fields.finalize_in_flight = false;
        fields.pending_tail = false;
        fields.pending_tail_since.reset();
        fields.tail_stuck_warned = false;
      } else if (text == "<end>") {
        // An endpoint closes the tail but does not answer a finalize request, so
        // finalize_in_flight keeps its value until "<fin>" arrives.
        fields.pending_tail = false;
        fields.pending_tail_since.reset();
        fields.tail_stuck_warned = false;
      } else {
        fields.pending_tail = true;
        // The start of the tail is kept while more words arrive, so its age counts from the first
        // unsealed word.
        if (!fields.pending_tail_since) fields.pending_tail_since = now;
      }
    });
    emit_json_event(context.emit, kTranscriptDeltaEvent,
                    soniox_delta(message, context.channel, context.session_seq, unix_ms(context.clock->now_system())));
    return SttResultOutcome::Continue;
  }
  if (*type == "error") {
    std::uint64_t code = non_negative_or_zero(message, "error_code");
    log::emit_with(log::Level::warn, kToneShadowTarget, {log::field("speaker", speaker), log::field("error_code", code)},
                   "tone-shadow soniox error");
    Json delta = base_delta(message, context.channel, context.session_seq);
    delta["error_code"] = code;
    auto error_message = text_of(message, "error_message");
    delta["error_message"] = error_message.value_or("");
    delta["error_type"] = copy_or_null(message, "error_type");
    delta["request_id"] = copy_or_null(message, "request_id");
    emit_json_event(context.emit, kTranscriptDeltaEvent, delta);
    return classify_error(message);
  }
  if (*type == "finished") {
    Json delta = base_delta(message, context.channel, context.session_seq);
    delta["finished"] = true;
    emit_json_event(context.emit, kTranscriptDeltaEvent, delta);
    return SttResultOutcome::Finished;
  }
  if (*type == "persist_error") {
    log::emit_with(log::Level::error, kToneShadowTarget, {log::field("speaker", speaker)},
                   "tone-shadow transcript persistence failed");
    return SttResultOutcome::PersistError;
  }
  return SttResultOutcome::Continue;
}

}  // namespace virel::stt
