#include "app/coach_wiring.hpp"

#include <memory>

#include "coach/coach_stream.hpp"

namespace virel::app {
namespace {

CommandResult coach_stream_command(CommandEnv&, const StateRef& state, const std::string& session, CoachStreamArgs a,
                                   const coach::CoachDeps& deps) {
  // The call registers itself before any check, so even a refused call cancels the one before.
  auto cancel = std::make_shared<coach::CoachCancel>();
  std::optional<CoachRequest> previous;
  state->with([&](AppStateFields& f) {
    previous = std::exchange(f.coach_request, CoachRequest{a.client_request_id, CancelOnDrop([cancel] { cancel->fire(); })});
  });
  previous.reset();  // outside the lock: cancels the older call

  coach::CoachStateAccess access;
  access.current_meeting_id = [state] { return state->with([](AppStateFields& f) { return f.current_meeting_id; }); };
  access.capture_state = [state] {
    return state->with([](AppStateFields& f) { return std::tuple{f.running, f.mic_ok, f.loopback_ok}; });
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
  return Json(nullptr);
}

}  // namespace

void wire_coach(CommandServices& s) {
  s.coach.coach_stream = [](CommandEnv& env, StateRef state, std::string session, CoachStreamArgs args) {
    return coach_stream_command(env, state, session, std::move(args), coach::program_coach_deps());
  };
}

}  // namespace virel::app
