// The file operations of the recovery journal, behind a small interface so that tests can make any
// one of them fail (a full disk, a vanished file, a failed rename) without touching the real disk
// layer. The POSIX implementation is what the program uses.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "runtime/result.hpp"

namespace virel::meeting {

class JournalFiles {
 public:
  struct Loaded {
    bool too_large = false;  // the file is above the size limit; `bytes` is empty then
    std::string bytes;
  };

  virtual ~JournalFiles() = default;

  // Opens the file for reading and writing, creating it empty when missing (the new entry is flushed
  // to the folder), and reads it whole unless it is larger than `size_limit`.
  virtual Result<Loaded> open_and_read(const std::filesystem::path& path, std::uint64_t size_limit) = 0;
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

}  // namespace virel::meeting
