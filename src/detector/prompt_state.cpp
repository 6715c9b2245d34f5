#include "detector/prompt_state.hpp"

#include "shell/app.hpp"

namespace virel::detector {

std::shared_ptr<MeetingPromptState> try_meeting_prompt_state(shell::App& app) {
  return app.state().try_get<MeetingPromptState>();
}

}  // namespace virel::detector
