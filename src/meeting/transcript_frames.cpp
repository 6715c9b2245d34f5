/*
 * Turns qualifying speech-to-text messages into journal records in two steps: a pure filter builds
 * the record, then the append runs under the journal's own mutex. A message the filter rejects
 * counts as success, so a caller can pass in messages of other kinds and treat an error as a
 * failed append.
 */
#include "meeting/transcript_frames.hpp"

namespace virel::meeting {

std::optional<Json> transcript_frame_record(std::string_view channel, const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto timeline = message.find("timeline");
  if (timeline == message.end() || !timeline->is_string() || timeline->get_ref<const std::string&>() != "capture-v2")
    return std::nullopt;
  // Only the key's presence is tested, so a null value passes and is stored as clear_revision.
  auto revision = message.find("content_cleared_at");
  if (revision == message.end()) return std::nullopt;
  auto stream = message.find("stream_id");
  if (stream == message.end() || !stream->is_string()) return std::nullopt;
  auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return std::nullopt;
  const auto& kind = type->get_ref<const std::string&>();
  if (kind != "soniox" && kind != "finished") return std::nullopt;

  // A "finished" record keeps this empty array even when its message carries tokens, and so does a
  // "soniox" message without the key.
  Json tokens = Json::array();
  if (kind == "soniox") {
    if (auto t = message.find("tokens"); t != message.end()) tokens = *t;
  }
  // Json is a sorted map, so the record's keys come out in ascending order.
  Json record = Json::object();
  record["channel"] = channel == "K" ? "K" : "M";
  record["clear_revision"] = *revision;
  record["stream_id"] = *stream;
  record["tokens"] = std::move(tokens);
  record["type"] = "frame";
  return record;
}

Status journal_transcript_frame(const RecoveryJournalHandle& journal, std::string_view channel, const Json& message) {
  if (!journal) return {};
  auto record = transcript_frame_record(channel, message);
  if (!record) return {};
  // The record is complete before the lock is taken, so the mutex is held for the append alone.
  std::lock_guard guard(journal->mutex);
  return append_recovery_record(journal->journal, *record);
}

}  // namespace virel::meeting
