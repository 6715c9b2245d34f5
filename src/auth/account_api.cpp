// The account API proxy, avatar and catalogue requests (see account_api.hpp).
#include "auth/account_api.hpp"

#include <array>
#include <fmt/format.h>

#include "auth/backend.hpp"
#include "auth/http_text.hpp"
#include "runtime/json.hpp"
#include "runtime/utf8.hpp"
#include "runtime/uuid.hpp"

namespace virel::auth {
namespace {

// Forwards account requests to the service and turns each answer into JSON or an error text. A
// request through `hv_api_request` must match a row of `kRows`, whose flags decide which contract
// headers it carries and whether it may have an idempotency key; the avatar and catalogue calls
// build their URLs themselves. All of them end alike: `send` makes the request and `finish` reads
// the answer. An empty function in the ports selects the process-wide token source, client or base
// address. Argument checks come before `send`, so a refused call sends no account request.
enum class Hole { none, uuid, card_id, version };

// A path matches when it is exactly prefix, hole text and suffix. The views point at string
// literals, so a row owns nothing.
struct Row {
  std::string_view method;
  std::string_view prefix;
  Hole hole;
  std::string_view suffix;
  ApiRoute route;
};

constexpr ApiRoute kPlain{false, false, false};

// The allow-list: method, the path's text before and after its one placeholder, and the columns
// key allowed / billing contract / renewal contract.
constexpr std::array<Row, 26> kRows = {{
    {"GET", "/api/v1/users/me", Hole::none, "", kPlain},
    {"PUT", "/api/v1/users/me", Hole::none, "", kPlain},
    {"GET", "/api/v1/orgs/me", Hole::none, "", kPlain},
    {"POST", "/api/v1/auth/send-verification", Hole::none, "", kPlain},
    {"GET", "/api/v1/assistant/payments", Hole::none, "", kPlain},
    {"GET", "/api/v1/assistant/payments/", Hole::uuid, "", kPlain},
    {"GET", "/api/v1/assistant/payments/cards", Hole::none, "", kPlain},
    {"GET", "/api/v1/assistant/payments/catalog", Hole::none, "", kPlain},
    {"GET", "/api/v1/assistant/payments/overview", Hole::none, "", kPlain},
    {"GET", "/api/v1/assistant/payments/hourpack/offer", Hole::none, "", kPlain},
    {"GET", "/api/v1/assistant/payments/coachpack/offer", Hole::none, "", kPlain},
    {"GET", "/api/v1/assistant/payments/sbp/recurring/bindings/current", Hole::none, "", {false, true, true}},
    {"PUT", "/api/v1/assistant/payments/cards/primary", Hole::none, "", {true, true, true}},
    {"POST", "/api/v1/assistant/payments/cards/add", Hole::none, "", {true, true, false}},
    {"DELETE", "/api/v1/assistant/payments/cards/", Hole::card_id, "", {true, true, true}},
    {"POST", "/api/v1/assistant/payments/quotes", Hole::none, "", {false, true, false}},
    {"POST", "/api/v1/assistant/payments/changes", Hole::none, "", {true, true, false}},
    {"POST", "/api/v1/assistant/payments/hourpack", Hole::none, "", {true, true, false}},
    {"POST", "/api/v1/assistant/payments/coachpack", Hole::none, "", {true, true, false}},
    {"POST", "/api/v1/assistant/payments/renewal-preview", Hole::none, "", {false, true, true}},
    {"POST", "/api/v1/assistant/payments/cancel-renewal", Hole::none, "", {true, true, true}},
    {"POST", "/api/v1/assistant/payments/enable-renewal", Hole::none, "", {true, true, true}},
    {"POST", "/api/v1/assistant/payments/sbp/recurring/bindings", Hole::none, "", {true, true, true}},
    {"POST", "/api/v1/assistant/payments/sbp/recurring/bindings/", Hole::uuid, "/refuse", {true, true, true}},
    {"POST", "/api/v1/assistant/payments/sbp/recurring/bindings/", Hole::uuid, "/reconcile", {false, true, true}},
    {"DELETE", "/api/v1/assistant/payments/scheduled-change?subscription_version=", Hole::version, "", {false, true, false}},
}};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Decides whether the text between prefix and suffix suits the row. `Hole::none` demands empty
// text, which makes such a row an exact match: a trailing slash or an added query string fails.
bool hole_matches(Hole hole, std::string_view text) {
  switch (hole) {
    case Hole::none:
      return text.empty();
    case Hole::uuid:
      return uuid::is_uuid_text(text);
    case Hole::card_id:
      return is_valid_card_id(text);
    case Hole::version:
      // This limits the count of digits, not the numeric value: leading zeros pass, a sign or a
      // space does not.
      if (text.empty() || text.size() > 20) return false;
      for (char c : text)
        if (c < '0' || c > '9') return false;
      return true;
  }
  return false;
}

Result<std::string> token(const AccountApiPorts& ports) {
  auto t = ports.access_token ? ports.access_token() : current_access_token();
  if (!t) return fail(token_failure_message(t.error()));
  return std::move(*t);
}

Result<http::Response> send(const AccountApiPorts& ports, const http::Request& request) {
  if (ports.send) return ports.send(request);
  return shared_http_client().send(request);
}

// Base and path are joined as plain text, and the paths begin with "/". `platform_api_base` strips
// trailing slashes; what a replacement `ports.base` returns is used as it comes.
std::string base(const AccountApiPorts& ports) { return ports.base ? ports.base() : platform_api_base(); }

// A transport failure as the command reports it.
std::string network_error(const std::string& error) {
  // Labelled errors stay as they are, so "read body: reset" gets no second label, while "timed
  // out" becomes "network: timed out".
  if (error.starts_with("network: ") || error.starts_with("read body: ")) return error;
  return "network: " + error;
}

Result<ApiJson> finish(const Result<http::Response>& response) {
  if (!response) return fail(network_error(response.error()));
  return read_platform_response(response);
}

// A symbol's position is its six-bit value: 'A' is 0, 'Q' is 16, '/' is 63. The decoder relies on
// this order.
constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// The comparison is exact and case-sensitive. The API request and both avatar calls make this
// check first, before they ask for a token; the catalogue request takes no caller label.
Status require_home_window(std::string_view caller_label) {
  if (caller_label != "home") return fail("unauthorized: home window only");
  return {};
}

std::string platform_api_base() { return resolve_account_api_base(); }

Result<ApiJson> read_platform_response(const Result<http::Response>& response) {
  if (!response) return fail(network_error(response.error()));
  long status = response->status;
  if (status == 204) return ApiJson(nullptr);
  if (status >= 200 && status < 300) {
    if (response->body.empty()) return ApiJson(nullptr);
    return json::parse_ordered(response->body);
  }
  std::string text;
  push_chars_limited(text, utf8_lossy(response->body), 500);
  return fail(fmt::format("HTTP {}: {}", status, text));
}

// The length limit counts bytes as written, so the escape "%41" takes three of the 120. Characters
// outside the plain set can come only as a complete percent escape; "%4" at the end fails.
bool is_valid_card_id(std::string_view id) {
  if (id.empty() || id.size() > 120) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (is_alnum(c) || c == '-' || c == '_' || c == '~') continue;
    if (c != '%' || i + 2 >= id.size() || !is_hex(id[i + 1]) || !is_hex(id[i + 2])) return false;
    int byte = hex_value(id[i + 1]) * 16 + hex_value(id[i + 2]);
    // Refuses escapes that stand for control characters or for characters with a meaning in a path
    // or URL: "%2F" gives 2 * 16 + 15 = 47, which is '/'. Written plainly, these characters
    // already fail the test above.
    if (byte < 0x20 || byte == 0x7f || byte == '#' || byte == '.' || byte == '/' || byte == '?' || byte == '\\')
      return false;
    i += 2;
  }
  return true;
}

bool is_valid_idempotency_key(std::string_view key) {
  if (key.size() < 8 || key.size() > 255) return false;
  for (char c : key)
    if (!is_alnum(c) && c != '-' && c != '.' && c != '_' && c != ':') return false;
  return true;
}

std::string upper_method(std::string_view method) {
  std::string out;
  out.reserve(method.size());
  for (char c : method) out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  return utf8::lossy(out);
}

std::optional<ApiRoute> match_api_route(std::string_view method, std::string_view path) {
  for (const Row& row : kRows) {
    if (row.method != method) continue;
    // Keeps prefix and suffix from overlapping in a short path, and the unsigned subtraction below
    // from wrapping round.
    if (path.size() < row.prefix.size() + row.suffix.size()) continue;
    if (!path.starts_with(row.prefix) || !path.ends_with(row.suffix)) continue;
    std::string_view middle = path.substr(row.prefix.size(), path.size() - row.prefix.size() - row.suffix.size());
    // A hole that does not fit moves on to later rows, because prefixes overlap: GET
    // "/api/v1/assistant/payments/cards" first meets the uuid row, where "cards" is no UUID, and
    // then its own row.
    if (hole_matches(row.hole, middle)) return row.route;
  }
  return std::nullopt;
}

Result<ApiJson> hv_api_request(const AccountApiPorts& ports, std::string_view caller_label, const std::string& method,
                               const std::string& path, const std::optional<ApiJson>& body,
                               const std::optional<std::string>& idempotency_key) {
  if (auto home = require_home_window(caller_label); !home) return fail(home.error());
  // The same upper-cased text is matched and sent, so "get" finds the GET rows and goes out as
  // "GET".
  const std::string upper = upper_method(method);
  auto route = match_api_route(upper, path);
  if (!route) return fail("path not allowed: " + upper + " " + utf8::lossy(path));
  // The flag permits a key but does not demand one: a request without a key passes on every route.
  if (idempotency_key && !route->key_allowed) return fail("Idempotency-Key is not allowed for this endpoint");
  auto access = token(ports);
  if (!access) return fail(access.error());

  http::Request request;
  request.method = upper;
  request.url = base(ports) + path;
  request.headers.push_back({"Authorization", "Bearer " + *access});
  if (route->billing_contract) {
    request.headers.push_back({"X-Virel-Billing-Contract", "2"});
    request.headers.push_back({"X-Virel-Client-Version", ports.app_version});
  }
  if (route->renewal_contract) request.headers.push_back({"X-Virel-Renewal-Contract", "1"});
  if (idempotency_key) {
    // The key's form is checked after the token was fetched, so when both are bad the caller sees
    // the token's message.
    if (!is_valid_idempotency_key(*idempotency_key)) return fail("invalid Idempotency-Key");
    request.headers.push_back({"Idempotency-Key", *idempotency_key});
  }
  // A JSON null counts as no body: neither the content type nor any body text is set.
  if (body && !body->is_null()) {
    request.headers.push_back({"Content-Type", "application/json"});
    // Writes compact JSON. Invalid UTF-8 inside a string becomes U+FFFD, where the library's
    // default handler would throw.
    request.body = body->dump(-1, ' ', false, ApiJson::error_handler_t::replace);
  }
  return finish(send(ports, request));
}

Result<std::string> decode_base64_strict(std::string_view text) {
  // Whole groups of four keep `text[i + j]` in range below. Empty text passes and decodes to no
  // bytes.
  if (text.size() % 4 != 0) return fail("length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t bits = 0;
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=') {
        // Padding may stand only in the last two places of the last group. It still shifts in six
        // zero bits, so `bits` has the same 24-bit layout for every group.
        if (i + 4 != text.size() || j < 2) return fail(fmt::format("invalid padding at offset {}", i + j));
        ++pad;
        bits <<= 6;
        continue;
      }
      if (pad > 0) return fail(fmt::format("invalid padding at offset {}", i + j));
      auto pos = kB64.find(c);
      if (pos == std::string_view::npos) return fail(fmt::format("invalid symbol at offset {}", i + j));
      bits = (bits << 6) | static_cast<std::uint32_t>(pos);
    }
    // Bits that fall outside the decoded bytes must be zero, so each byte string has one accepted
    // spelling. "TQ==" gives 19 and 16, thus 0x4D0000: the low 16 bits are zero and the output is
    // 'M'. "TR==" gives 0x4D1000 and fails at offset 1.
    if ((pad == 1 && (bits & 0xff) != 0) || (pad == 2 && (bits & 0xffff) != 0))
      return fail(fmt::format("invalid last symbol at offset {}", i + 3 - pad));
    out.push_back(static_cast<char>(bits >> 16));
    if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

Result<ApiJson> hv_upload_avatar(const AccountApiPorts& ports, std::string_view caller_label,
                                 const std::string& file_name, const std::string& mime,
                                 const std::string& data_base64) {
  if (auto home = require_home_window(caller_label); !home) return fail(home.error());
  if (mime != "image/png" && mime != "image/jpeg" && mime != "image/webp") return fail("Подойдёт PNG, JPG или WebP.");
  // Checked before decoding, so oversized text is never decoded.
  if (data_base64.size() > kAvatarMaxEncoded) return fail("Файл больше 2 МБ. Выберите картинку поменьше.");
  auto bytes = decode_base64_strict(data_base64);
  if (!bytes) return fail("файл не прочитался: " + bytes.error());
  // The encoded limit alone is not exact: 2,796,208 symbols without padding decode to 2,097,156
  // bytes, four over the limit.
  if (bytes->size() > kAvatarMaxBytes) return fail("Файл больше 2 МБ. Выберите картинку поменьше.");
  auto access = token(ports);
  if (!access) return fail(access.error());

  http::Request request;
  request.method = "POST";
  request.url = base(ports) + "/api/v1/users/me/avatar";
  request.headers.push_back({"Authorization", "Bearer " + *access});
  http::MultipartField part;
  part.name = "file";
  part.value = std::move(*bytes);
  part.filename = file_name;
  part.is_file = true;
  part.content_type = mime;
  request.multipart.push_back(std::move(part));
  return finish(send(ports, request));
}

Result<ApiJson> hv_delete_avatar(const AccountApiPorts& ports, std::string_view caller_label) {
  if (auto home = require_home_window(caller_label); !home) return fail(home.error());
  auto access = token(ports);
  if (!access) return fail(access.error());
  http::Request request;
  request.method = "DELETE";
  request.url = base(ports) + "/api/v1/users/me/avatar";
  request.headers.push_back({"Authorization", "Bearer " + *access});
  return finish(send(ports, request));
}

// Needs no token and sends no Authorization header. The locale goes into the URL unescaped, which
// works because only the exact spellings in the list get that far; "pt-br" is refused.
Result<ApiJson> hv_localization_request(const AccountApiPorts& ports, const std::string& locale) {
  static constexpr std::array<std::string_view, 9> kLocales = {"ru", "en", "es", "de", "fr", "ja", "it", "ko", "pt-BR"};
  bool supported = false;
  for (auto l : kLocales) supported = supported || locale == l;
  if (!supported) return fail("unsupported locale");
  http::Request request;
  request.method = "GET";
  request.url = base(ports) + "/api/v1/localization/catalog/" + locale;
  return finish(send(ports, request));
}

}  // namespace virel::auth
