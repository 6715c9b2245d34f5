/*
 * Turns one reading of processes and audio sessions into at most one meeting candidate, then
 * decides over successive scans whether to offer it. Sessions are traced to an application through
 * the process table, grouped by flow and reduced to the lowest id that qualifies. The decision
 * keeps its memory in the caller's MeetingDetection and takes no lock.
 */
#include "detector/detection.hpp"

#include <glib.h>

#include "runtime/utf8.hpp"

namespace virel::detector {

namespace {

constexpr int kMaxChain = kChainLength;

// Whole elapsed time; a reading earlier than `since` has not elapsed at all.
bool at_least(SteadyTime since, SteadyTime now, std::chrono::nanoseconds span) {
  return now >= since && now - since >= span;
}

}  // namespace

std::string lower_name(std::string_view raw) {
  const std::string valid = utf8::lossy(raw);
  gchar* lowered = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
  if (!lowered) return valid;
  std::string out(lowered);
  g_free(lowered);
  return out;
}

ProcessTable build_process_table(const std::vector<platform::ProcessRecord>& records) {
  ProcessTable table;
  table.reserve(records.size());
  for (const auto& r : records) table[r.pid] = ProcessEntry{lower_name(r.name), r.parent_pid};
  return table;
}

// Climbs from the session's process to its parents, but only through host processes. With pid 30
// msedgewebview2.exe started by pid 20 ms-teams.exe, the first name is a host, the second matches
// and the result is 1.
std::optional<AppId> resolve_application(std::uint32_t pid, const ProcessTable& table) {
  std::set<std::uint32_t> visited;
  for (int depth = 0; depth < kMaxChain; ++depth) {
    // Pid 0 is no process (on Windows the system sounds session); a repeat is a cycle.
    if (pid == 0 || visited.contains(pid) || table.empty()) return std::nullopt;
    auto it = table.find(pid);
    if (it == table.end()) return std::nullopt;
    visited.insert(pid);
    const std::string name = lower_name(it->second.name);
    if (auto id = match_known_app(name)) return id;
    if (depth == kMaxChain - 1 || !is_browser_host(name)) return std::nullopt;
    pid = it->second.parent_pid;
  }
  return std::nullopt;
}

std::string session_identifier(const platform::AudioSessionInfo& session) {
  return session.device + "|pid:" + std::to_string(session.pid.value_or(0));
}

SessionMaps group_sessions(const std::vector<platform::AudioSessionInfo>& sessions, const ProcessTable& table) {
  SessionMaps maps;
  for (const auto& s : sessions) {
    if (!s.active || !s.pid) continue;
    auto app = resolve_application(*s.pid, table);
    if (!app) continue;
    auto& sets = s.flow == platform::SessionFlow::capture ? maps.capture : maps.render;
    sets[*app].insert(session_identifier(s));
  }
  return maps;
}

std::optional<MeetingCandidate> choose_candidate(const SessionMaps& maps) {
  for (const auto& row : kKnownMeetingApps) {
    auto capture = maps.capture.find(row.id);
    if (capture == maps.capture.end()) continue;
    // A messenger or browser that only records, say id 26 without a render session, is passed over
    // and the search goes on.
    if (row.id > kLastMeetingAppId && !maps.render.contains(row.id)) continue;
    return MeetingCandidate{row.id, capture->second};
  }
  return std::nullopt;
}

ScanResult scan_meeting_audio(ScanSources& sources) {
  auto records = sources.processes();
  if (!records) return fail(records.error());
  const ProcessTable table = build_process_table(*records);
  auto sessions = sources.sessions();
  if (!sessions) return fail(sessions.error());
  return choose_candidate(group_sessions(*sessions, table));
}

bool update_meeting_detection(MeetingDetection& d, const std::optional<MeetingCandidate>& candidate, SteadyTime now) {
  if (!candidate) {
    if (!d.prompted) return false;
    // The count starts at the first empty scan: absent since 100 s, the detection is forgotten at
    // an empty scan from 130 s on.
    if (!d.absent_since) d.absent_since = now;
    if (at_least(*d.absent_since, now, kAbsenceLimit)) d.forget();
    return false;
  }
  // Catches a meeting that returns at 130 s when the last empty scan, at 128 s, was still too
  // early to forget it.
  const bool long_absence = d.absent_since && at_least(*d.absent_since, now, kAbsenceLimit);
  d.absent_since.reset();
  if (!d.last_candidate || d.last_candidate->app_id != candidate->app_id) {
    d.last_candidate = candidate;
    d.prompted = true;
    return true;
  }
  bool shared = false;
  for (const auto& id : candidate->session_ids)
    if (d.last_candidate->session_ids.contains(id)) {
      shared = true;
      break;
    }
  // Stored even without an offer, so sessions may change step by step: {a}, {a, b}, {b} stays one
  // meeting, while {a} and then {b} is a new one.
  d.last_candidate = candidate;
  if (long_absence || !shared || !d.prompted) {
    d.prompted = true;
    return true;
  }
  return false;
}

bool WarningLimiter::allow(SteadyTime now) {
  if (last_warned && !at_least(*last_warned, now, kWarningInterval)) return false;
  // A refused warning does not move the time, so after one at 0 s the next passes at 60 s however
  // many were refused between.
  last_warned = now;
  return true;
}

}  // namespace virel::detector
