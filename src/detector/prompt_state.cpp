/*
 * Stores the meeting prompt in the app's managed state, finds it there by type, and hides it
 * through that lookup.
 */
#include "detector/prompt_state.hpp"

#include "detector/prompt.hpp"

#include "shell/app.hpp"

namespace virel::detector {

std::shared_ptr<MeetingPromptState> try_meeting_prompt_state(shell::App& app) {
  return app.state().try_get<MeetingPromptState>();
}

void register_meeting_prompt(shell::App& app, std::shared_ptr<MeetingPrompt> prompt) {
  app.state().manage(std::move(prompt));
}

std::shared_ptr<MeetingPrompt> find_meeting_prompt(shell::App& app) { return app.state().try_get<MeetingPrompt>(); }

void hide_meeting_prompt(shell::App& app) {
  auto prompt = find_meeting_prompt(app);
  if (!prompt) return;
  // The state is hidden before the window closes; with no prompt registered, neither step runs.
  prompt->state()->hide();
  prompt->close();
}

}  // namespace virel::detector
