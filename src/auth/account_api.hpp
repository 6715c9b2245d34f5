// The home window's way to the service's account API: `hv_api_request` (a fixed allow-list of
// method and path pairs with their contract headers and idempotency rule), the avatar upload and
// removal, and the localisation catalogue. Account API requests carry only the headers named
// here: never X-App-Secret or X-Client-Session.
//
// Calls block: the dispatcher runs them on a blocking thread.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/access_token.hpp"
#include "runtime/http_client.hpp"
#include "runtime/result.hpp"

namespace virel::auth {

using ApiJson = nlohmann::ordered_json;

Status require_home_window(std::string_view caller_label);

// VIREL_HV_API_BASE when set and not blank (used as given), else the built-in service origin;
// trailing "/" removed.
std::string platform_api_base();

// 204: null. 2xx: the body as one JSON value (empty: null). Else "HTTP <S>: <first 500 chars>".
Result<ApiJson> read_platform_response(const Result<http::Response>& response);

// A matched allow-list row.
struct ApiRoute {
  bool key_allowed = false;
  bool billing_contract = false;
  bool renewal_contract = false;
};
// The row for the upper-cased method and the path as given (compared in full), or none.
std::optional<ApiRoute> match_api_route(std::string_view method, std::string_view path);
bool is_valid_card_id(std::string_view id);
bool is_valid_idempotency_key(std::string_view key);
// Full Unicode upper-casing of the method text.
std::string upper_method(std::string_view method);

// What the requests need from outside; tests replace them.
struct AccountApiPorts {
  std::function<TokenResult()> access_token;                          // null: current_access_token()
  std::function<Result<http::Response>(const http::Request&)> send;  // null: the shared client
  std::function<std::string()> base;                                 // null: platform_api_base()
  std::string app_version;
};

Result<ApiJson> hv_api_request(const AccountApiPorts& ports, std::string_view caller_label, const std::string& method,
                               const std::string& path, const std::optional<ApiJson>& body,
                               const std::optional<std::string>& idempotency_key);

inline constexpr std::size_t kAvatarMaxEncoded = 2'796'208;
inline constexpr std::size_t kAvatarMaxBytes = 2'097'152;

Result<ApiJson> hv_upload_avatar(const AccountApiPorts& ports, std::string_view caller_label,
                                 const std::string& file_name, const std::string& mime,
                                 const std::string& data_base64);
Result<ApiJson> hv_delete_avatar(const AccountApiPorts& ports, std::string_view caller_label);
Result<ApiJson> hv_localization_request(const AccountApiPorts& ports, const std::string& locale);

// Standard base64 with required "=" padding; white space, the URL-safe alphabet and non-zero
// trailing bits are errors.
Result<std::string> decode_base64_strict(std::string_view text);

}  // namespace virel::auth
