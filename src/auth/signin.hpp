// Browser sign-in (`keycloak_login`) and re-authentication (`keycloak_reauthenticate`): PKCE
// with S256, a random state and a loopback redirect; the code is exchanged at the service's
// desktop exchange, the tokens stored as the session and the user taken from the ID token or
// userinfo. What the flow needs of the windows, the browser and the redirect server comes in as
// SignInPorts, so tests drive every path with recording fakes.
//
// Calls block: the dispatcher runs them on a blocking thread.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_context.hpp"
#include "auth/identity.hpp"
#include "auth/signin_parts.hpp"
#include "runtime/result.hpp"

namespace virel::auth {

inline constexpr std::chrono::seconds kRedirectWait{120};

enum class SignInVariant { login, reauthenticate };

// One-shot hand-over of the redirect URL from the server's thread to the flow.
class RedirectSlot {
 public:
  enum class Outcome { delivered, timed_out, dropped };
  // The first call delivers; later ones are ignored.
  void deliver(std::string url);
  // The sender is gone without a URL.
  void drop();
  // Waits up to `limit` (real time).
  Outcome wait(std::chrono::steady_clock::duration limit);
  std::optional<std::string> url() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<std::string> url_;
  bool dropped_ = false;
};

struct SignInPorts {
  // The service origin of the login page and the desktop exchange (no trailing "/").
  std::string service_origin;
  // Starts the loopback server with the page; the callback delivers the browser's URL.
  std::function<Result<std::uint16_t>(std::string page, std::function<void(std::string)> on_url)> start_server;
  std::function<void(std::uint16_t port)> cancel_server;
  std::function<Status(const std::string& url)> open_browser;
  std::function<Status()> minimize_home;
  std::function<void()> restore_overlay_topmost;
  std::function<void()> queue_home_recovery;
  // Native texts: (locale, Russian source) -> text; locale resolution for the page's lang.
  std::function<std::string(std::string_view locale, std::string_view source)> lookup_text;
  std::function<std::string(std::string_view locale)> resolve_locale;
  // Fire-and-forget warm-up GET (10 s); null: none.
  std::function<void(std::string url)> warm;
  // Waits for the redirect; null: a real 120 s wait. Tests pass a manual clock here.
  std::function<RedirectSlot::Outcome(RedirectSlot&, std::chrono::seconds)> wait;
  RandomSource random;  // null: the system's secure source
};

// The program's ports: the loopback servers, the desktop opener, the service origin of the build
// (test builds also take VIREL_TEST_SERVICE_ORIGIN, https or loopback only); the window
// operations are filled in by the wiring.
std::string signin_service_origin();

// The sign-in flow. `previous` receives, when the flow stored a new bundle, the bundle that was
// stored just before (read under the token lock; nullopt inside when there was none), so that a
// re-authentication can put it back.
Result<AuthUser> run_oidc_login(AuthContext& ctx, const SignInPorts& ports, SignInVariant variant,
                                std::string_view caller_label, const std::optional<std::string>& ui_locale,
                                std::optional<std::optional<TokenBundle>>* previous = nullptr);

Result<AuthUser> keycloak_login(AuthContext& ctx, const SignInPorts& ports, std::string_view caller_label,
                                const std::optional<std::string>& ui_locale);
Result<AuthUser> keycloak_reauthenticate(AuthContext& ctx, const SignInPorts& ports, std::string_view caller_label,
                                         const std::optional<std::string>& ui_locale);

}  // namespace virel::auth
