// Replaces a file through a temporary file in the same folder: write, flush to disk, rename over
// the target, then flush the folder so the rename itself survives a power loss.
#pragma once
#include <filesystem>
#include <functional>
#include <string_view>

#include "runtime/result.hpp"

namespace virel::platform {

// Creates the parent folder when missing. Error texts name the step and the path.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// The same through a temporary file of a fixed name, for a writer that keeps one temporary file
// of its own (its callers serialise the writes). A temporary file of that name left behind by a
// crash is removed first, then the name is created exclusively, so crashes never pile up stray
// files and no other file is written through.
Status write_file_atomically_through(const std::filesystem::path& target, const std::filesystem::path& temp,
                                     std::string_view bytes);

// Flushes a folder's entries (after a rename or a create inside it).
Status sync_directory(const std::filesystem::path& folder);

// Reads a whole file. A missing file is reported as std::errc::no_such_file_or_directory in `missing`.
struct ReadFileResult {
  bool missing = false;
  std::string bytes;
};
Result<ReadFileResult> read_whole_file(const std::filesystem::path& path);

// Test hook: when set, called between the temporary file's flush and the rename; returning false
// simulates a crash at that point (the temporary file is left behind, the target untouched).
void set_atomic_write_fault_for_tests(std::function<bool(const std::filesystem::path&)> before_rename);

}  // namespace virel::platform
