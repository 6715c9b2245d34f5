/*
 * Forwards one account-deletion call to the backend after checking window, method, path and key,
 * and finishes the local side when the answer says the deletion is complete. Method and path are
 * first mapped to a step, and the step decides which token is fetched, whether a key must be
 * present and whether the re-authentication token is taken. Those checks come before any token is
 * asked for. The purge runs after the answer is parsed, so a failed purge replaces the answer with
 * an error.
 */
#include "coach/account_deletion.hpp"

#include <cctype>

#include "coach/meetings_proxy.hpp"

namespace virel::coach {

namespace {

enum class Step { preflight, start, status, resume };

std::optional<Step> step_of(const std::string& method, const std::string& path) {
  if (method == "GET" && path == "/api/account/deletion/preflight") return Step::preflight;
  if (method == "POST" && path == "/api/account/deletion/start") return Step::start;
  if (method == "GET" && path == "/api/account/deletion/status") return Step::status;
  if (method == "POST" && path == "/api/account/deletion/resume") return Step::resume;
  return std::nullopt;
}

// Both fields must hold the string "completed". An answer with the state alone, or with a null or
// number in either field, does not count.
bool reports_completion(const Json& answer) {
  if (!answer.is_object()) return false;
  auto state = answer.find("state");
  auto outcome = answer.find("outcome");
  return state != answer.end() && outcome != answer.end() && *state == "completed" && *outcome == "completed";
}

}  // namespace

bool valid_idempotency_key(std::string_view key) {
  if (key.size() < 16 || key.size() > 128) return false;
  for (char c : key) {
    // std::isalnum needs a non-negative value, hence the cast; the 0x80 bound keeps letters of an
    // extended locale out.
    const auto u = static_cast<unsigned char>(c);
    if (!(u < 0x80 && (std::isalnum(u) || c == '_' || c == '-'))) return false;
  }
  return true;
}

Result<Json> account_deletion_api_request(const RecordsPort& port, const std::string& window, const std::string& raw_method,
                                          const std::string& path, const std::optional<Json>& body,
                                          const std::optional<std::string>& key) {
  if (window != "home") return fail(kHomeOnly);
  std::string method = raw_method;
  // "post" and "POST" pick the same step, and the uppercase form is the one sent.
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto step = step_of(method, path);
  if (!step) return fail("account deletion path not allowed: " + method + " " + path);
  if (*step == Step::start) {
    if (!key) return fail("Idempotency-Key is required only for deletion start");
    if (!valid_idempotency_key(*key)) return fail("invalid Idempotency-Key");
  } else if (key) {
    return fail("Idempotency-Key is required only for deletion start");
  }

  std::string token;
  std::optional<std::string> owner;
  if (*step == Step::preflight) {
    auto current = port.access_token();
    if (!current) return fail(auth::token_failure_message(current.error()));
    token = *current;
  } else {
    // Token and owner come from one grant, so the data purged below belongs to the account whose
    // token was sent. Preflight leaves the owner empty.
    auto grant = port.owner_token();
    if (!grant) return fail(grant.error());
    token = grant->token;
    owner = grant->owner;
  }

  http::Request request;
  request.method = method;
  request.url = trimmed_origin(port) + path;
  request.headers.push_back({"Authorization", "Bearer " + token});
  if (key) request.headers.push_back({"Idempotency-Key", *key});
  if (*step == Step::start) {
    // Taken out whatever happens next: a start that fails needs a new re-authentication.
    auto reauth = port.take_reauth_token ? port.take_reauth_token() : Result<std::string>(fail("fresh reauthentication required"));
    if (!reauth) return fail("fresh reauthentication required");
    request.headers.push_back({"X-Deletion-Reauth-Token", *reauth});
  }
  // A JSON null counts as no body. With the replace handler, invalid UTF-8 becomes U+FFFD instead
  // of making dump() throw.
  if (body && !body->is_null()) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
  }

  auto response = port.send(request);
  if (!response) return fail(response.error());
  if (!response->ok()) return fail(http_status_error(response->status, response->body));
  auto answer = parse_json_answer(response->body);
  if (!answer) return fail(answer.error());
  // An answer to any step may report completion, not just one to status. If the purge fails, a
  // later answer that reports completion runs it again.
  if (reports_completion(*answer)) {
    if (!owner) return fail("account deletion owner unavailable");
    if (!port.purge_local_meeting_data) return fail(kPurgeFailed);
    if (auto purged = port.purge_local_meeting_data(*owner); !purged) return fail(kPurgeFailed);
  }
  return answer;
}

}  // namespace virel::coach
