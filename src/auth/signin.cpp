// Browser sign-in and re-authentication (see signin.hpp).
#include "auth/signin.hpp"

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "auth/access_token.hpp"
#include "auth/backend.hpp"
#include "auth/http_text.hpp"
#include "auth/session.hpp"
#include "runtime/http_client.hpp"
#include "runtime/log.hpp"

namespace virel::auth {
namespace {

// Runs the browser sign-in from the first random value to the stored tokens. run_oidc_login starts
// the loopback server, opens the browser, waits on a RedirectSlot that the server's thread fills,
// checks the redirect, exchanges the code and stores the bundle last. keycloak_login is that flow
// alone; keycloak_reauthenticate adds a comparison with the account signed in before and puts the
// earlier bundle back when the attempt fails after reaching the store. Cleanup undoes what has
// been set up so far on each way out, and the token lock covers the store access at the end, not
// the network steps.
constexpr std::string_view kLogTarget = "virel_assistant_lib::auth";
constexpr std::string_view kHomeOnly = "unauthorized: home window only";

// Runs its action once on every way out of a scope.
class Cleanup {
 public:
  // The action runs in a destructor, so it must not throw.
  explicit Cleanup(std::function<void()> action) : action_(std::move(action)) {}
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  ~Cleanup() {
    if (action_) action_();
  }
  // Drops the old action without running it; a replacement has to repeat whatever of the old work
  // is still due.
  void replace(std::function<void()> action) { action_ = std::move(action); }

 private:
  std::function<void()> action_;
};

std::string page_text(const SignInPorts& ports, std::string_view locale, std::string_view source) {
  // Without a lookup the source text itself is shown, so the page is in Russian.
  return ports.lookup_text ? ports.lookup_text(locale, source) : std::string(source);
}

// Runs `job` on a thread of its own and waits for it; a thread that cannot start is the
// task's join error.
Status run_joined(const std::function<Status()>& job) {
  // The worker writes this and the join makes the write visible here. The catch covers starting
  // and joining the thread; the job reports its own failures through its Status.
  Status result;
  try {
    std::thread worker([&] { result = job(); });
    worker.join();
  } catch (const std::exception& e) {
    return fail(std::string("join: ") + e.what());
  }
  return result;
}

Result<TokenBundle> exchange_code(AuthContext& ctx, const SignInPorts& ports, const std::string& code,
                                  const std::string& verifier, const std::string& redirect_uri) {
  // redirect_uri has to be the very string sent in the browser URL, and the verifier the one whose
  // challenge went there; OAuth servers compare both.
  nlohmann::json body = {{"code", code}, {"code_verifier", verifier}, {"redirect_uri", redirect_uri}};  // sorted keys
  http::Request request;
  request.method = "POST";
  request.url = ports.service_origin + "/api/v1/auth/desktop/exchange";
  request.headers.push_back({"Content-Type", "application/json"});
  // With the replace handler, invalid UTF-8 in a value becomes a replacement character; the
  // default handler would throw.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto response = shared_http_client().send(request);
  if (!response) {
    const std::string& error = response.error();
    if (error.starts_with("read body: ")) return fail("token body: " + error.substr(11));
    return fail("token request: " + error);
  }
  if (!response->ok())
    return fail(fmt::format("token endpoint {}: {}", response->status, quote_error_body(response->body, {code, verifier})));
  return read_token_response(response->body, ctx.now());
}

}  // namespace

void RedirectSlot::deliver(std::string url) {
  {
    std::lock_guard lock(mutex_);
    // Once set, the URL is never changed, and a slot that was dropped stays empty. A browser that
    // requests the page twice therefore cannot alter what the flow reads.
    if (url_ || dropped_) return;
    url_ = std::move(url);
  }
  cv_.notify_all();
}

void RedirectSlot::drop() {
  {
    std::lock_guard lock(mutex_);
    // A URL that has arrived wins over the sender's end, so a server that delivers and then goes
    // away still counts as delivered.
    if (url_) return;
    dropped_ = true;
  }
  cv_.notify_all();
}

RedirectSlot::Outcome RedirectSlot::wait(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping, so a URL that arrived before the wait is not missed,
  // and again after each wake-up, so a spurious one does not end the wait.
  bool done = cv_.wait_for(lock, limit, [&] { return url_.has_value() || dropped_; });
  if (!done) return Outcome::timed_out;
  return url_ ? Outcome::delivered : Outcome::dropped;
}

std::optional<std::string> RedirectSlot::url() const {
  std::lock_guard lock(mutex_);
  return url_;
}

std::string signin_service_origin() {
  // Trailing slashes are stripped at the end because callers append paths that begin with one: an
  // origin ending in "//" loses both before "/login" is added.
  std::string origin = builtin_backend_values().account_api_origin;
#ifdef VIREL_TEST_HOOKS
  // Test builds only: end-to-end runs point the sign-in at the stand-in's port.
  if (const char* test_origin = std::getenv("VIREL_TEST_SERVICE_ORIGIN");
      test_origin != nullptr && is_acceptable_origin(test_origin))
    origin = test_origin;
#endif
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

Result<AuthUser> run_oidc_login(AuthContext& ctx, const SignInPorts& ports, SignInVariant variant,
                                std::string_view caller_label, const std::optional<std::string>& ui_locale,
                                std::optional<std::optional<TokenBundle>>* previous) {
  if (caller_label != "home") return fail(std::string(kHomeOnly));
  ctx.transitions().begin();
  // Pairs with begin() above. From here on each return ends the transition, including the early
  // ones for failed random numbers.
  Cleanup cleanup([&] { ctx.transitions().end(); });

  RandomSource random = ports.random ? ports.random : system_random();
  auto verifier = make_code_verifier(random);
  if (!verifier) return fail(verifier.error());
  const std::string challenge = code_challenge(*verifier);
  auto state = make_state(random);
  if (!state) return fail(state.error());
  const std::string locale = signin_locale(ui_locale);

  const std::string login_page = ports.service_origin + "/login";
  if (ports.warm) {
    ports.warm(login_page);
    ports.warm(ctx.identity().userinfo_endpoint());
  }

  const std::string lang = ports.resolve_locale ? ports.resolve_locale(locale) : locale;
  std::string page = success_page(lang, page_text(ports, locale, kSuccessTitle), page_text(ports, locale, kSuccessHeading),
                                  page_text(ports, locale, kSuccessReturn));
  // Shared with the server's callback, because a request may still arrive on the server's thread
  // after this function has given up waiting.
  auto slot = std::make_shared<RedirectSlot>();
  auto port = ports.start_server(std::move(page), [slot](std::string url) { slot->deliver(std::move(url)); });
  if (!port) return fail("oauth server: " + port.error());
  const std::uint16_t armed_port = *port;
  // From here on the listener must be stopped too. The port is copied; ctx and ports are the
  // caller's and outlive this scope. The transition ends last, after the server is gone.
  cleanup.replace([&ctx, &ports, armed_port] {
    if (ports.cancel_server) ports.cancel_server(armed_port);
    ctx.transitions().end();
  });

  // Built from the port the system picked, so the server has to be running before the browser URL
  // can be composed.
  const std::string redirect_uri = redirect_uri_for(armed_port);
  const std::string browser_url = variant == SignInVariant::login
                                      ? login_browser_url(login_page, redirect_uri, *state, challenge, locale)
                                      : reauth_browser_url(ctx.identity().oidc_base(), redirect_uri, *state, challenge, locale);
  if (auto opened = ports.open_browser(browser_url); !opened) {
    // The page can only say that sign-in is unavailable; the reason belongs in the log (the
    // address itself carries the request's state and challenge, so it stays out).
    log::emit_with(log::Level::warn, kLogTarget, {log::field("error", opened.error())},
                   "keycloak_login: the browser could not be opened");
    return fail("open browser: " + opened.error());
  }

  if (ports.minimize_home) {
    // The sign-in goes on in the browser whether or not the window could be minimized.
    if (auto minimized = ports.minimize_home(); !minimized)
      log::write(log::Level::warn, kLogTarget, "keycloak_login: minimize home failed (non-fatal)");
  }
  if (ports.restore_overlay_topmost) ports.restore_overlay_topmost();
  // Recovery of the home window is added only after the browser has opened, since a failed opening
  // returns before the window is touched. It runs after success as well as after failure.
  cleanup.replace([&ctx, &ports, armed_port] {
    if (ports.queue_home_recovery) ports.queue_home_recovery();
    if (ports.cancel_server) ports.cancel_server(armed_port);
    ctx.transitions().end();
  });

  auto outcome = ports.wait ? ports.wait(*slot, kRedirectWait) : slot->wait(kRedirectWait);
  if (outcome == RedirectSlot::Outcome::timed_out) return fail("login timeout (120 s)");
  if (outcome == RedirectSlot::Outcome::dropped) return fail("oauth receiver dropped");
  // Dereferencing holds because "delivered" means the slot has a URL and nothing clears it; a wait
  // supplied through the ports must keep to that.
  const std::string redirect = *slot->url();

  auto parsed = parse_redirect_url(redirect);
  if (!parsed) return fail("redirect URL parse: " + parsed.error());
  if (auto origin = check_redirect_origin(*parsed, armed_port); !origin) return fail(origin.error());
  auto query = parse_redirect_query(parsed->query.value_or(""));
  // A missing state becomes an empty string, which never equals the encoding of 32 random bytes,
  // so it fails like a wrong one.
  std::string got_state = query.contains("state") ? query["state"] : std::string();
  // Compared before "error" and "code" are looked at, so a redirect that does not belong to this
  // attempt can neither supply a code nor choose the error text.
  if (!constant_time_equal(got_state, *state)) return fail("state mismatch — possible CSRF");
  if (auto error = query.find("error"); error != query.end()) {
    auto description = query.find("error_description");
    return fail(fmt::format("keycloak error: {} — {}", error->second,
                            description != query.end() ? description->second : std::string("unknown error")));
  }
  auto code = query.find("code");
  if (code == query.end()) return fail("no authorization code in redirect");

  // Done without the token lock, so a slow exchange does not hold up other users of the stored
  // session.
  auto bundle = exchange_code(ctx, ports, code->second, *verifier, redirect_uri);
  if (!bundle) return fail(bundle.error());

  // The user is resolved before anything is stored: a sign-in that fails at any step leaves the
  // stored session as it was (none, or the previous one), so the next start is not signed in by
  // a half-finished attempt.
  Result<AuthUser> user = fail(std::string());
  std::optional<AuthUser> from_token;
  // An ID token that does not decode is not fatal: it is logged, from_token stays empty and
  // userinfo is asked with the new access token.
  if (bundle->id_token) {
    auto decoded = decode_id_token(*bundle->id_token, true, ctx.identity(), ctx.now());
    if (decoded) {
      from_token = std::move(*decoded);
    } else {
      log::write(log::Level::debug, kLogTarget,
                 fmt::format("keycloak_login: id_token decode failed ({}) — userinfo fallback", decoded.error()));
    }
  }
  if (from_token) {
    user = std::move(*from_token);
  } else {
    auto info = fetch_userinfo(ctx, bundle->access_token);
    user = info ? Result<AuthUser>(std::move(*info)) : Result<AuthUser>(fail(info.error().message));
  }
  if (!user) return fail(user.error());

  // Held from reading the old bundle until the new one is written, so `previous` is what this
  // write replaces and no refresh slips in between.
  std::lock_guard token_guard(ctx.token_lock());
  // Filled before the write, so the caller also gets the old bundle back to restore when
  // persisting fails.
  if (previous) {
    auto before = ctx.tokens().read_token_bundle();
    *previous = before ? *before : std::optional<TokenBundle>();
  }
  if (auto persisted = ctx.tokens().persist_token_bundle(*bundle); !persisted) return fail(persisted.error());
  log::write(log::Level::info, kLogTarget, "keycloak_login: authenticated");
  return user;
}

Result<AuthUser> keycloak_login(AuthContext& ctx, const SignInPorts& ports, std::string_view caller_label,
                                const std::optional<std::string>& ui_locale) {
  // A proof from an earlier re-authentication does not carry over into a new sign-in, even one
  // that fails.
  ctx.reauth_proof().clear();
  return run_oidc_login(ctx, ports, SignInVariant::login, caller_label, ui_locale);
}

namespace {

// Puts `previous` back as the stored session (none: removes the stored one). Errors as the
// re-authentication reports them.
Status restore_previous(AuthContext& ctx, const std::optional<TokenBundle>& previous) {
  Status restored = run_joined([&]() -> Status {
    // Taken inside the job because the lock belongs to a thread: clear_stored_session, called on
    // the same worker, finds it held and does not lock again.
    std::lock_guard token_guard(ctx.token_lock());
    if (previous) return ctx.tokens().persist_token_bundle(*previous);
    return clear_stored_session(ctx);
  });
  if (!restored && restored.error().starts_with("join: "))
    return fail("session restore task failed: " + restored.error().substr(6));
  return restored;
}

}  // namespace

Result<AuthUser> keycloak_reauthenticate(AuthContext& ctx, const SignInPorts& ports, std::string_view caller_label,
                                         const std::optional<std::string>& ui_locale) {
  ctx.reauth_proof().clear();
  // The stored account must be identifiable before the browser opens; without a decodable ID token
  // there would be no sub to compare the new sign-in with.
  auto stored = ctx.tokens().read_token_bundle();
  if (!stored) return fail(stored.error());
  if (!*stored) return fail("current session is unavailable");
  if (!(*stored)->id_token) return fail("current session cannot be bound to reauthentication");
  auto kept = decode_id_token(*(*stored)->id_token, false, ctx.identity(), ctx.now());
  if (!kept) return fail("current session cannot be bound to reauthentication");

  // The outer optional tells whether the flow got as far as the store, the inner one whether a
  // bundle was there. If the outer is empty, give_back reports the error and leaves the store
  // alone.
  std::optional<std::optional<TokenBundle>> previous;
  // Restores only when the attempt stored a new bundle, and then the bundle it replaced.
  auto give_back = [&](std::string error) -> Result<AuthUser> {
    if (previous) {
      // A failed restoration is reported in place of the original error, because it decides which
      // session is now stored.
      if (auto restored = restore_previous(ctx, *previous); !restored) error = restored.error();
    }
    ctx.reauth_proof().clear();
    return fail(std::move(error));
  };

  auto user = run_oidc_login(ctx, ports, SignInVariant::reauthenticate, caller_label, ui_locale, &previous);
  if (!user) return give_back(user.error());
  // By now the other account's tokens are already stored, so refusing it means putting the earlier
  // bundle back, not just returning an error.
  if (user->sub != kept->sub) return give_back("Подтвердите вход в тот же аккаунт.");
  auto fresh = ctx.tokens().read_token_bundle();
  if (!fresh) return give_back(fresh.error());
  if (!*fresh) return give_back("fresh reauthentication did not persist a session");
  if (!(*fresh)->id_token) return give_back("fresh reauthentication did not return an ID token");
  // Reached only after the same account has signed in again. The proof takes the ID token as read
  // back from the store, with the current time.
  ctx.reauth_proof().store(ReauthProof{*(*fresh)->id_token, ctx.now()});
  return user;
}

}  // namespace virel::auth
