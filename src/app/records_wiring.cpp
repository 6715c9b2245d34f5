/*
 * Connects the coach's record, attachment, account-deletion and knowledge-base commands to the
 * running program. Each command body builds a fresh port, a bundle of callbacks for sign-in,
 * meeting lifecycle, HTTP and time, and hands it to the coach function that does the work. The
 * port holds no session data beyond the client session id and the state reference; tokens and
 * origins are looked up when a callback is called. Errors travel back unchanged as the command's
 * result.
 */
#include "app/records_wiring.hpp"

#include <thread>

#include "auth/access_token.hpp"
#include "auth/auth_context.hpp"
#include "auth/backend.hpp"
#include "coach/account_deletion.hpp"
#include "coach/attachments.hpp"
#include "coach/coach_recovery.hpp"
#include "coach/context_receipt.hpp"
#include "coach/knowledge_base.hpp"
#include "coach/meetings_proxy.hpp"
#include "meeting/meeting_finish.hpp"
#include "meeting/program_services.hpp"
#include "meeting/recovery_repair.hpp"

namespace virel::app {

// Several callbacks keep a reference to the app, so neither the port nor a copy of it may outlive
// the app. The state reference and the session id are held by the callbacks themselves and stay
// valid after this function returns.
coach::RecordsPort program_records_port(shell::App& app, core::StateRef state, std::string client_session_id) {
  coach::RecordsPort port;
  port.backend_origin = [] { return auth::resolve_backend_url(); };
  port.app_secret = [] { return auth::resolve_app_secret(); };
  port.client_session_id = [id = std::move(client_session_id)] { return id; };
  port.access_token = [] { return auth::current_access_token(); };
  // Owner and token are taken from one grant, so they belong to the same session. Fetching them in
  // two separate calls could pair one account's owner with another's token if the sign-in changed
  // in between.
  port.owner_token = [&app]() -> Result<coach::OwnerToken> {
    auto grant = meeting::program_lifecycle_services(app).session_grant();
    if (!grant) return fail(grant.error());
    return coach::OwnerToken{grant->owner, grant->token};
  };
  port.take_reauth_token = []() -> Result<std::string> {
    auto& ctx = auth::auth_context();
    // Freshness is judged by the auth context's own clock rather than by the port's now(), so the
    // proof is compared with the time source of the layer that keeps it.
    auto proof = ctx.reauth_proof().take_fresh(ctx.now());
    if (!proof) return fail(proof.error());
    return proof->id_token;
  };
  port.wait_recovery_handoff = [&app] { return meeting::wait_recovery_handoff(meeting::program_lifecycle_services(app)); };
  port.purge_local_meeting_data = [&app](const std::string& owner) {
    return meeting::purge_local_meeting_data(meeting::program_lifecycle_services(app), owner);
  };
  port.current_meeting_id = [state]() -> std::optional<std::string> {
    if (!state) return std::nullopt;
    // The inner lambda returns by value, so the caller gets its own copy of the id and no
    // reference into the shared fields escapes from with().
    return state->with([](core::AppStateFields& f) { return f.current_meeting_id; });
  };
  port.context_contract = [](const std::string& token, const std::string& session) -> Status {
    // The dependencies are built anew on each call, and the origin is read from them and trimmed
    // before use, so this request does not go through the port's backend_origin.
    auto deps = coach::program_coach_deps();
    return coach::fetch_coach_context_contract(deps, coach::trim_origin(deps.backend_url()), token, session, nullptr);
  };
  port.receipt_valid = [](const coach::Json& receipt) { return coach::context_receipt_valid(receipt); };
  port.send = [](const http::Request& request) { return auth::shared_http_client().send(request); };
  port.send_streaming = [](const http::Request& request, const http::HeadCallback& head, const http::DataCallback& data) {
    return auth::shared_http_client().send_streaming(request, head, data);
  };
  // A steady clock suits measuring waits and deadlines, as it never jumps back; its values are not
  // calendar times and must not be stored or sent as such.
  port.now = [] { return std::chrono::steady_clock::now(); };
  port.sleep = [](std::chrono::nanoseconds pause) { std::this_thread::sleep_for(pause); };
  return port;
}

void wire_records(core::CommandServices& s, Neighbours&) {
  s.coach.meetings_api_request = [](core::CommandEnv& env, core::StateRef state, std::string session, std::string method,
                                    std::string path, std::optional<core::Json> body) -> core::CommandResult {
    // This is the one command here that passes the state on. The others give a null state, so
    // current_meeting_id yields nothing in their ports.
    auto port = program_records_port(env.app, state, std::move(session));
    return coach::meetings_api_request(port, env.window_label, method, path, body);
  };
  s.coach.prepare_next_meeting = [](core::CommandEnv& env) -> core::CommandResult {
    auto port = program_records_port(env.app, nullptr, {});
    // Success carries no value, so the command answers with JSON null; only a failure has content
    // to pass on.
    if (auto ready = coach::prepare_next_meeting(port, env.window_label); !ready) return fail(ready.error());
    return core::Json(nullptr);
  };
  s.coach.account_deletion_api_request = [](core::CommandEnv& env, std::string method, std::string path,
                                            std::optional<core::Json> body, core::OptText key) -> core::CommandResult {
    auto port = program_records_port(env.app, nullptr, {});
    return coach::account_deletion_api_request(port, env.window_label, method, path, body, key);
  };
  s.coach.meeting_ask_with_attachments = [](core::CommandEnv& env, std::string session, std::string meeting,
                                            std::string question, std::string user_mode,
                                            std::vector<core::AttachmentFile> files, core::OptText contract,
                                            core::OptText request_id) -> core::CommandResult {
    std::vector<coach::AttachmentUpload> uploads;
    uploads.reserve(files.size());
    // The strings are moved rather than copied, as the base64 data of an attachment can be large.
    // The initialiser is positional, so its order must follow the fields of AttachmentUpload:
    // name, data, media type.
    for (auto& f : files)
      uploads.push_back({std::move(f.name), std::move(f.data_base64), std::move(f.media_type)});
    files.clear();
    auto port = program_records_port(env.app, nullptr, std::move(session));
    return coach::meeting_ask_with_attachments(port, env.window_label, meeting, question, user_mode, std::move(uploads),
                                               contract, request_id);
  };
  s.coach.meeting_attachment_text = [](core::CommandEnv& env, std::string meeting, std::string attachment) {
    // The temporary port lives until the full expression ends, which covers the whole call;
    // nothing started by the call may keep a reference to it afterwards.
    return coach::meeting_attachment_text(program_records_port(env.app, nullptr, {}), env.window_label, meeting, attachment);
  };
  s.coach.meeting_attachment_content = [](core::CommandEnv& env, std::string meeting, std::string attachment) -> core::CommandResult {
    auto content =
        coach::meeting_attachment_content(program_records_port(env.app, nullptr, {}), env.window_label, meeting, attachment);
    if (!content) return fail(content.error());
    // The content is moved out only after the error check, because dereferencing a failed result
    // is not allowed.
    return core::Json(std::move(*content));
  };
  // The knowledge-base commands pass a profile and, unlike the commands above, no window label, so
  // the coach functions cannot tell from their arguments which window asked.
  s.coach.kb_list = [](core::CommandEnv& env, std::string profile) {
    return coach::kb_list(program_records_port(env.app, nullptr, {}), profile);
  };
  s.coach.kb_usage = [](core::CommandEnv& env, std::string profile) {
    return coach::kb_usage(program_records_port(env.app, nullptr, {}), profile);
  };
  s.coach.kb_doc_text = [](core::CommandEnv& env, std::string doc, std::string profile) {
    return coach::kb_doc_text(program_records_port(env.app, nullptr, {}), doc, profile);
  };
  s.coach.kb_delete = [](core::CommandEnv& env, std::string doc, std::string profile) {
    return coach::kb_delete(program_records_port(env.app, nullptr, {}), doc, profile);
  };
  s.coach.kb_upload = [](core::CommandEnv& env, std::string name, std::string data, std::string profile) {
    return coach::kb_upload(program_records_port(env.app, nullptr, {}), name, data, profile);
  };
}

}  // namespace virel::app
