/*
 * Connects the coach_stream command to the coach. A call first replaces the request stored in the
 * application state, which cancels the previous call, then moves its arguments into a question and
 * runs it. Answer messages go out through the page's channel while the command itself returns only
 * null or an error.
 */
#include "app/coach_wiring.hpp"

#include <memory>

#include "coach/coach_stream.hpp"

namespace virel::app {
namespace {

core::CommandResult coach_stream_command(core::CommandEnv&, const core::StateRef& state, const std::string& session, core::CoachStreamArgs a,
                                   const coach::CoachDeps& deps) {
  // The call registers itself before any check, so even a refused call cancels the one before.
  auto cancel = std::make_shared<coach::CoachCancel>();
  std::optional<core::CoachRequest> previous;
  state->with([&](core::AppStateFields& f) {
    // The request id is copied here, before it is moved into the question further down. The stored
    // entry shares ownership of the cancel flag, so dropping the entry after this call has
    // returned still finds the flag alive.
    previous = std::exchange(f.coach_request, core::CoachRequest{a.client_request_id, core::CancelOnDrop([cancel] { cancel->fire(); })});
  });
  previous.reset();  // outside the lock: cancels the older call

  coach::CoachStateAccess access;
  // Both accessors read the state under its lock each time they are called, so the coach sees the
  // current meeting and capture flags, not those from the start of the question.
  access.current_meeting_id = [state] { return state->with([](core::AppStateFields& f) { return f.current_meeting_id; }); };
  access.capture_state = [state] {
    return state->with([](core::AppStateFields& f) { return std::tuple{f.running, f.mic_ok, f.loopback_ok}; });
  };
  coach::CoachQuestion q;
  q.button = std::move(a.button);
  q.transcript = std::move(a.transcript);
  q.user_mode = std::move(a.user_mode);
  q.freeform_text = std::move(a.freeform_text);
  q.stt_language_hints = std::move(a.stt_language_hints);
  q.chat_history = std::move(a.chat_history);
  q.smart = a.smart;
  q.image_b64 = std::move(a.image_b64);
  q.profile_id = std::move(a.profile_id);
  q.diagnostic_session_id = std::move(a.diagnostic_session_id);
  q.client_request_id = std::move(a.client_request_id);
  q.latest_k_event_id = std::move(a.latest_k_event_id);
  q.context_sequence = a.context_sequence;
  q.context_contract = std::move(a.context_contract);
  q.context_complete = a.context_complete;
  shell::Channel channel = a.on_event;
  auto sink = [channel](const coach::OrderedJson& message) { (void)channel.send(message); };
  auto done = coach::run_coach_question(deps, access, session, std::move(q), sink, *cancel);
  if (!done) return fail(done.error());
  return core::Json(nullptr);
}

}  // namespace

void wire_coach(core::CommandServices& s) {
  s.coach.coach_stream = [](core::CommandEnv& env, core::StateRef state, std::string session, core::CoachStreamArgs args) {
    return coach_stream_command(env, state, session, std::move(args), coach::program_coach_deps());
  };
}

}  // namespace virel::app
