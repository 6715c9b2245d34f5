// The meetings whose deferred finish has not been handed over yet: a capture stop that leaves the
// waiting for the transcript's persistence to the finish task puts the meeting here, and the task
// takes it out once it has published the outcome. Finalisation, hand-off and repair keep away from
// a meeting while it is in the set.
#pragma once
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace virel::meeting {

class FinishingMeetings {
 public:
  void set(std::string_view meeting_id, bool on);
  bool contains(std::string_view meeting_id) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> ids_;
};

// The process-wide set.
FinishingMeetings& finishing_meetings();

inline void set_meeting_finishing(std::string_view meeting_id, bool on) { finishing_meetings().set(meeting_id, on); }
inline bool is_meeting_finishing(std::string_view meeting_id) { return finishing_meetings().contains(meeting_id); }

}  // namespace virel::meeting
