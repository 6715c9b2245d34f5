/*
 * Passes a page's request through a fixed series of gates, forwards it and returns the service's
 * JSON or an error text. Path and method are judged first, then the calling window, then the
 * hand-off wait, then credentials, and for a question the context contract; a failure at any gate
 * returns before the request is sent. After a successful answer a question must still show an
 * accepted receipt, and an account deletion is followed by clearing local data. Nothing is stored
 * here: tokens, the current meeting and the purge are reached through RecordsPort callbacks.
 */
#include "coach/meetings_proxy.hpp"

#include <cctype>

#include "runtime/api_path.hpp"
#include "runtime/uuid.hpp"

namespace virel::coach {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test must come first: the subtraction is unsigned and would wrap for a text shorter
  // than the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// "/x", "/x/…" or "/x?…".
bool in_family(std::string_view path, std::string_view root) {
  if (!starts_with(path, root)) return false;
  std::string_view rest = path.substr(root.size());
  // The character after the root decides, so "/api/meetings?x=1" belongs to the family and
  // "/api/meetingsx" does not.
  return rest.empty() || rest.front() == '/' || rest.front() == '?';
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string allow_list_text(const std::string& path) {
  return "path must be /api/meetings(/…), /api/profiles(/…), /api/account(/…) or a whitelisted /api/v1/legal endpoint, got: " +
         path;
}

// "/api/meetings/<uuid>" + suffix: the meeting id, or none.
std::optional<std::string_view> meeting_with_suffix(std::string_view path, std::string_view suffix) {
  constexpr std::string_view root = "/api/meetings/";
  // The length test stops root and suffix from sharing a slash: "/api/meetings/ask" matches both
  // "/api/meetings/" and "/ask", but its 17 characters are fewer than 14 + 4, so it has no id. The
  // returned view points into `path`.
  if (!starts_with(path, root) || !ends_with(path, suffix) || path.size() < root.size() + suffix.size()) return std::nullopt;
  return path.substr(root.size(), path.size() - root.size() - suffix.size());
}

bool is_uuid_meeting_path(std::string_view path, std::string_view suffix) {
  auto id = meeting_with_suffix(path, suffix);
  return id && uuid::is_uuid_text(*id);
}

// A missing key or a non-string value counts as false rather than throwing. `body` must be an
// object, which is_ask_request checks beforehand.
bool text_field_is(const Json& body, const char* key, const std::function<bool(const std::string&)>& ok) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() && ok(it->get<std::string>());
}

}  // namespace

std::optional<std::string> meetings_path_refusal(const std::string& method, const std::string& path) {
  // The shape check precedes the allow-list because the tests below compare raw text and would
  // accept a prefix followed by dot segments.
  switch (api_path::check(path)) {
    case api_path::Defect::traversal: return "path traversal not allowed: " + path;
    case api_path::Defect::malformed: return allow_list_text(path);
    case api_path::Defect::none: break;
  }
  if (in_family(path, "/api/meetings") || in_family(path, "/api/profiles")) return std::nullopt;
  // These are exact matches, so a query string makes them fail; the method is not restricted here.
  if (path == "/api/v1/legal/current-version" || path == "/api/v1/legal/my-consents" || path == "/api/v1/legal/accept")
    return std::nullopt;
  if (path == "/api/account" || starts_with(path, "/api/account/")) {
    // Account paths are allowed per method, and the comparison is case-sensitive, hence the
    // upper-cased method. GET on "/api/account" is refused by method, while "/api/account?x=1"
    // misses this branch and gets the allow-list text.
    const bool allowed = (path == "/api/account/usage" && method == "GET") ||
                         (path == "/api/account/sessions" && method == "GET") ||
                         (path == "/api/account/sessions/revoke-others" && method == "POST") ||
                         (starts_with(path, "/api/account/sessions/") && method == "DELETE") ||
                         (path == "/api/account" && method == "DELETE");
    if (allowed) return std::nullopt;
    return "method " + method + " not allowed for " + path;
  }
  return allow_list_text(path);
}

bool meetings_window_allowed(const std::string& window, const std::string& method, const std::string& path,
                             const std::optional<std::string>& current_meeting) {
  if (in_family(path, "/api/profiles")) return true;
  if (window == "home") return true;
  // From here on only the overlay can pass, and only with a GET while a meeting is current.
  if (window != "main" || method != "GET" || !current_meeting) return false;
  const std::string_view bare = api_path::without_query(path);
  const std::string base = "/api/meetings/" + *current_meeting;
  for (const char* tail : {"/transcript", "/transcript/page", "/turns", "/turns/page"})
    if (bare == base + tail) return true;
  return false;
}

bool is_ask_request(const std::string& method, const std::string& path, const std::optional<Json>& body) {
  if (method != "POST") return false;
  if (!is_uuid_meeting_path(path, "/ask") && !is_uuid_meeting_path(path, "/ask/full-context")) return false;
  if (!body || !body->is_object()) return false;
  return text_field_is(*body, "context_contract", [](const std::string& v) { return v == "full-v1"; }) &&
         text_field_is(*body, "client_request_id", [](const std::string& v) { return uuid::is_uuid_text(v); });
}

Result<Json> meetings_api_request(const RecordsPort& port, const std::string& window, const std::string& raw_method,
                                  const std::string& path, const std::optional<Json>& body) {
  const std::string method = upper(raw_method);
  if (auto refusal = meetings_path_refusal(method, path)) return fail(*refusal);

  // Window: the overlay's history read is decided on the meeting current at this moment.
  std::optional<std::string> current;
  if (window == "main" && port.current_meeting_id) current = port.current_meeting_id();
  if (!meetings_window_allowed(window, method, path, current)) return fail(kHomeOnly);

  // Creating or resuming a meeting waits until earlier meetings are with the service. A query
  // does not change what the request does, so it does not skip the wait either.
  const std::string_view bare = api_path::without_query(path);
  if (method == "POST" && (bare == "/api/meetings" || (in_family(bare, "/api/meetings") && ends_with(bare, "/resume")))) {
    // A missing callback is treated like a failed wait, so a meeting is not created without the
    // hand-off.
    if (!port.wait_recovery_handoff) return fail(kHandoffFailed);
    if (auto handed = port.wait_recovery_handoff(); !handed) return fail(kHandoffFailed);
  }

  // Credentials: deleting the account needs to know whose local data to remove afterwards.
  const bool account_delete = method == "DELETE" && path == "/api/account";
  // Taken after the hand-off wait, so the time spent waiting does not age the token.
  std::string token;
  std::optional<std::string> owner;
  if (account_delete) {
    auto grant = port.owner_token();
    if (!grant) return fail(grant.error());
    token = grant->token;
    owner = grant->owner;
  } else {
    auto current_token = port.access_token();
    if (!current_token) return fail(auth::token_failure_message(current_token.error()));
    token = *current_token;
  }

  // The same session value goes to the contract call and the request header; without the callback
  // it is empty and the header is still sent.
  const std::string session = port.client_session_id ? port.client_session_id() : std::string();
  const bool ask = is_ask_request(method, path, body);
  if (ask) {
    if (!port.context_contract) return fail("coach_context_not_started");
    if (auto offered = port.context_contract(token, session); !offered) return fail(offered.error());
  } else if (method == "POST" && is_uuid_meeting_path(path, "/ask/full-context")) {
    // A full-context question whose body fails the contract tests stops here. The same body posted
    // to "/ask" is forwarded as an ordinary request.
    return fail("coach_context_not_started");
  }

  std::string url = trimmed_origin(port) + path;
  // "/ask" becomes "/ask/full-context"; a path already on that route does not end in "/ask" and
  // stays unchanged.
  if (ask && ends_with(path, "/ask")) url += "/full-context";

  // Profile, meeting and legal paths pass the allow-list with any method, so for example PUT is
  // stopped here, before sending.
  if (method != "GET" && method != "POST" && method != "PATCH" && method != "DELETE")
    return fail("unsupported method: " + method);

  http::Request request;
  request.method = method;
  request.url = std::move(url);
  request.headers.push_back({"Authorization", "Bearer " + token});
  request.headers.push_back({"X-Client-Session", session});
  // A JSON null counts as no body. The replace handler substitutes invalid UTF-8, on which dump
  // would otherwise throw.
  if (body && !body->is_null()) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  if (ask)
    request.timeout = kAskTimeout;
  else if (ends_with(path, "/regenerate-summary"))
    request.timeout = kRegenerateSummaryTimeout;

  auto response = port.send(request);
  if (!response) return fail(response.error());
  if (!response->ok()) return fail(http_status_error(response->status, response->body));
  // A 204 answer carries no body; an account deletion answered so is still a deletion.
  Result<Json> answer = Json(nullptr);
  if (response->status != 204) answer = parse_json_answer(response->body);
  if (!answer) return fail(answer.error());
  if (ask) {  // an empty 204 has no receipt either
    // The order matters: "context" is read only once the answer is known to be an object that has
    // it. Without the validating callback no receipt counts, and the answer is withheld.
    const bool receipt = answer->is_object() && answer->contains("context") && port.receipt_valid &&
                         port.receipt_valid((*answer)["context"]);
    if (!receipt) return fail("coach_service_unavailable");
  }
  // Runs last, so a refused or unreadable deletion leaves local data in place. A purge failure is
  // reported although the service has already accepted the deletion.
  if (account_delete && owner) {
    if (!port.purge_local_meeting_data) return fail(kPurgeFailed);
    if (auto purged = port.purge_local_meeting_data(*owner); !purged) return fail(kPurgeFailed);
  }
  return answer;
}

// Applies the same wait and failure text as creating a meeting does, but sends nothing and needs
// no token.
Status prepare_next_meeting(const RecordsPort& port, const std::string& window) {
  if (window != "home") return fail(kHomeOnly);
  if (!port.wait_recovery_handoff) return fail(kHandoffFailed);
  if (auto handed = port.wait_recovery_handoff(); !handed) return fail(kHandoffFailed);
  return {};
}

}  // namespace virel::coach
