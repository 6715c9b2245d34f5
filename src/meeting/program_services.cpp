/*
 * Binds the meeting lifecycle to the running program by filling one LifecycleServices with shared
 * objects and callbacks. The registry and the finishing set are process-wide, so every bundle
 * built here works on the same ones, while session, token and backend origin are looked up anew at
 * each call. Long work first takes a grant of owner, token and transition generation, and later
 * asks the matching check whether that session still holds.
 */
#include "meeting/program_services.hpp"

#include "auth/access_token.hpp"
#include "auth/auth_context.hpp"
#include "auth/backend.hpp"
#include "meeting/recovery_session.hpp"

namespace virel::meeting {

namespace {

// The transition counter is read on both sides of the token and owner lookups, so both belong to
// one session. With generation 4 before and 5 after, the grant is refused instead of pairing one
// user's id with another's token.
Result<RecoveryGrant> session_grant() {
  auto& ctx = auth::auth_context();
  const auto before = ctx.transitions().snapshot();
  if (before.in_progress != 0) return fail("session transition in progress");
  auto token = auth::current_access_token(ctx);
  if (!token) return fail(auth::token_failure_message(token.error()));
  auto owner = session_owner_id(ctx);
  if (!owner) return fail(owner.error());
  const auto after = ctx.transitions().snapshot();
  if (after.in_progress != 0 || after.generation != before.generation) return fail("session changed during recovery");
  return RecoveryGrant{*owner, *token, before.generation};
}

// An owner that cannot be read counts as a changed session, so callers stop rather than continue.
bool session_still_current(const std::string& owner, std::uint64_t generation) {
  auto& ctx = auth::auth_context();
  const auto now = ctx.transitions().snapshot();
  if (now.in_progress != 0 || now.generation != generation) return false;
  auto current = session_owner_id(ctx);
  return current && *current == owner;
}

}  // namespace

LifecycleServices program_lifecycle_services(shell::App& app, std::function<void(bool)> tray_recording) {
  LifecycleServices svc;
  svc.registry = &recovery_registry();
  svc.state = app.state().try_get<core::AppState>();
  auto environment = RecoveryRegistry::platform_environment();
  svc.app_data_dir = environment.app_data_dir;
  svc.credential_store = environment.credential_store;
  svc.finishing = &finishing_meetings();
  svc.session_grant = session_grant;
  svc.session_still_current = session_still_current;
  svc.session_owner = [] { return session_owner_id(auth::auth_context()); };
  svc.access_token = []() -> Result<std::string> {
    auto token = auth::current_access_token();
    if (!token) return fail(auth::token_failure_message(token.error()));
    return *token;
  };
  svc.backend_origin = [] { return auth::resolve_backend_url(); };
  svc.http = RecoveryHttp::standard();
  // Captures `app` by reference: it must outlive every copy of the services, including the one the
  // finish task carries.
  svc.emit = [&app](const std::string& event, const nlohmann::ordered_json& payload) { return app.emit(event, payload); };
  svc.sync_tray_recording = std::move(tray_recording);
  svc.clock = runtime::real_clock();
  return svc;
}

void spawn_meeting_finish_task(shell::App& app, FinishTaskInput input) {
  spawn_meeting_finish_task(program_lifecycle_services(app), std::move(input));
}

}  // namespace virel::meeting
