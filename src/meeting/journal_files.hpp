// The file operations of the recovery journal, behind a small interface so that tests can make any
// one of them fail (a full disk, a vanished file, a failed rename) without touching the real disk
// layer. The POSIX implementation is what the program uses.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "runtime/result.hpp"

namespace virel::meeting {

class JournalFiles {
 public:
  struct Loaded {
    bool too_large = false;  // the file is above the size limit; `bytes` is empty then
    std::string bytes;
    bool missing = false;  // IfMissing::report only: the file (or a folder on its path) does not exist
  };
  // What opening does when the file is not there: create it empty, or report it as missing without
  // creating anything (a reopening must not mistake a vanished journal for an empty one).
  enum class IfMissing { create, report };

  virtual ~JournalFiles() = default;

  // Opens the file for reading and writing (creating it empty when missing and asked to; the new
  // entry is flushed to the folder), and reads it whole unless it is larger than `size_limit`.
  virtual Result<Loaded> open_and_read(const std::filesystem::path& path, std::uint64_t size_limit,
                                       IfMissing if_missing) = 0;
  // Whether an entry exists at `path` (a failure other than "not found" is an error).
  virtual Result<bool> exists(const std::filesystem::path& path) = 0;
  // Creates `folder` and every missing parent, private to the user (0700), flushing each new entry.
  virtual Status create_folders(const std::filesystem::path& folder) = 0;
  // Cuts the file at `size` and flushes it to the disk.
  virtual Status truncate_and_flush(const std::filesystem::path& path, std::uint64_t size) = 0;
  // The file's size from its metadata.
  virtual Result<std::uint64_t> size(const std::filesystem::path& path) = 0;
  // Appends to an existing file (never creates it) and, when `flush`, flushes it to the disk.
  virtual Status append(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, bool flush) = 0;
  // Flushes a file's contents to the disk.
  virtual Status flush(const std::filesystem::path& path) = 0;
  // Renames `from` over `to`, replacing it.
  virtual Status rename_over(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Flushes a folder's entries, so that a rename or a creation inside it survives a power loss.
  virtual Status flush_folder(const std::filesystem::path& folder) = 0;
  // Deletes a file; failures are ignored (used for temporary files only).
  virtual void remove_quietly(const std::filesystem::path& path) = 0;
};

// The shared POSIX implementation.
std::shared_ptr<JournalFiles> posix_journal_files();

// Creates `folder` and every missing parent with mode 0700 and flushes the folder that holds each
// new one. Folders that already exist are left as they are.
Status create_private_folders(const std::filesystem::path& folder);

// Why an existing entry can never be used as a journal file (a folder, not a regular file, no
// permission to open it for reading and writing), or nothing when the entry is missing or looks
// usable; failures that may pass (out of descriptors, I/O errors) are not reasons. The text names
// no path.
std::optional<std::string> unusable_journal_entry(const std::filesystem::path& path);

}  // namespace virel::meeting
