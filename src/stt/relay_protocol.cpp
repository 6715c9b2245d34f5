/*
 * Translates between session values and the relay's wire forms: addresses, audio frames, the first
 * answer, close codes and tuning variables. The functions keep no state, so the session can call
 * them in whatever order an attempt needs. An address grows in two steps, first the part shared by
 * the session's attempts and then the keys of one attempt. Unusable input leads to a fallback, a
 * clamp or unset flags instead of an exception of its own.
 */
#include "stt/relay_protocol.hpp"

#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "runtime/env.hpp"

namespace virel::stt {

std::string relay_socket_base(std::string_view backend_url) {
  std::string base = env::trim(backend_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.starts_with("https://")) return "wss://" + base.substr(8);
  if (base.starts_with("http://")) return "ws://" + base.substr(7);
  return "wss://" + base;
}

std::string encode_query_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Reading bytes as unsigned keeps c >> 4 within 0 to 15; a negative char would index outside
  // kHex. A two-byte UTF-8 letter D0 B9 becomes "%D0%B9".
  for (unsigned char c : value) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || c == ',';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string session_address(std::string_view base, ChannelIndex channel, std::string_view meeting_id,
                            std::string_view languages) {
  std::string out(base);
  out += "/api/stt?speaker=";
  out += channel_letter(channel);
  out += "&meeting_id=" + encode_query_value(meeting_id);
  out += "&languages=" + encode_query_value(languages);
  if (channel != kMicChannel) out += "&diarization=macos-v1&diarization_context=continuous-v1";
  out += "&timeline=capture-v2";
  return out;
}

std::string attempt_address(std::string_view session_address, std::string_view attempt_id,
                            std::string_view capture_generation, const std::optional<std::string>& replay_of) {
  std::string out(session_address);
  out += "&attempt_id=" + encode_query_value(attempt_id);
  out += "&capture_generation=" + encode_query_value(capture_generation);
  if (replay_of) out += "&replay_of=" + encode_query_value(*replay_of);
  return out;
}

std::uint64_t capture_position_ms(const CaptureTimeBase& base, std::chrono::steady_clock::time_point captured_at) {
  std::uint64_t since = 0;
  // An earlier time must not reach the cast: a negative count would turn into a huge unsigned
  // position.
  if (captured_at > base.start) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(captured_at - base.start).count();
    since = static_cast<std::uint64_t>(ms);
  }
  std::uint64_t sum = base.recording_offset_ms + since;
  // Unsigned addition wraps on overflow, and a wrapped sum is smaller than either addend, which is
  // what this test detects.
  if (sum < since) return std::numeric_limits<std::uint64_t>::max();
  return sum;
}

std::string audio_frame(std::optional<std::uint64_t> position, std::span<const std::uint8_t> pcm) {
  std::string out;
  out.reserve(pcm.size() + 8);
  if (position) {
    // The lowest byte goes first whatever the host's byte order: position 258 gives 02 01 followed
    // by six zero bytes.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((*position >> (8 * i)) & 0xFF));
  }
  out.append(reinterpret_cast<const char*>(pcm.data()), pcm.size());
  return out;
}

Readiness read_readiness(std::string_view text, std::string_view attempt_id) {
  Readiness out;
  auto message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return out;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = message.find(key);
    if (it == message.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // A missing or non-text key yields an empty optional, which compares unequal to each literal
  // below, so the flags stay false without separate checks.
  auto timeline = text_of("timeline");
  out.timeline_on = timeline == "capture-v1" || timeline == "capture-v2";
  out.results_timeline_complete = timeline == "capture-v2";
  // The relay has to echo this attempt's own id; an answer that names another attempt does not
  // count as confirmation.
  out.attempt_protocol_confirmed = text_of("attempt_protocol") == "capture-attempt-v1" && text_of("attempt_id") == attempt_id;
  out.consumed = text_of("type") == "ready";
  return out;
}

CloseKind classify_close(std::optional<std::uint16_t> code, std::string_view reason) {
  if (!code) return CloseKind::server_close;
  if (*code == 1002 || *code == 1003) return CloseKind::authorization;
  if (*code == 1008) return reason == "stt channel already active" ? CloseKind::server_close : CloseKind::authorization;
  return CloseKind::server_close;
}

bool handshake_status_is_fatal(int status) {
  if (status < 400 || status > 499) return false;
  return status != 408 && status != 409 && status != 425 && status != 429;
}

std::uint64_t parse_u64_or(std::optional<std::string_view> raw, std::uint64_t fallback) {
  if (!raw) return fallback;
  std::string text = env::trim(*raw);
  std::string_view digits(text);
  if (digits.starts_with("+")) digits.remove_prefix(1);
  if (digits.empty()) return fallback;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fallback;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // The test runs before the multiplication so that nothing wraps. At value 1844674407370955161
    // a digit 5 still fits and gives the largest u64, while a digit 6 returns the fallback.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return fallback;
    value = value * 10 + d;
  }
  return value;
}

std::uint64_t env_u64_or(const char* name, std::uint64_t fallback) {
  const char* raw = std::getenv(name);
  return parse_u64_or(raw ? std::optional<std::string_view>(raw) : std::nullopt, fallback);
}

std::int16_t resume_peak_from_env() {
  std::uint64_t value = env_u64_or("SONIOX_RESUME_PEAK", static_cast<std::uint64_t>(kDefaultResumePeak));
  // The clamp comes before the narrowing cast, as 40000 would otherwise become a negative peak.
  return static_cast<std::int16_t>(value > 32767 ? 32767 : value);
}

std::chrono::milliseconds failsafe_delay_from_env() {
  std::uint64_t value = env_u64_or("SONIOX_FAILSAFE_FINALIZE_MS", kDefaultFailsafeFinalizeMs);
  // Far beyond any sensible delay, but kept inside the duration's range.
  constexpr std::uint64_t kLimit = 1ull << 40;
  return std::chrono::milliseconds(static_cast<std::int64_t>(value > kLimit ? kLimit : value));
}

std::uint64_t pcm_ms(std::uint64_t bytes) {
  // The product would overflow here, so the result is the largest u64 divided by 32000, as if the
  // product had saturated. In the normal case 3200 bytes give 100 ms.
  if (bytes > std::numeric_limits<std::uint64_t>::max() / 1000) return 576'460'752'303'423ull;
  return bytes * 1000 / 32000;
}

}  // namespace virel::stt
