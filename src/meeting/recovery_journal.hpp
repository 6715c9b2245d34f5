// The encrypted per-meeting recovery journal: its file format, reader and writer.
//
// A journal file is a plain sequence of records with no header. One record:
//   N (u32 little-endian: bytes that follow) | nonce (12 random bytes) | ciphertext | GCM tag (16 bytes)
// The ciphertext is the record's compact JSON (keys in ascending order) sealed with AES-256-GCM under
// the owner's journal key, with "<owner_hash>/<meeting_id>" as associated data, so a record copied
// into another meeting's or owner's journal does not authenticate. 28 <= N <= 1,000,000; a file is
// at most 128 MiB. Every append is flushed to the disk before it counts as done.
//
// Reading replays every record into a RecoveryMeetingState. A record cut short at the end of the
// file (a crash during an append), or a final record whose ciphertext is all zero bytes (what a power
// loss leaves on some file systems), is cut off and the file flushed; every other defect fails the
// read and leaves the file untouched.
//
// After a failed write the journal refuses to touch its file ("needs reopening") while still keeping
// its state current in memory; reopening reads the file again and writes what is pending. A journal
// that grows past its threshold is compacted into a snapshot; after the backend has acknowledged the
// meeting it is reset to a snapshot without transcript. Both replace the file only with a complete,
// flushed temporary file, one rename and a flush of the folder. A kill before the rename leaves the
// temporary file behind; the registry clears such left-overs once the journal itself reads intact.
//
// None of these functions lock: callers hold the journal's lock (see recovery_registry.hpp).
#pragma once
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "meeting/journal_files.hpp"
#include "meeting/recovery_state.hpp"
#include "runtime/crypto.hpp"
#include "runtime/result.hpp"

namespace virel::meeting {

inline constexpr std::uint64_t kJournalFileLimit = 134'217'728;  // 128 MiB
inline constexpr std::uint32_t kMinRecordLength = 28;             // nonce + tag, empty plaintext
inline constexpr std::uint32_t kMaxRecordLength = 1'000'000;
inline constexpr std::size_t kMaxRecordJsonBytes = kMaxRecordLength - 28;  // 999,972
inline constexpr std::uint64_t kDefaultCompactThreshold = 16'777'216;      // 16 MiB
// Threshold of the temporary journal of a compaction: it never compacts itself.
inline constexpr std::uint64_t kUnlimitedCompactThreshold = std::numeric_limits<std::uint64_t>::max();
// Events per compacted frame.
inline constexpr std::size_t kCompactedFrameTokens = 64;

struct RecoveryJournal {
  std::filesystem::path path;
  std::string associated_data;  // "<owner_hash>/<meeting_id>"
  crypto::Bytes key;            // 32 bytes; never logged
  RecoveryMeetingState meeting_state;
  // Records applied to meeting_state whose durability is not confirmed.
  std::vector<Json> pending_records;
  std::uint64_t compact_threshold = kDefaultCompactThreshold;
  bool needs_reopen = false;

  // Where the file operations go (the POSIX layer; tests put a faulty one here).
  std::shared_ptr<JournalFiles> files;
  // Every record is flushed as it is appended. Only the temporary file of a compaction or reset turns
  // this off: it is flushed once as a whole before it replaces the journal.
  bool flush_each_record = true;

  // Nothing pending and no reopening needed.
  bool idle() const { return !needs_reopen && pending_records.empty(); }
};

// The journal's key as an AES-256-GCM key: "invalid recovery key" unless it is 32 bytes.
Result<std::span<const std::uint8_t>> recovery_cipher_key(const RecoveryJournal& journal);

// Frames and seals one record's JSON text with the given nonce: the exact bytes appended to a file.
Result<crypto::Bytes> seal_recovery_record(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                           std::string_view associated_data, std::string_view json_text);

// Compact JSON with keys in ascending order; "recovery record exceeds its size limit" above 999,972 bytes.
Result<std::string> serialize_recovery_record(const Json& record);

// Reads (creating an empty file when missing) and replays a journal. The result has no pending
// records, needs_reopen false and the default compaction threshold.
Result<RecoveryJournal> read_recovery_journal(const std::filesystem::path& path, std::span<const std::uint8_t> key,
                                              std::string associated_data,
                                              std::shared_ptr<JournalFiles> files = posix_journal_files());

// Validates the record against the state, then seals, writes and flushes it (or, while the journal
// needs reopening, keeps it in memory and answers "recovery journal requires reopening").
Status append_recovery_record(RecoveryJournal& journal, const Json& record);

// Replaces the journal file with a snapshot of its state (called by the append).
Status compact_recovery_journal(RecoveryJournal& journal);

// Replaces the journal with a snapshot without transcript: revision `clear_revision`, duration and
// flags kept.
Status reset_journal_after_ack(RecoveryJournal& journal, const std::optional<std::string>& clear_revision);

// Reads the file afresh and writes the pending records; on failure the journal stays as it was.
// When the file (or its folder) has vanished, the folder is made again (0700) and the state in
// memory, pending records included, is written as a fresh snapshot instead: the file was the copy,
// the open journal is the meeting.
Status reopen_recovery_journal(RecoveryJournal& journal);

// Left-over temporary files of an interrupted compaction or reset: "<meeting_id>.compact-<digits>"
// or "<meeting_id>.reset-<digits>" beside "<meeting_id>.journal".
bool is_journal_temporary_name(std::string_view file_name, std::string_view meeting_id);
// The meeting id part of a temporary file's name, or nothing for any other name.
std::optional<std::string> journal_temporary_meeting(std::string_view file_name);
// The temporary files that lie beside a journal, in name order.
std::vector<std::filesystem::path> journal_temporaries(const std::filesystem::path& journal_path);
// Whether a temporary file holds a whole snapshot as compaction or reset writes it (a "reset"
// first, then records that all authenticate, a single "checkpoint" last, no torn tail), so that
// renaming it over the journal is what the interrupted operation was about to do. Reads without
// changing the file.
Result<bool> is_complete_snapshot(const std::filesystem::path& temporary, std::span<const std::uint8_t> key,
                                  std::string associated_data, std::shared_ptr<JournalFiles> files);

// The threshold after a compaction that produced a file of `compacted_size` bytes.
std::uint64_t compaction_threshold_after(std::uint64_t compacted_size);

}  // namespace virel::meeting
