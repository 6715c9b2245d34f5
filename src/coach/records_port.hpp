// What the meeting-records commands (meetings proxy, attachments, account deletion, knowledge
// base) need of the rest of the program, in one record. The program fills it from the sign-in
// layer, the meeting lifecycle and the coach (program_records_port in app/records_wiring.cpp);
// tests fill it with scripted sessions and the stand-in service.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/access_token.hpp"
#include "runtime/http_client.hpp"
#include "runtime/result.hpp"

namespace virel::coach {

using Json = nlohmann::ordered_json;

// The signed-in owner with a valid access token (the recovery session of the meeting lifecycle).
struct OwnerToken {
  std::string owner;
  std::string token;
};

struct RecordsPort {
  // The backend origin as configured (a trailing "/" is removed by the commands).
  std::function<std::string()> backend_origin;
  // The application secret when one is configured (knowledge-base requests only).
  std::function<std::optional<std::string>()> app_secret;
  std::function<std::string()> client_session_id;
  // A valid access token, or the token failure (its kind decides the text).
  std::function<auth::TokenResult()> access_token;
  // The signed-in owner and a token, or the recovery session's error text.
  std::function<Result<OwnerToken>()> owner_token;
  // The re-authentication proof, taken out whatever happens; fails when absent or older than 300 s.
  std::function<Result<std::string>()> take_reauth_token;
  // The hand-off of earlier meetings' journals to the service.
  std::function<Status()> wait_recovery_handoff;
  // Removes the owner's local meeting data (journals and their key).
  std::function<Status(const std::string& owner)> purge_local_meeting_data;
  // The meeting the overlay is running, read under the application state's lock.
  std::function<std::optional<std::string>()> current_meeting_id;
  // The service speaks the full-context contract (access token, client session id), else its error.
  std::function<Status(const std::string& token, const std::string& session)> context_contract;
  // An answer's `context` is a valid full-context receipt.
  std::function<bool(const Json& receipt)> receipt_valid;
  // Transport: the shared HTTP client.
  std::function<Result<http::Response>(const http::Request&)> send;
  std::function<Result<long>(const http::Request&, const http::HeadCallback&, const http::DataCallback&)> send_streaming;
  // Monotonic time and an asynchronous-friendly pause (the knowledge-base upload's retry).
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
};

// The origin with every trailing "/" removed.
std::string trimmed_origin(const RecordsPort& port);

// "HTTP <status>: " + the body's first 500 characters (invalid UTF-8 replaced, never a cut sequence).
std::string http_status_error(long status, std::string_view body);

// Reads a 2xx body as JSON: "parse JSON: " + the parser's message on failure.
Result<Json> parse_json_answer(std::string_view body);

}  // namespace virel::coach
