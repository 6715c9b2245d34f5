/*
 * Turns a replayed meeting state into batches of events for upload. sort_transcript_events gathers
 * finals and usable drafts and orders them, upload_events drops the drafts of closed streams and
 * reduces each event to a fixed set of keys, and build_recovery_batches cuts the result by count
 * and size. Each step takes the previous one's output and leaves its input unchanged, so one
 * sorted list can be filtered again with another set of closed streams. Malformed sort fields do
 * not fail; they read as empty or 0.
 */
#include "meeting/recovery_upload.hpp"

#include <algorithm>
#include <limits>

namespace virel::meeting {

namespace {

// The view points into `event` and is valid only while that event lives unchanged. Missing and
// empty text look alike here; has_text tells them apart.
std::string_view text_of(const Json& event, const char* key) {
  if (!event.is_object()) return {};
  auto it = event.find(key);
  if (it == event.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

bool has_text(const Json& event, const char* key) {
  if (!event.is_object()) return false;
  auto it = event.find(key);
  return it != event.end() && it->is_string();
}

std::string_view stream_part(std::string_view segment) {
  auto colon = segment.find(':');
  return colon == std::string_view::npos ? segment : segment.substr(0, colon);
}

bool is_final(const Json& event) {
  if (!event.is_object()) return false;
  auto it = event.find("is_final");
  return it != event.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::uint64_t strict_key_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next digit 5
    // still gives 2^64 - 1, while a 6 lowers the limit to ...160 and the whole text reads as 0.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

TranscriptSortKey transcript_event_sort_key(const Json& event) {
  TranscriptSortKey key;
  if (event.is_object()) {
    if (auto it = event.find("recording_ms"); it != event.end()) {
      if (it->is_number_unsigned()) key.recording_ms = it->get<std::uint64_t>();
      else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) key.recording_ms = it->get<std::uint64_t>();
    }
  }
  std::string_view segment = text_of(event, "segment_id");
  auto colon = segment.find(':');
  key.stream = std::string(colon == std::string_view::npos ? segment : segment.substr(0, colon));
  // Everything after the first colon must be a number: "ab:12" gives stream "ab" and segment 12,
  // while "ab:12:3" gives segment 0.
  key.segment = colon == std::string_view::npos ? 0 : strict_key_number(segment.substr(colon + 1));
  key.draft = !is_final(event);
  std::string_view id = text_of(event, "event_id");
  auto last = id.rfind(':');
  // Here the last colon counts, so "draft:ab:12:3" gives 3. That keeps the drafts of one segment
  // in frame order.
  key.event = strict_key_number(last == std::string_view::npos ? id : id.substr(last + 1));
  return key;
}

std::vector<Json> sort_transcript_events(const RecoveryMeetingState& state) {
  std::map<std::string, Json> all = state.events;
  for (const auto& [stream, drafts] : state.streams) {
    for (std::size_t i = 0; i < drafts.size(); ++i) {
      const Json& draft = drafts[i];
      if (!has_text(draft, "segment_id")) continue;
      const std::string segment = draft["segment_id"].get<std::string>();
      // A draft counts only if its segment_id begins with the id of the stream it is stored under.
      if (!segment.starts_with(stream)) continue;
      Json upload = draft;
      // `i` is the position in the full draft list, so skipped drafts leave gaps in the numbering
      // and the others keep their ids.
      std::string id = "draft:" + segment + ":" + std::to_string(i);
      upload["event_id"] = id;
      upload["is_final"] = false;
      all.emplace(std::move(id), std::move(upload));  // a present key wins
    }
  }
  std::vector<std::pair<TranscriptSortKey, Json>> keyed;
  keyed.reserve(all.size());
  for (auto& [id, event] : all) keyed.emplace_back(transcript_event_sort_key(event), std::move(event));
  // Events with equal keys stay in the byte order of their ids, which the map supplied, so the
  // same state gives the same list each time.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Json> sorted;
  sorted.reserve(keyed.size());
  for (auto& entry : keyed) sorted.push_back(std::move(entry.second));
  return sorted;
}

std::vector<nlohmann::ordered_json> upload_events(const std::vector<Json>& sorted,
                                                  const std::set<std::string, std::less<>>& closed_streams) {
  // ordered_json keeps insertion order, so this array fixes both which keys are sent and their
  // sequence. A key added to the tokens is not uploaded until it is listed here.
  static constexpr const char* kKeys[] = {"channel", "event_id", "segment_id", "recording_ms",
                                          "text",    "is_final", "speaker",    "speaker_number"};
  std::vector<nlohmann::ordered_json> out;
  out.reserve(sorted.size());
  for (const auto& event : sorted) {
    // Finals of a closed stream still pass, and so does a draft without a text segment_id.
    if (!is_final(event) && has_text(event, "segment_id") &&
        closed_streams.count(stream_part(text_of(event, "segment_id"))) > 0)
      continue;
    nlohmann::ordered_json upload = nlohmann::ordered_json::object();
    if (event.is_object()) {
      const bool microphone = text_of(event, "channel") == "M" && has_text(event, "channel");
      for (const char* key : kKeys) {
        if (microphone && (std::string_view(key) == "speaker" || std::string_view(key) == "speaker_number")) continue;
        if (auto it = event.find(key); it != event.end()) upload[key] = *it;
      }
    }
    out.push_back(std::move(upload));
  }
  return out;
}

std::vector<nlohmann::ordered_json> build_recovery_batches(const std::vector<nlohmann::ordered_json>& events) {
  std::vector<nlohmann::ordered_json> batches;
  nlohmann::ordered_json current = nlohmann::ordered_json::array();
  std::size_t bytes = 0;
  for (const auto& event : events) {
    // With the replace handler, invalid UTF-8 in a text is substituted and does not make dump
    // throw.
    const std::size_t size = event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).size();
    // The test for a non-empty batch lets an oversized event go in alone without an empty batch
    // before it. Two events of 400,000 bytes each land in separate batches, as 800,000 exceeds the
    // limit.
    if (!current.empty() && (current.size() >= kBatchMaxEvents || bytes + size > kBatchMaxBytes)) {
      batches.push_back(std::move(current));
      current = nlohmann::ordered_json::array();
      bytes = 0;
    }
    current.push_back(event);
    bytes += size;
  }
  if (!current.empty()) batches.push_back(std::move(current));
  batches.push_back(nlohmann::ordered_json::array());
  return batches;
}

}  // namespace virel::meeting
