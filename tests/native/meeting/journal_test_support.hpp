// Shared helpers of the recovery journal tests: a private temporary folder, record builders, a
// decoder that lists a journal file's records independently of the reader, and a file layer that
// fails on request.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "meeting/journal_files.hpp"
#include "meeting/recovery_journal.hpp"
#include "meeting/recovery_owner.hpp"
#include "runtime/crypto.hpp"

namespace virel::meeting::testing {

inline constexpr const char* kMeetingA = "123e4567-e89b-12d3-a456-426614174000";
inline constexpr const char* kMeetingB = "223e4567-e89b-12d3-a456-426614174001";
// Stream ids are 32 hex digits; an id such as "not-hex" is refused when a frame is appended.
inline constexpr const char* kStreamA = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kStreamB = "fedcba9876543210fedcba9876543210";

// Owns one uniquely named folder and deletes it with its contents on destruction, so paths inside
// it must not be used after the object is gone.
class TempFolder {
 public:
  explicit TempFolder(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::string pattern = (base / "virel-journal-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, and `pattern` holds the
    // real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    // With an error code remove_all reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the folder while the other object still uses it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file that can't be opened gives an empty string, the same as an empty file.
inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole content. The stream is closed on return, so the bytes can be read back at
// once; a failed write isn't reported.
inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// 32 bytes, the key size of AES-256, counting up from `first` and wrapping after 255: fixed_key(9)
// gives 9 to 40, fixed_key(250) gives 250 to 255 and then 0 to 25.
inline crypto::Bytes fixed_key(std::uint8_t first = 0) {
  crypto::Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

// Optional fields that aren't given are left out, not written as null. Without an event_id the
// token counts as a draft.
inline Json token(std::string text, std::optional<std::string> event_id = std::nullopt,
                  std::optional<std::int64_t> recording_ms = std::nullopt, std::optional<std::string> segment = {}) {
  Json t{{"text", std::move(text)}};
  if (event_id) t["event_id"] = *event_id;
  if (recording_ms) t["recording_ms"] = *recording_ms;
  if (segment) t["segment_id"] = *segment;
  return t;
}

// A null `revision` stays in the record as a null clear_revision; the key is never dropped.
inline Json frame(const std::string& stream, const std::string& channel, Json revision, Json tokens) {
  return Json{{"channel", channel}, {"clear_revision", std::move(revision)}, {"stream_id", stream},
              {"tokens", std::move(tokens)}, {"type", "frame"}};
}

// The duration is written as given, without the cap, so a test can also journal a value above the
// limit.
inline Json checkpoint(std::uint64_t duration, bool finish) {
  return Json{{"duration_sec", duration}, {"finish_requested", finish}, {"type", "checkpoint"}};
}

inline Json reset_record(Json revision) { return Json{{"clear_revision", std::move(revision)}, {"type", "reset"}}; }

// A final token of stream `stream` (segment "<stream>:<segment>").
inline Json final_token(const std::string& stream, int n, std::int64_t ms = 0) {
  // Only the text and event id follow `n`; the segment is always 0. final_token(kStreamA, 3, 300)
  // gives "word3", event "<stream>:3", segment "<stream>:0" and 300 ms.
  return token("word" + std::to_string(n), stream + ":" + std::to_string(n), ms, stream + ":0");
}

// Lists the records of a journal file by decrypting it directly (not through the reader).
inline std::vector<Json> decode_records(const std::string& bytes, std::span<const std::uint8_t> key,
                                        const std::string& aad) {
  // A record is a 4-byte length, a 12-byte nonce and the sealed data, and the length covers the
  // last two. With length 100 the sealed part has 88 bytes and the next record starts 104 bytes
  // further on.
  std::vector<Json> records;
  std::size_t offset = 0;
  while (offset + 4 <= bytes.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
    // The length is little-endian: bytes 44, 1, 0, 0 give 44 + 256 = 300. The top byte is widened
    // to unsigned first, because shifting a value of 128 or more by 24 doesn't fit a signed int.
    std::uint32_t n = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    EXPECT_LE(offset + 4 + n, bytes.size());
    // The EXPECT above only notes the failure; this break keeps the spans below within `bytes`.
    if (offset + 4 + n > bytes.size()) break;
    std::span<const std::uint8_t> nonce(p + 4, 12);
    std::span<const std::uint8_t> sealed(p + 16, n - 12);
    auto plain = crypto::aes256gcm_open(key, nonce, sealed, crypto::as_bytes(aad));
    EXPECT_TRUE(plain.has_value());
    if (!plain) break;
    records.push_back(Json::parse(plain->begin(), plain->end()));
    offset += 4 + n;
  }
  // Catches what the loop leaves unread, such as 2 stray bytes at the end, too few for a length.
  EXPECT_EQ(offset, bytes.size());
  return records;
}

// The POSIX layer with switchable faults.
class FaultyFiles final : public JournalFiles {
 public:
  // Each counter is used up by one per failing call: with fail_renames = 2 the next two renames
  // fail and the third reaches the real layer.
  struct Faults {
    int fail_appends = 0;              // the next N appends fail (after writing `partial_bytes`)
    std::size_t partial_bytes = 0;     // bytes of a failing append that still reach the file
    int fail_renames = 0;
    int fail_folder_flushes = 0;
    int fail_reads = 0;
    int fail_folder_creations = 0;
    bool keep_temporaries = false;     // temporary files survive their failed operation, as after a kill
    std::uint64_t extra_size = 0;      // added to the reported size of `extra_size_path` (or every file)
    std::filesystem::path extra_size_path;
  };

  Faults faults;
  int truncations = 0;
  // Means something only once `truncations` is above 0.
  std::uint64_t last_truncation = 0;
  int reads = 0;

  Result<Loaded> open_and_read(const std::filesystem::path& path, std::uint64_t limit, IfMissing if_missing) override {
    // Counted before the fault is applied, so failed reads are included.
    ++reads;
    if (faults.fail_reads > 0) {
      --faults.fail_reads;
      return fail("read " + path.string() + ": injected failure");
    }
    return real_->open_and_read(path, limit, if_missing);
  }
  Result<bool> exists(const std::filesystem::path& path) override { return real_->exists(path); }
  Status create_folders(const std::filesystem::path& folder) override {
    if (faults.fail_folder_creations > 0) {
      --faults.fail_folder_creations;
      return fail("create folder " + folder.string() + ": injected failure");
    }
    return real_->create_folders(folder);
  }
  Status truncate_and_flush(const std::filesystem::path& path, std::uint64_t size) override {
    ++truncations;
    last_truncation = size;
    return real_->truncate_and_flush(path, size);
  }
  // Only the reported size grows, not the file: 100 real bytes with extra_size 50 are reported as
  // 150. A test can thus reach a size limit without writing that much data.
  Result<std::uint64_t> size(const std::filesystem::path& path) override {
    auto size = real_->size(path);
    if (size && faults.extra_size != 0 && (faults.extra_size_path.empty() || faults.extra_size_path == path))
      return *size + faults.extra_size;
    return size;
  }
  Status append(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, bool flush) override {
    if (faults.fail_appends > 0) {
      --faults.fail_appends;
      // Leaves a torn record behind: with partial_bytes = 10 the first 10 bytes reach the file and
      // the call still fails. The inner result is dropped because failure is reported either way.
      if (faults.partial_bytes > 0)
        (void)real_->append(path, bytes.first(std::min(bytes.size(), faults.partial_bytes)), flush);
      return fail("write " + path.string() + ": No space left on device");
    }
    return real_->append(path, bytes, flush);
  }
  Status flush(const std::filesystem::path& path) override { return real_->flush(path); }
  Status rename_over(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (faults.fail_renames > 0) {
      // The real rename isn't run, so both files stay as they were.
      --faults.fail_renames;
      return fail("rename " + from.string() + ": injected failure");
    }
    return real_->rename_over(from, to);
  }
  Status flush_folder(const std::filesystem::path& folder) override {
    if (faults.fail_folder_flushes > 0) {
      --faults.fail_folder_flushes;
      return fail("sync folder " + folder.string() + ": injected failure");
    }
    return real_->flush_folder(folder);
  }
  void remove_quietly(const std::filesystem::path& path) override {
    // With keep_temporaries set nothing is deleted, and other_files() can then list what was left.
    if (!faults.keep_temporaries) real_->remove_quietly(path);
  }

 private:
  std::shared_ptr<JournalFiles> real_ = posix_journal_files();
};

// The permission bits of a file or folder.
inline unsigned mode_of(const std::filesystem::path& path) {
  // The mask drops the set-id and sticky bits, so the result compares directly with an octal mode
  // such as 0600.
  return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 0777u;
}

// Files in a folder other than the given journal (left-over temporary files).
inline std::vector<std::string> other_files(const std::filesystem::path& folder, const std::filesystem::path& journal) {
  // Full paths are compared, so `journal` must be spelled with the same `folder` prefix, or the
  // journal itself is listed too.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path() != journal) names.push_back(entry.path().filename().string());
  return names;
}

}  // namespace virel::meeting::testing
