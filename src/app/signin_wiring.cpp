// Wiring of the sign-in subsystem (see signin_wiring.hpp).
#include "app/signin_wiring.hpp"

#include <future>

#include "app/home_window.hpp"
#include "app/shell_commands.hpp"
#include "app/signout_drain.hpp"
#include "app/window_helpers.hpp"
#include "auth/account_api.hpp"
#include "auth/auth_context.hpp"
#include "auth/backend.hpp"
#include "auth/loopback_server.hpp"
#include "auth/signin.hpp"
#include "auth/signin_parts.hpp"
#include "auth/signout.hpp"
#include "runtime/async_runtime.hpp"
#include "runtime/http_client.hpp"
#include "runtime/utf8.hpp"
#include "settings/native_localization.hpp"
#include "shell/desktop.hpp"
#include "shell/main_thread.hpp"

namespace virel::app {
namespace {

// A page handed in by the caller is served as it is, up to this size.
constexpr std::size_t kOAuthPageLimit = 64 * 1024;

// Built anew for each sign-in command. Several of the functions hold the application by reference,
// so the ports must not outlive it.
auth::SignInPorts signin_ports(shell::App& app) {
  auth::SignInPorts p;
  p.service_origin = auth::signin_service_origin();
  p.start_server = [](std::string page, std::function<void(std::string)> on_url) {
    return auth::loopback_servers().start(std::move(page), std::move(on_url));
  };
  p.cancel_server = [](std::uint16_t port) { auth::loopback_servers().cancel(port); };
  // The sign-in's own URL is built only from build settings: it goes straight to the opener.
  p.open_browser = [](const std::string& url) { return shell::desktop::open_with_desktop(url); };
  // Minimising runs on the main thread and is waited for, so the sign-in gets the real result, or
  // an error when the main thread can no longer reply.
  p.minimize_home = [&app]() -> Status {
    auto r = shell::run_on_main_blocking(app, [&app]() -> Status { return app.backend().minimize("home"); });
    if (r.outcome == shell::JobOutcome::disconnected) return fail(std::string("window update worker disconnected"));
    return r.status;
  };
  p.restore_overlay_topmost = [&app] { neighbours(app)->restore_overlay_topmost(app); };
  p.queue_home_recovery = [&app] { queue_home_recovery(app); };
  p.lookup_text = [](std::string_view locale, std::string_view source) {
    return settings::lookup_native_text(locale, source);
  };
  p.resolve_locale = [](std::string_view locale) { return settings::resolve_native_locale(locale); };
  // A request sent ahead whose response and errors are both ignored. It runs as a blocking task so
  // the sign-in does not wait for it, and the task owns its copy of the URL because it can outlive
  // this call. The timeout limits it to ten seconds.
  p.warm = [](std::string url) {
    runtime::shared_runtime().spawn_blocking([url = std::move(url)] {
      http::Request r;
      r.url = url;
      r.timeout = std::chrono::seconds(10);
      (void)auth::shared_http_client().send(r);
    });
  };
  return p;
}

core::CommandResult user_result(Result<auth::AuthUser> user) {
  if (!user) return fail(user.error());
  return auth::auth_user_value(*user);
}

core::CommandResult api_result(Result<auth::ApiJson> value) {
  if (!value) return fail(value.error());
  return std::move(*value);
}

auth::AccountApiPorts api_ports(shell::App& app) {
  auth::AccountApiPorts p;
  // The version is taken from the command's JSON answer; if that is an error or not text,
  // app_version keeps its default.
  if (auto version = get_app_version(app); version && version->is_string()) p.app_version = version->get<std::string>();
  return p;
}

// Hides the overlay through the window-surface worker and waits for its reply.
Status hide_overlay(shell::App& app) {
  // A promise cannot be copied, so it is held through a shared pointer, which lets the job that
  // captures it be copied.
  auto reply = std::make_shared<std::promise<Status>>();
  auto answer = reply->get_future();
  Status queued = neighbours(app)->enqueue_surface_job(app, [reply](shell::App& a) {
    reset_window_runtime(a);
    // The default status is success, so a missing overlay window counts as already hidden.
    Status hidden;
    if (find_webview_window(a, "main")) {
      auto r = shell::run_on_main_blocking(a, [&a]() -> Status { return a.backend().hide("main"); });
      hidden = r.outcome == shell::JobOutcome::disconnected ? fail(std::string("window update worker disconnected")) : r.status;
    }
    reply->set_value(hidden);
  });
  // A job that was not queued will never set the promise, so its error is returned here instead of
  // waiting for an answer.
  if (!queued) return queued;
  reply.reset();  // only the job holds the promise now: a dropped job closes the channel
  try {
    // Blocks until the surface worker has run the job. Calling this from a surface job would make
    // the worker wait for itself.
    return answer.get();
  } catch (const std::future_error&) {
    // Reached when the job was destroyed unrun, for instance when the worker stopped with it still
    // in the queue: the promise goes with it and get() throws.
    return fail(std::string("channel closed"));
  }
}

// The capture's stop body (the program starts only with it wired).
Status stop_capture_for_signout(shell::App& app, const core::StateRef& state) {
  // The services are looked up at the time of the call, so sign-out uses the stop body registered
  // then.
  auto services = app.state().try_get<core::CommandServices>();
  if (!services) return fail(std::string("internal error: the command services are not registered"));
  // The stop is issued in the name of the home window, whichever window asked for the sign-out.
  core::CommandEnv env{app, "home"};
  auto result = services->capture.stop_capture(env, state, std::nullopt);
  if (!result) return fail(result.error());
  return {};
}

}  // namespace

shell::OAuthHooks signin_oauth_hooks() {
  shell::OAuthHooks hooks;
  hooks.start = [](shell::App& app, shell::InvokeCall call) {
    // The built-in page is the default. A missing or null config or response keeps it; {response:
    // "done"} serves "done" instead, while a config of 5 is rejected.
    std::string page = auth::success_page("ru", auth::kSuccessTitle, auth::kSuccessHeading, auth::kSuccessReturn);
    if (auto config = call.args.find("config"); config != call.args.end() && !config->is_null()) {
      if (!config->is_object()) return call.reply.reject("invalid args `config` for command `start`: expected an object");
      if (auto response = config->find("response"); response != config->end() && !response->is_null()) {
        if (!response->is_string()) return call.reply.reject("invalid args `config` for command `start`: `response` must be text");
        const auto& text = response->get_ref<const std::string&>();
        // The limit counts bytes, not characters: 65536 bytes pass and 65537 do not.
        if (text.size() > kOAuthPageLimit || !utf8::is_valid(text))
          return call.reply.reject("invalid args `config` for command `start`: `response` too long or not UTF-8");
        page = text;
      }
    }
    // The label is copied into the callback, which runs after this call has been answered.
    // Redirect URLs go only to the window that started the server.
    auto port = auth::loopback_servers().start(std::move(page), [&app, label = call.window_label](std::string url) {
      app.emit_to(label, "oauth://url", core::Json(std::move(url)));
    });
    if (!port) return call.reply.reject("oauth server: " + port.error());
    call.reply.resolve(core::Json(*port));
  };
  hooks.cancel = [](shell::App&, shell::InvokeCall call) {
    auto port = call.args.find("port");
    // The range is tested on the 64-bit value before the cast. Without that, 65536 would wrap to 0
    // and 65537 to 1, naming a different port.
    if (port == call.args.end() || !port->is_number_integer() || port->get<std::int64_t>() < 0 ||
        port->get<std::int64_t>() > 65535)
      return call.reply.reject("invalid args `port` for command `cancel`: expected a port number");
    auth::loopback_servers().cancel(static_cast<std::uint16_t>(port->get<std::int64_t>()));
    // The answer is null whether or not a server was listening on that port.
    call.reply.resolve(core::Json(nullptr));
  };
  return hooks;
}

// Each command builds its ports when it is called and turns the result into a JSON answer or an
// error text.
void wire_signin(core::CommandServices& s, Neighbours&) {
  s.auth.keycloak_login = [](core::CommandEnv& env, core::StateRef, core::OptText locale) {
    return user_result(auth::keycloak_login(auth::auth_context(), signin_ports(env.app), env.window_label, locale));
  };
  s.auth.keycloak_reauthenticate = [](core::CommandEnv& env, core::StateRef, core::OptText locale) {
    return user_result(
        auth::keycloak_reauthenticate(auth::auth_context(), signin_ports(env.app), env.window_label, locale));
  };
  s.auth.keycloak_logout = [](core::CommandEnv& env, core::StateRef state) -> core::CommandResult {
    shell::App& app = env.app;
    // The ports are local and their functions refer to the application, which is enough because
    // they are handed to keycloak_logout for this call. The state handle is captured by value, so
    // the drain and the stop inside it work on the same meeting state.
    auth::SignOutPorts ports;
    ports.stop_overlay_motion = [&app] { neighbours(app)->stop_overlay_motion(app); };
    ports.drain_meeting = [&app, state] {
      // The drain is given the way to stop the capture as a function, so it decides itself when to
      // call it.
      drain_meeting_for_signout(*state, {[&app, state] { return stop_capture_for_signout(app, state); }, nullptr});
    };
    ports.hide_overlay = [&app] { return hide_overlay(app); };
    auto done = auth::keycloak_logout(auth::auth_context(), ports, env.window_label);
    if (!done) return fail(done.error());
    return core::Json(nullptr);
  };
  s.auth.hv_api_request = [](core::CommandEnv& env, std::string method, std::string path, std::optional<core::Json> body,
                             core::OptText key) {
    // The window label is passed on with the account and avatar requests; the localization request
    // below goes without it.
    return api_result(auth::hv_api_request(api_ports(env.app), env.window_label, method, path, body, key));
  };
  s.auth.hv_upload_avatar = [](core::CommandEnv& env, std::string file_name, std::string mime, std::string data) {
    return api_result(auth::hv_upload_avatar(api_ports(env.app), env.window_label, file_name, mime, data));
  };
  s.auth.hv_delete_avatar = [](core::CommandEnv& env) {
    return api_result(auth::hv_delete_avatar(api_ports(env.app), env.window_label));
  };
  s.auth.hv_localization_request = [](core::CommandEnv& env, std::string locale) {
    return api_result(auth::hv_localization_request(api_ports(env.app), locale));
  };
}

}  // namespace virel::app
