// Backend origin, application secret and the backend probes; see backend.hpp.
#include "auth/backend.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "runtime/env.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"

#ifndef VIREL_BUILTIN_BACKEND_ORIGIN
#error "VIREL_BUILTIN_BACKEND_ORIGIN must come from the build"
#endif
#ifndef VIREL_BUILTIN_APP_SECRET
#error "VIREL_BUILTIN_APP_SECRET must come from the build"
#endif
#ifndef VIREL_BUILTIN_ACCOUNT_API_ORIGIN
#error "VIREL_BUILTIN_ACCOUNT_API_ORIGIN must come from the build"
#endif

namespace virel::auth {
namespace {

// Decides which backend origin, application secret and account API origin the program uses, and
// offers the request headers, the client and the probes that build on them. Environment variables
// come first and the values compiled into the build second; an origin from the environment must
// also pass `is_acceptable_origin`, or a warning is logged and the built-in one is used. Variables
// are read again at each call, so nothing resolved here is cached. `test_backend` and
// `get_diagnostics` report the outcome as JSON.
constexpr std::string_view kTarget = "virel_assistant_lib::backend";
// The order is the precedence: `first_non_blank` stops at the first name with a non-blank value.
constexpr const char* kBackendVars[] = {"VIREL_ASSISTANT_BACKEND_URL", "QUARVELIN_BACKEND_URL"};
constexpr const char* kSecretVars[] = {"VIREL_ASSISTANT_APP_SECRET", "QUARVELIN_APP_SECRET"};
constexpr const char* kAccountApiVar = "VIREL_HV_API_BASE";

// A variable's raw value when it is set and valid UTF-8.
std::optional<std::string> read_variable(const char* name) {
  // The text is copied at once because the pointer belongs to the environment and a later change
  // may invalidate it. Invalid UTF-8 counts as unset.
  const char* raw = std::getenv(name);
  if (raw == nullptr || !utf8::is_valid(raw)) return std::nullopt;
  return std::string(raw);
}

struct FoundVariable {
  const char* name;
  std::string value;  // trimmed
};

// The first variable whose trimmed value is not empty.
template <std::size_t N>
std::optional<FoundVariable> first_non_blank(const char* const (&names)[N]) {
  for (const char* name : names) {
    auto raw = read_variable(name);
    if (!raw) continue;
    std::string value = env::trim(*raw);
    if (!value.empty()) return FoundVariable{name, std::move(value)};
  }
  return std::nullopt;
}

// Warns once per variable and value, so a misconfigured environment does not flood the log.
void warn_refused_origin(const char* variable, const std::string& value) {
  static std::mutex mutex;
  static std::set<std::string> warned;
  {
    std::lock_guard lock(mutex);
    // The newline separates name and value in the key. `insert` reports false for a pair seen
    // before, and the lock is released before the log call.
    if (!warned.insert(std::string(variable) + '\n' + value).second) return;
  }
  log::warn(kTarget,
            "backend: {} refused: an origin must be https, or http on a loopback host; using the built-in origin",
            variable);
}

// Expects the host without its port and an IPv6 address in its brackets. Short forms do not count:
// "127.1" has two parts, not four.
bool is_loopback_host(std::string_view host) {
  std::string lowered(host);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lowered == "localhost" || lowered == "[::1]") return true;
  // 127.a.b.c with every part a decimal number of at most three digits up to 255.
  int parts = 0;
  std::size_t start = 0;
  std::string first;
  // The "<=" lets a trailing dot yield an empty last part: for "127.0.0.1." `start` reaches 10,
  // the length, and the empty part is refused.
  while (start <= lowered.size()) {
    std::size_t dot = lowered.find('.', start);
    std::string part = lowered.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // With at most three digits, `std::stoi` below can neither throw nor overflow.
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c); }))
      return false;
    if (std::stoi(part) > 255) return false;
    if (parts == 0) first = part;
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts == 4 && first == "127";
}

// Only `text` is lowered, so `prefix` must be given in lower case.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

std::string_view source_name(ValueSource source) {
  switch (source) {
    case ValueSource::runtime_env: return "runtime_env";
    case ValueSource::compile_time: return "compile_time";
    case ValueSource::missing: return "missing";
  }
  return "missing";
}

const BackendBuiltins& builtin_backend_values() {
  static const BackendBuiltins builtins{VIREL_BUILTIN_BACKEND_ORIGIN, VIREL_BUILTIN_APP_SECRET,
                                        VIREL_BUILTIN_ACCOUNT_API_ORIGIN};
  return builtins;
}

bool is_acceptable_origin(std::string_view url) {
  std::string_view rest;
  bool secure = false;
  if (starts_with_ci(url, "https://")) {
    rest = url.substr(8);
    secure = true;
  } else if (starts_with_ci(url, "http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  if (std::any_of(rest.begin(), rest.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F; })) return false;
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  // An IPv6 address contains colons itself, so its end is the bracket, not the last colon:
  // "[::1]:8080" leaves "[::1]", and only a port may follow.
  if (host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    host = host.substr(0, close + 1);
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  // Plain http is accepted for loopback hosts only; https for any host that got this far.
  return secure || is_loopback_host(host);
}

ResolvedOrigin resolve_backend_origin(const BackendBuiltins& builtins) {
  // A refused value leads straight to the built-in origin: the second variable is not tried when
  // the first one is set but unacceptable.
  if (auto found = first_non_blank(kBackendVars)) {
    if (is_acceptable_origin(found->value)) return {found->value, ValueSource::runtime_env};
    warn_refused_origin(found->name, found->value);
  }
  return {builtins.backend_origin, ValueSource::compile_time};
}

std::string resolve_backend_url() { return resolve_backend_origin().url; }

// The secret gets no check beyond being non-blank, and both sources are trimmed. No value means
// that neither source has one.
std::optional<AppSecret> resolve_app_secret_with_source(const BackendBuiltins& builtins) {
  if (auto found = first_non_blank(kSecretVars)) return AppSecret{found->value, ValueSource::runtime_env};
  std::string builtin = env::trim(builtins.app_secret);
  if (builtin.empty()) return std::nullopt;
  return AppSecret{std::move(builtin), ValueSource::compile_time};
}

std::optional<std::string> resolve_app_secret() {
  auto secret = resolve_app_secret_with_source();
  if (!secret) return std::nullopt;
  return std::move(secret->value);
}

std::string resolve_account_api_base(const BackendBuiltins& builtins) {
  std::string base = builtins.account_api_origin;
  // Trimming only serves the blank test. A value with spaces around it is therefore refused by the
  // origin check instead of being repaired.
  if (auto raw = read_variable(kAccountApiVar); raw && !env::trim(*raw).empty()) {
    // The value itself is used as given (only blank values are skipped), like the service expects.
    if (is_acceptable_origin(*raw)) {
      base = *raw;
    } else {
      warn_refused_origin(kAccountApiVar, *raw);
    }
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Appends and never replaces, so a second call on the same request would double the headers.
// Without a secret the X-App-Secret header is left out.
void backend_auth_headers(http::Request& request, std::string_view access_token, std::string_view client_session_id,
                          const BackendBuiltins& builtins) {
  if (auto secret = resolve_app_secret_with_source(builtins))
    request.headers.push_back({"X-App-Secret", std::move(secret->value)});
  request.headers.push_back({"Authorization", "Bearer " + std::string(access_token)});
  request.headers.push_back({"X-Client-Session", std::string(client_session_id)});
}

// Callers need no error check: if the client cannot be built, the reason goes to stderr and the
// process ends here.
http::Client& shared_http_client() {
  auto client = http::shared_client();
  if (!client) {
    std::fprintf(stderr, "building the HTTP client failed (are the TLS root certificates missing?): %s\n",
                 client.error().c_str());
    std::abort();
  }
  return **client;
}

// The limit counts characters, not bytes, and a replacement counts as one: "a", the byte 0xFF and
// "b" with limit 2 give "a" and U+FFFD.
std::string utf8_prefix_lossy(std::string_view bytes, std::size_t limit) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < bytes.size() && chars < limit; ++chars) {
    utf8::Scan scan = utf8::scan(bytes, i);
    // One U+FFFD for the longest start of a valid sequence (or one stray byte), as browsers do.
    if (scan.complete) out.append(bytes.substr(i, scan.length));
    else out += "\xEF\xBF\xBD";
    i += scan.length;
  }
  return out;
}

namespace {
constexpr std::size_t kShownBodyChars = 500;
}  // namespace

nlohmann::json test_backend(std::chrono::milliseconds limit) {
  const auto started = std::chrono::steady_clock::now();
  const std::string url = resolve_backend_url() + "/health";
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };

  long status = 0;
  // Set once the status has arrived. It separates a request that got no answer from one whose body
  // failed later, which still reports its status.
  bool head = false;
  std::string body;
  http::Request request{.url = url, .timeout = limit};
  auto outcome = shared_http_client().send_streaming(
      request,
      [&](long s, const std::vector<http::Header>&) {
        status = s;
        head = true;
        return true;
      },
      [&](std::string_view chunk) {
        // The chunk is added before the size test, so `body` may pass 2,000 bytes by part of a
        // chunk; the cut to 500 characters follows below.
        body.append(chunk);
        // Only the first 500 characters are shown, and no character takes more than 4 bytes:
        // reading on would only fill memory (a hostile /health may never end).
        return body.size() < kShownBodyChars * 4;
      });

  nlohmann::json result;
  result["url"] = url;
  if (!head) {
    result["ok"] = false;
    result["stage"] = "send";
    result["error"] = outcome ? std::string("network: no response") : outcome.error();
    result["elapsed_ms"] = elapsed_ms();
    return result;
  }
  if (!outcome) body.clear();  // a body that cannot be read counts as empty
  // An answer outside 2xx still has the stage "response": a 503 gives `ok` false together with its
  // status and body.
  result["ok"] = status >= 200 && status < 300;
  result["stage"] = "response";
  result["status"] = status;
  result["body"] = utf8_prefix_lossy(body, kShownBodyChars);
  result["elapsed_ms"] = elapsed_ms();
  return result;
}

std::string get_session_id(std::string_view client_session_id) { return std::string(client_session_id); }

// Reports whether a secret exists and where it came from, not its value. After a refused variable
// the origin's source reads "compile_time", since that is the origin in use.
nlohmann::json get_diagnostics(const BackendBuiltins& builtins) {
  auto origin = resolve_backend_origin(builtins);
  auto secret = resolve_app_secret_with_source(builtins);
  nlohmann::json result;
  result["backend_url"] = origin.url;
  result["backend_url_source"] = source_name(origin.source);
  result["app_secret_present"] = secret.has_value();
  result["app_secret_source"] = source_name(secret ? secret->source : ValueSource::missing);
  return result;
}

}  // namespace virel::auth
