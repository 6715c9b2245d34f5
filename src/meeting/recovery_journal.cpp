// Reader, writer, compaction, reset and reopening of the recovery journal (see recovery_journal.hpp).
#include "meeting/recovery_journal.hpp"

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>

#include "runtime/log.hpp"
#include "runtime/utf8.hpp"

namespace virel::meeting {
namespace {

constexpr std::string_view kLogTarget = "virel_assistant_lib::meeting_recovery";

std::uint32_t read_le32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

Result<std::span<const std::uint8_t>> cipher_key(std::span<const std::uint8_t> key) {
  if (key.size() != crypto::kAesKeyBytes) return fail("invalid recovery key");
  return key;
}

// The reader's own message quotes the text it choked on; a decrypted record is the user's data, so
// only the position is passed on.
Result<Json> parse_record(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    return fail("parse JSON: syntax error at byte " + std::to_string(e.byte));
  } catch (const std::exception&) {
    return fail("parse JSON: invalid record text");
  }
}

// Temporary files sit beside the journal with the extension "journal" replaced by "compact-<n>" or
// "reset-<n>", so they never end in ".journal" and are never taken for journals.
std::filesystem::path temporary_path(const std::filesystem::path& journal_path, std::string_view kind) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::filesystem::path temp = journal_path;
  temp.replace_extension(std::string(kind) + std::to_string(generator()));
  return temp;
}

// Reads a fresh temporary journal beside `journal` (created empty) with the same key and owner.
Result<RecoveryJournal> open_temporary(const RecoveryJournal& journal, const std::filesystem::path& temp) {
  auto opened = read_recovery_journal(temp, journal.key, journal.associated_data, journal.files);
  if (!opened) return opened;
  opened->flush_each_record = false;
  return opened;
}

// Flushes a finished temporary journal, renames it over the journal and flushes the folder. Until
// the rename the journal object is untouched; after it the temporary journal takes the journal's
// place (when only the folder flush fails it does too, marked as needing reopening).
Status install_temporary(RecoveryJournal& journal, RecoveryJournal&& temp, std::uint64_t threshold) {
  auto& files = *journal.files;
  const std::filesystem::path temp_path = temp.path;
  if (auto flushed = files.flush(temp_path); !flushed) {
    files.remove_quietly(temp_path);
    return flushed;
  }
  if (auto renamed = files.rename_over(temp_path, journal.path); !renamed) {
    files.remove_quietly(temp_path);
    return renamed;
  }
  temp.path = journal.path;
  temp.flush_each_record = journal.flush_each_record;
  temp.compact_threshold = threshold;
  auto folder_flushed = files.flush_folder(journal.path.parent_path());
  journal = std::move(temp);
  if (!folder_flushed) {
    journal.needs_reopen = true;
    return folder_flushed;
  }
  return {};
}

Json frame_record(const std::string& stream_id, const std::string& channel, const Json& revision, Json tokens) {
  return Json{{"channel", channel}, {"clear_revision", revision}, {"stream_id", stream_id},
              {"tokens", std::move(tokens)}, {"type", "frame"}};
}

Status write_snapshot_records(RecoveryJournal& temp, const RecoveryMeetingState& state) {
  const Json revision = state.clear_revision ? Json(*state.clear_revision) : Json(nullptr);
  if (auto ok = append_recovery_record(temp, Json{{"clear_revision", revision}, {"type", "reset"}}); !ok) return ok;

  // Final events, grouped by (stream part of segment_id, channel), each group in event_id order.
  std::map<std::pair<std::string, std::string>, std::vector<const Json*>> groups;
  for (const auto& [event_id, token] : state.events) {
    auto segment = token.find("segment_id");
    if (segment == token.end() || !segment->is_string()) return fail("missing compacted stream");
    auto channel = token.find("channel");
    if (channel == token.end() || !channel->is_string()) return fail("missing compacted channel");
    const std::string& segment_id = segment->get_ref<const std::string&>();
    std::string stream = segment_id.substr(0, segment_id.find(':'));
    groups[{std::move(stream), channel->get<std::string>()}].push_back(&token);
  }
  for (const auto& [group, tokens] : groups) {
    for (std::size_t start = 0; start < tokens.size(); start += kCompactedFrameTokens) {
      Json batch = Json::array();
      for (std::size_t i = start; i < std::min(tokens.size(), start + kCompactedFrameTokens); ++i)
        batch.push_back(*tokens[i]);
      if (auto ok = append_recovery_record(temp, frame_record(group.first, group.second, revision, std::move(batch)));
          !ok)
        return ok;
    }
  }

  // Draft tokens: one frame per stream that has any.
  for (const auto& [stream_id, drafts] : state.streams) {
    if (drafts.empty()) continue;
    auto channel = drafts.front().find("channel");
    if (channel == drafts.front().end() || !channel->is_string()) return fail("missing compacted draft channel");
    Json tokens(drafts);
    if (auto ok = append_recovery_record(temp, frame_record(stream_id, channel->get<std::string>(), revision, tokens));
        !ok)
      return ok;
  }
  return append_recovery_record(temp, checkpoint_record_from(state));
}

Status append_while_reopening(RecoveryJournal& journal, const Json& record) {
  if (auto text = serialize_recovery_record(record); !text) return fail(text.error());
  if (auto applied = apply_recovery_record(journal.meeting_state, record); !applied) return applied;
  const bool checkpoint = record.value("type", "") == "checkpoint";
  if (checkpoint && !journal.pending_records.empty() &&
      journal.pending_records.back().value("type", "") == "checkpoint") {
    journal.pending_records.back() = checkpoint_record_from(journal.meeting_state);
  } else {
    journal.pending_records.push_back(record);
  }
  return fail("recovery journal requires reopening");
}

}  // namespace

Result<std::span<const std::uint8_t>> recovery_cipher_key(const RecoveryJournal& journal) {
  return cipher_key(journal.key);
}

Result<crypto::Bytes> seal_recovery_record(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                           std::string_view associated_data, std::string_view json_text) {
  auto usable = cipher_key(key);
  if (!usable) return fail(usable.error());
  auto sealed = crypto::aes256gcm_seal(*usable, nonce, crypto::as_bytes(json_text), crypto::as_bytes(associated_data));
  if (!sealed) return fail("recovery encryption failed");
  const auto length = static_cast<std::uint32_t>(sealed->size() + crypto::kGcmNonceBytes);
  crypto::Bytes record;
  record.reserve(4 + length);
  for (int shift = 0; shift < 32; shift += 8) record.push_back(static_cast<std::uint8_t>(length >> shift));
  record.insert(record.end(), nonce.begin(), nonce.end());
  record.insert(record.end(), sealed->begin(), sealed->end());
  return record;
}

Result<std::string> serialize_recovery_record(const Json& record) {
  std::string text;
  try {
    text = record.dump();
  } catch (const std::exception& e) {
    return fail(std::string("serialize recovery record: ") + e.what());
  }
  if (text.size() > kMaxRecordJsonBytes) return fail("recovery record exceeds its size limit");
  return text;
}

std::uint64_t compaction_threshold_after(std::uint64_t compacted_size) {
  const std::uint64_t doubled = compacted_size > kJournalFileLimit ? kJournalFileLimit : 2 * compacted_size;
  return std::min(std::max(kDefaultCompactThreshold, doubled), kJournalFileLimit);
}

namespace {

// How far a walk over a journal's bytes got, and what it met on the way.
struct Walk {
  std::size_t end = 0;  // the offset where the walk stopped: the file's size unless a tail is torn
  std::size_t records = 0;
  std::string first_type;
  std::string last_type;
  std::size_t checkpoints = 0;
};

// Authenticates, decodes and replays every whole record of `bytes` into `journal`'s state. Stops at
// a torn tail (reported through `walk.end`); any other defect is an error.
Status replay_bytes(RecoveryJournal& journal, const std::string& bytes, Walk& walk) {
  const std::size_t size = bytes.size();
  const auto aad = crypto::as_bytes(journal.associated_data);
  std::size_t offset = 0;
  while (size - offset >= 4) {
    // A write torn by a power loss often leaves zeros from the last good record to the end,
    // length field included: that is a torn tail too, not damage.
    if (std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.end(), [](char b) { return b == 0; }))
      break;
    const std::uint32_t length = read_le32(bytes.data() + offset);
    if (length < kMinRecordLength || length > kMaxRecordLength) return fail("invalid recovery journal record");
    if (size - offset - 4 < length) break;  // torn tail: the last append did not complete
    const auto* record = reinterpret_cast<const std::uint8_t*>(bytes.data() + offset + 4);
    std::span<const std::uint8_t> nonce(record, crypto::kGcmNonceBytes);
    std::span<const std::uint8_t> sealed(record + crypto::kGcmNonceBytes, length - crypto::kGcmNonceBytes);
    auto usable = cipher_key(journal.key);
    if (!usable) return fail(usable.error());
    auto plain = crypto::aes256gcm_open(*usable, nonce, sealed, aad);
    if (!plain) {
      // A final record whose ciphertext never reached the disk reads back as zeros: treat it as torn.
      const auto ciphertext = sealed.first(sealed.size() - crypto::kGcmTagBytes);
      const bool final_record = offset + 4 + length == size;
      const bool zeroed = !ciphertext.empty() &&
                          std::all_of(ciphertext.begin(), ciphertext.end(), [](std::uint8_t b) { return b == 0; });
      if (final_record && zeroed) break;
      return fail("recovery journal authentication failed");
    }
    auto parsed = parse_record(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    if (!parsed) return fail(parsed.error());
    std::string type;
    if (parsed->is_object()) {
      auto found = parsed->find("type");
      if (found != parsed->end() && found->is_string()) type = found->get<std::string>();
    }
    if (auto applied = apply_recovery_record(journal.meeting_state, std::move(*parsed)); !applied)
      return fail(applied.error());
    if (walk.records++ == 0) walk.first_type = type;
    if (type == "checkpoint") ++walk.checkpoints;
    walk.last_type = std::move(type);
    offset += 4 + length;
  }
  walk.end = offset;
  return {};
}

// A journal object for `path` whose state is the replay of `bytes`.
Result<RecoveryJournal> journal_from_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> key,
                                           std::string associated_data, std::shared_ptr<JournalFiles> files,
                                           const std::string& bytes, Walk& walk) {
  RecoveryJournal journal;
  journal.path = path;
  journal.associated_data = std::move(associated_data);
  journal.key.assign(key.begin(), key.end());
  journal.files = std::move(files);
  if (auto replayed = replay_bytes(journal, bytes, walk); !replayed) return fail(replayed.error());
  return journal;
}

// The reader behind read_recovery_journal and the reopening. With IfMissing::report a missing file
// gives no journal (nullopt) and nothing is created.
Result<std::optional<RecoveryJournal>> read_journal(const std::filesystem::path& path, std::span<const std::uint8_t> key,
                                                    std::string associated_data, std::shared_ptr<JournalFiles> files,
                                                    JournalFiles::IfMissing if_missing) {
  auto loaded = files->open_and_read(path, kJournalFileLimit, if_missing);
  if (!loaded) return fail(loaded.error());
  if (loaded->missing) return std::optional<RecoveryJournal>();
  if (loaded->too_large) return fail("recovery journal exceeds its size limit");
  const std::string& bytes = loaded->bytes;
  Walk walk;
  auto journal = journal_from_bytes(path, key, std::move(associated_data), std::move(files), bytes, walk);
  if (!journal) return fail(journal.error());
  if (walk.end < bytes.size()) {
    if (auto cut = journal->files->truncate_and_flush(path, walk.end); !cut) return fail(cut.error());
    log::warn(kLogTarget, "recovery journal torn tail removed ({} bytes after offset {})", bytes.size() - walk.end,
              walk.end);
  }
  return std::optional<RecoveryJournal>(std::move(*journal));
}

// The meeting id part of a journal's associated data ("<owner_hash>/<meeting_id>"), for messages.
std::string meeting_of(const RecoveryJournal& journal) {
  const auto slash = journal.associated_data.find('/');
  return slash == std::string::npos ? std::string() : journal.associated_data.substr(slash + 1);
}

// The journal's file (or its folder) has vanished while the journal was open: its state in memory
// is the only complete copy of the meeting, so the folder is made again and the state written as a
// fresh snapshot. Reading the vanished file would give an empty journal and lose every word.
Status rebuild_missing_journal(RecoveryJournal& journal) {
  const auto folder = journal.path.parent_path();
  auto folder_there = journal.files->exists(folder.empty() ? "." : folder);
  if (!folder_there) return fail(folder_there.error());
  if (!*folder_there) {
    if (auto made = journal.files->create_folders(folder); !made) return made;
  }
  const std::size_t events = journal.meeting_state.events.size();
  const std::size_t pending = journal.pending_records.size();
  if (auto rebuilt = compact_recovery_journal(journal); !rebuilt) return rebuilt;
  log::Field fields[] = {{"meeting_id", meeting_of(journal)},
                         {"missing", *folder_there ? "file" : "folder"},
                         {"events", std::to_string(events)},
                         {"pending_records", std::to_string(pending)}};
  log::write(log::Level::warn, kLogTarget, "recovery journal was missing: rebuilt from the meeting in memory", fields);
  return {};
}

}  // namespace

Result<RecoveryJournal> read_recovery_journal(const std::filesystem::path& path, std::span<const std::uint8_t> key,
                                              std::string associated_data, std::shared_ptr<JournalFiles> files) {
  auto read = read_journal(path, key, std::move(associated_data), std::move(files), JournalFiles::IfMissing::create);
  if (!read) return fail(read.error());
  if (!*read) return fail("open " + utf8::lossy(path.string()) + ": not found");  // only if the file layer did not create it
  return std::move(**read);
}

Status append_recovery_record(RecoveryJournal& journal, const Json& record) {
  if (journal.needs_reopen) return append_while_reopening(journal, record);

  // Serialised first: a record that can never be written must not enter the state, or every later
  // reopening would fail on it.
  auto text = serialize_recovery_record(record);
  if (!text) return fail(text.error());
  if (auto applied = apply_recovery_record(journal.meeting_state, record); !applied) {
    journal.needs_reopen = true;
    return applied;
  }
  // The record counts as pending from here on; it is copied into pending_records only when the
  // write fails, since a successful write clears the list again at once.
  auto failed = [&journal, &record](std::string error) -> Status {
    journal.pending_records.push_back(record);
    journal.needs_reopen = true;
    return fail(std::move(error));
  };

  auto nonce = crypto::random_bytes(crypto::kGcmNonceBytes);
  if (!nonce) return failed("recovery nonce unavailable");
  auto sealed = seal_recovery_record(journal.key, *nonce, journal.associated_data, *text);
  if (!sealed) return failed(sealed.error());
  auto current = journal.files->size(journal.path);
  if (!current) return failed(current.error());
  const std::uint64_t new_size = *current + sealed->size();
  if (new_size > kJournalFileLimit) {
    if (journal.compact_threshold == kUnlimitedCompactThreshold) return failed("recovery journal exceeds its size limit");
    // The record is part of the state, so the snapshot carries it to the disk.
    if (auto compacted = compact_recovery_journal(journal); !compacted) return failed(compacted.error());
    return {};
  }
  if (auto written = journal.files->append(journal.path, *sealed, journal.flush_each_record); !written)
    return failed(written.error());
  if (new_size > journal.compact_threshold) {
    // The append has succeeded; a failed compaction leaves everything as it was for the next try.
    (void)compact_recovery_journal(journal);
  }
  return {};
}

Status compact_recovery_journal(RecoveryJournal& journal) {
  const auto temp_path = temporary_path(journal.path, "compact-");
  auto temp = open_temporary(journal, temp_path);
  if (!temp) {
    journal.files->remove_quietly(temp_path);
    return fail(temp.error());
  }
  temp->compact_threshold = kUnlimitedCompactThreshold;
  if (auto written = write_snapshot_records(*temp, journal.meeting_state); !written) {
    journal.files->remove_quietly(temp_path);
    return written;
  }
  auto size = journal.files->size(temp_path);
  if (!size) {
    journal.files->remove_quietly(temp_path);
    return fail(size.error());
  }
  return install_temporary(journal, std::move(*temp), compaction_threshold_after(*size));
}

Status reset_journal_after_ack(RecoveryJournal& journal, const std::optional<std::string>& clear_revision) {
  const auto temp_path = temporary_path(journal.path, "reset-");
  auto failed = [&](std::string error) -> Status {
    journal.files->remove_quietly(temp_path);
    journal.needs_reopen = true;
    return fail(std::move(error));
  };
  auto temp = open_temporary(journal, temp_path);
  if (!temp) return failed(temp.error());
  const Json revision = clear_revision ? Json(*clear_revision) : Json(nullptr);
  if (auto ok = append_recovery_record(*temp, Json{{"clear_revision", revision}, {"type", "reset"}}); !ok)
    return failed(ok.error());
  if (auto ok = append_recovery_record(*temp, checkpoint_record_from(journal.meeting_state)); !ok)
    return failed(ok.error());
  auto installed = install_temporary(journal, std::move(*temp), kDefaultCompactThreshold);
  if (!installed) journal.needs_reopen = true;
  return installed;
}

Status reopen_recovery_journal(RecoveryJournal& journal) {
  auto fresh = read_journal(journal.path, journal.key, journal.associated_data, journal.files,
                            JournalFiles::IfMissing::report);
  if (!fresh) return fail(fresh.error());
  if (!*fresh) return rebuild_missing_journal(journal);
  (*fresh)->flush_each_record = journal.flush_each_record;
  for (const Json& record : journal.pending_records) {
    if (auto ok = append_recovery_record(**fresh, record); !ok) return ok;
  }
  journal = std::move(**fresh);
  return {};
}

bool is_journal_temporary_name(std::string_view file_name, std::string_view meeting_id) {
  if (!file_name.starts_with(meeting_id) || file_name.size() <= meeting_id.size() ||
      file_name[meeting_id.size()] != '.')
    return false;
  std::string_view rest = file_name.substr(meeting_id.size() + 1);
  for (std::string_view kind : {std::string_view("compact-"), std::string_view("reset-")}) {
    if (!rest.starts_with(kind)) continue;
    const std::string_view digits = rest.substr(kind.size());
    return !digits.empty() && digits.size() <= 20 &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

std::optional<std::string> journal_temporary_meeting(std::string_view file_name) {
  const auto dot = file_name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view stem = file_name.substr(0, dot);
  if (!is_journal_temporary_name(file_name, stem)) return std::nullopt;
  return std::string(stem);
}

std::vector<std::filesystem::path> journal_temporaries(const std::filesystem::path& journal_path) {
  std::vector<std::filesystem::path> found;
  const std::string stem = journal_path.stem().string();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(journal_path.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (is_journal_temporary_name(it->path().filename().string(), stem)) found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

Result<bool> is_complete_snapshot(const std::filesystem::path& temporary, std::span<const std::uint8_t> key,
                                  std::string associated_data, std::shared_ptr<JournalFiles> files) {
  auto loaded = files->open_and_read(temporary, kJournalFileLimit, JournalFiles::IfMissing::report);
  if (!loaded) return fail(loaded.error());
  if (loaded->missing || loaded->too_large) return false;
  Walk walk;
  auto replayed = journal_from_bytes(temporary, key, std::move(associated_data), std::move(files), loaded->bytes, walk);
  if (!replayed) return false;
  // Compaction and reset both write a "reset" first and a single "checkpoint" last, and nothing
  // else is a checkpoint: a file that ends on it after a whole walk holds everything they wrote.
  return walk.end == loaded->bytes.size() && walk.records >= 2 && walk.first_type == "reset" &&
         walk.last_type == "checkpoint" && walk.checkpoints == 1;
}

}  // namespace virel::meeting
