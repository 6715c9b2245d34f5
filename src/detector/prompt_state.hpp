// MeetingPromptState: the meeting prompt's shared flags, without a lock. Every field is an atomic
// changed by single atomic operations; the generation ties the prompt's tasks to one showing, so
// a late task of an earlier showing never closes or raises a newer prompt.
//
// Service for other subsystems: try_meeting_prompt_state(app) and the hide rule (hide()), e.g.
// the surfaces toggle: `if (auto s = try_meeting_prompt_state(app)) s->hide();` then close the
// window with the prompt's close_meeting_prompt.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

namespace virel::shell {
class App;
}

namespace virel::detector {

struct MeetingPromptState {
  explicit MeetingPromptState(bool suggestions_enabled = true) : enabled(suggestions_enabled) {}

  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> enabled;               // the quick setting meeting_start_suggestions
  std::atomic<bool> authenticated{false};  // a user is signed in (home window)
  std::atomic<bool> available{false};      // a meeting start may be offered (home window)
  std::atomic<bool> pending_start{false};  // an accepted prompt waits for the home window
  std::atomic<bool> shown{false};          // the prompt is shown or being shown
  std::atomic<bool> exiting{false};        // the program is leaving

  // The hide rule: release `shown`; when it was held, move the generation on.
  void hide() {
    if (shown.exchange(false)) generation.fetch_add(1);
  }
  // The switches that must all be on for a prompt to be offered or accepted.
  bool may_offer() const { return enabled.load() && authenticated.load() && available.load(); }
};

// The registered state, or none before set-up registers it.
std::shared_ptr<MeetingPromptState> try_meeting_prompt_state(shell::App& app);

}  // namespace virel::detector
