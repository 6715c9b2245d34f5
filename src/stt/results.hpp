// Result messages from the relay: transcript deltas for the windows, the session's endpoint and
// progress bookkeeping, and what each result means for the stream.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/clock.hpp"
#include "stt/relay_protocol.hpp"

namespace virel::stt {

using Json = nlohmann::json;                // relay messages and deltas (keys sorted)
using OrderedJson = nlohmann::ordered_json;  // what goes to the windows

// Emits a named event with a JSON payload to every window; a failure is the caller's to drop.
using EventEmitter = std::function<void(std::string_view event, const OrderedJson& payload)>;

inline constexpr std::string_view kTranscriptDeltaEvent = "tone-transcript-delta";

enum class SttResultOutcome : std::uint8_t {
  Continue = 0,
  Finished = 1,
  ProviderError = 2,
  TerminalProviderError = 3,
  PersistError = 4,
};

// SipHash-1-3 with both keys 0.
std::uint64_t siphash13(std::span<const std::uint8_t> bytes);
// The signature of a result's word texts: every object token whose `text` is a non-empty text other
// than "<fin>" and "<end>" feeds its UTF-8 bytes and the byte 0x1F.
std::uint64_t word_signature(const Json& tokens);

// The session's fields that results update.
struct ResultFields {
  bool finalize_in_flight = false;
  bool pending_tail = false;
  std::optional<std::uint64_t> result_signature;
  runtime::SteadyTime last_result_change_at{};
  std::optional<runtime::SteadyTime> pending_tail_since;
  bool tail_stuck_warned = false;
};

struct ResultContext {
  ChannelIndex channel = kMicChannel;
  std::uint64_t session_seq = 0;
  runtime::Clock* clock = nullptr;
  const EventEmitter* emit = nullptr;
};

// Handles one result; never fails (what it cannot use it ignores).
SttResultOutcome handle_stt_result(const Json& message, const ResultContext& context, ResultFields& fields);

// False only for a "soniox" result that lacks the capture-v2 timeline, a text stream_id or the key
// content_cleared_at.
bool is_timeline_complete_result(const Json& message);

// Sets the back-off to 0.5 s when the message is a "soniox" result.
void reset_backoff_on_result(std::chrono::nanoseconds& backoff, const Json& message);

// A non-negative integer value of `key`, else 0.
std::uint64_t non_negative_or_zero(const Json& message, const char* key);

// The delta of a "soniox" result; `emit_unix_ms` adds client_emit_unix_ms (the main loop's deltas).
Json soniox_delta(const Json& message, ChannelIndex channel, std::uint64_t session_seq,
                  std::optional<std::uint64_t> emit_unix_ms);
// The drain's terminal delta for "finished" (error_code null) or "error".
Json drain_terminal_delta(const Json& message, ChannelIndex channel, std::uint64_t session_seq, bool finished);

// Wall-clock Unix milliseconds, 0 before 1970.
std::uint64_t unix_ms(runtime::SystemTime time);

void emit_json_event(const EventEmitter* emit, std::string_view event, const Json& payload);

}  // namespace virel::stt
