// What an STT session puts on the relay socket and how it reads the first answers: the socket
// address with its query keys, the audio frame with its capture-position header, the readiness
// message, the classification of close frames and refused handshakes, and the tuning variables.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace virel::stt {

// 0: microphone ("M"), 1: system sound ("K").
using ChannelIndex = std::uint8_t;
inline constexpr ChannelIndex kMicChannel = 0;
inline constexpr ChannelIndex kSystemChannel = 1;
constexpr std::string_view channel_letter(ChannelIndex channel) { return channel == kMicChannel ? "M" : "K"; }
// Bit of the channel in a channel set: 1 for the microphone, 2 for system sound.
constexpr std::uint8_t channel_bit(ChannelIndex channel) { return channel == kMicChannel ? 1 : 2; }

inline constexpr std::string_view kToneShadowTarget = "virel_assistant_lib::tone_shadow";
inline constexpr std::string_view kCommandsTarget = "virel_assistant_lib::commands";

// The backend origin as a WebSocket base: surrounding blanks and trailing "/" removed; "https://"
// becomes "wss://", "http://" becomes "ws://", anything else gets "wss://" in front.
std::string relay_socket_base(std::string_view backend_url);

// Percent-encodes every byte except RFC 3986 unreserved characters and ",", so a value can never
// add or end a query key.
std::string encode_query_value(std::string_view value);

// "{base}/api/stt?speaker=…&meeting_id=…&languages=…[&diarization=…&diarization_context=…]&timeline=capture-v2"
std::string session_address(std::string_view base, ChannelIndex channel, std::string_view meeting_id,
                            std::string_view languages);
// The session address plus "&attempt_id=…&capture_generation=…[&replay_of=…]".
std::string attempt_address(std::string_view session_address, std::string_view attempt_id,
                            std::string_view capture_generation, const std::optional<std::string>& replay_of);

// The capture time base copied from the capture record.
struct CaptureTimeBase {
  std::chrono::steady_clock::time_point start;
  std::uint64_t recording_offset_ms = 0;
};

// Recording offset + whole ms from the capture start to `captured_at` (0 before the start),
// saturating at the largest u64.
std::uint64_t capture_position_ms(const CaptureTimeBase& base, std::chrono::steady_clock::time_point captured_at);

// One binary frame: the u64 little-endian capture position first when `position` is given, then the PCM.
std::string audio_frame(std::optional<std::uint64_t> position, std::span<const std::uint8_t> pcm);

// Flags set by the relay's first message.
struct Readiness {
  bool timeline_on = false;
  bool results_timeline_complete = false;
  bool attempt_protocol_confirmed = false;
  bool consumed = false;  // the message was the readiness message itself (type "ready")
};
// Reads the first text message of an attempt; text that is not a JSON object sets nothing and is kept.
Readiness read_readiness(std::string_view text, std::string_view attempt_id);

enum class CloseKind { server_close, authorization };
// No status, or any but 1002/1003/1008: a server close. 1002 and 1003: authorization. 1008:
// authorization unless the reason is exactly "stt channel already active".
CloseKind classify_close(std::optional<std::uint16_t> code, std::string_view reason);

// A refused handshake that ends the session: 401, 403 and every other 4xx except 408, 409, 425, 429.
bool handshake_status_is_fatal(int status);

// Unsigned decimal with an optional leading "+", surrounding blanks ignored; anything else
// (unset, empty, a lone sign, other characters, overflow) gives the default.
std::uint64_t parse_u64_or(std::optional<std::string_view> raw, std::uint64_t fallback);
std::uint64_t env_u64_or(const char* name, std::uint64_t fallback);

inline constexpr std::int16_t kDefaultResumePeak = 600;
inline constexpr std::uint64_t kDefaultFailsafeFinalizeMs = 4000;
// SONIOX_RESUME_PEAK (default 600, at most 32767).
std::int16_t resume_peak_from_env();
// SONIOX_FAILSAFE_FINALIZE_MS (default 4000; 0 switches the failsafe finalize off).
std::chrono::milliseconds failsafe_delay_from_env();

// Milliseconds of 16 kHz 16-bit mono PCM: bytes × 1000 / 32,000, rounded down (saturating).
std::uint64_t pcm_ms(std::uint64_t bytes);

}  // namespace virel::stt
