/*
 * Keeps meeting ids in one mutex-guarded set; adding an id twice or removing an absent one changes
 * nothing.
 */
#include "meeting/finishing_meetings.hpp"

namespace virel::meeting {

void FinishingMeetings::set(std::string_view meeting_id, bool on) {
  std::lock_guard guard(mutex_);
  if (on) {
    ids_.emplace(meeting_id);
  } else if (auto it = ids_.find(meeting_id); it != ids_.end()) {
    // Erased through the iterator, as C++20 sets cannot erase by string_view.
    ids_.erase(it);
  }
}

bool FinishingMeetings::contains(std::string_view meeting_id) const {
  std::lock_guard guard(mutex_);
  return ids_.find(meeting_id) != ids_.end();
}

FinishingMeetings& finishing_meetings() {
  static FinishingMeetings set;
  return set;
}

}  // namespace virel::meeting
