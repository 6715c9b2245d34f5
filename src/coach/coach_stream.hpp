// One coach question: validates it, builds the body, confirms the context contract and uploads a
// large context (full-context questions), sends it, relays the answer stream to the overlay's
// per-call channel as {kind, ...} messages and, when the answer broke off before its first
// piece, asks the backend what became of it.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coach/coach_body.hpp"
#include "coach/coach_transport.hpp"
#include "runtime/result.hpp"

namespace virel::coach {

// The command's arguments as decoded from the page.
struct CoachQuestion {
  std::string button, transcript, user_mode;
  std::optional<std::string> freeform_text;
  std::optional<std::vector<std::string>> stt_language_hints;
  std::optional<OrderedJson> chat_history;  // an array, or nothing
  std::optional<bool> smart;
  std::optional<std::string> image_b64, profile_id, diagnostic_session_id;
  std::string client_request_id;
  std::optional<std::string> latest_k_event_id;
  std::optional<std::uint64_t> context_sequence;
  std::optional<std::string> context_contract;
  std::optional<bool> context_complete;
};

// What the call reads of the program's state (each read under the state's lock by the caller).
struct CoachStateAccess {
  std::function<std::optional<std::string>()> current_meeting_id;
  // running, mic_ok, loopback_ok
  std::function<std::tuple<bool, bool, bool>()> capture_state;
};

// Sends one {kind, ...} message to the page; the result is ignored.
using CoachEventSink = std::function<void(const OrderedJson& message)>;

// The channel messages, `kind` first: {"kind":"chunk","text":…}, {"kind":"done"},
// {"kind":"error","code":…}.
OrderedJson chunk_message(const std::string& text);
OrderedJson done_message();
OrderedJson error_message(std::string_view code);

inline constexpr std::size_t kInlineBodyLimit = 4'194'304;
inline constexpr std::chrono::seconds kPlainTimeout{120};
inline constexpr std::chrono::seconds kFullContextTimeout{660};

// Runs the question after its cancellation was registered. Ok: the answer ended with done.
// Error: the coach code the call rejects with.
Status run_coach_question(const CoachDeps& deps, const CoachStateAccess& state, const std::string& client_session_id,
                          CoachQuestion question, const CoachEventSink& sink, CoachCancel& cancel);

}  // namespace virel::coach
