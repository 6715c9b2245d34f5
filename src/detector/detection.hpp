// One scan of the meeting detector and its decision: the process table, the audio sessions
// grouped by known application, the candidate, the hold rule that offers one meeting once, and the
// limiter shared by the detector's warnings.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "detector/known_apps.hpp"
#include "platform/audio_sessions.hpp"
#include "platform/processes.hpp"
#include "runtime/result.hpp"

namespace virel::detector {

using SteadyTime = std::chrono::steady_clock::time_point;

struct ProcessEntry {
  std::string name;  // lower-cased, valid UTF-8
  std::uint32_t parent_pid = 0;
};
using ProcessTable = std::unordered_map<std::uint32_t, ProcessEntry>;

// Full Unicode lower-casing; invalid UTF-8 becomes U+FFFD first.
std::string lower_name(std::string_view raw);
// A later record with the same pid replaces the earlier one.
ProcessTable build_process_table(const std::vector<platform::ProcessRecord>& records);

// How many processes a session's chain may span: the session's own process and four ancestors.
inline constexpr int kChainLength = 5;

// The known application a process belongs to: its own name, else, through host processes, one
// of its ancestors; at most five processes (the process and four ancestors).
std::optional<AppId> resolve_application(std::uint32_t pid, const ProcessTable& table);

using SessionSets = std::map<AppId, std::set<std::string>>;
struct SessionMaps {
  SessionSets capture, render;
};
// Active sessions with a pid that resolves, grouped per flow by application. A session is the
// device plus the stream's own pid, so a stream re-opened on the same device is the same session.
SessionMaps group_sessions(const std::vector<platform::AudioSessionInfo>& sessions, const ProcessTable& table);
std::string session_identifier(const platform::AudioSessionInfo& session);

struct MeetingCandidate {
  AppId app_id = 0;
  std::set<std::string> session_ids;  // the application's active capture sessions
  bool operator==(const MeetingCandidate&) const = default;
};

// The lowest id with capture sessions (for messengers and browsers, render sessions too).
std::optional<MeetingCandidate> choose_candidate(const SessionMaps& maps);

using ScanResult = Result<std::optional<MeetingCandidate>>;

// What one scan reads; the program uses /proc and libpulse, tests a fake.
class ScanSources {
 public:
  virtual ~ScanSources() = default;
  virtual Result<std::vector<platform::ProcessRecord>> processes() = 0;
  virtual Result<std::vector<platform::AudioSessionInfo>> sessions() = 0;
};
ScanResult scan_meeting_audio(ScanSources& sources);

struct MeetingDetection {
  std::optional<MeetingCandidate> last_candidate;
  std::optional<SteadyTime> absent_since;
  bool prompted = false;
  void forget() { *this = MeetingDetection{}; }
};

inline constexpr auto kAbsenceLimit = std::chrono::seconds(30);
inline constexpr auto kWarningInterval = std::chrono::seconds(60);

// The hold rule; true when the prompt is to be offered now.
bool update_meeting_detection(MeetingDetection& detection, const std::optional<MeetingCandidate>& candidate,
                              SteadyTime now);

// At most one warning per minute, shared by the scan and the prompt-show warnings.
struct WarningLimiter {
  std::optional<SteadyTime> last_warned;
  // True (and remembers `now`) when a warning may be written now.
  bool allow(SteadyTime now);
};

}  // namespace virel::detector
