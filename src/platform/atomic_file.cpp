/*
 * Replaces and reads whole files with plain POSIX calls. Both writers create the target's folder,
 * settle on a temporary name and hand over to one shared routine, which writes, flushes, renames
 * and finally flushes the folder. Failures come back as texts built from errno.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/folders.hpp"
#include "runtime/crypto.hpp"
#include "runtime/utf8.hpp"

namespace virel::platform {
namespace {

std::mutex g_fault_mutex;
std::function<bool(const std::filesystem::path&)> g_fault;

std::string errno_text() { return std::strerror(errno); }

// write may accept only part of the data: if 4 of 10 bytes go out, the view shrinks to the last 6
// and the loop goes on. A signal before any byte was written just retries.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Status sync_directory(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail("sync folder " + utf8::lossy(folder.string()) + ": " + errno_text());
  int rc = ::fsync(fd);
  // The text is taken before close, which may overwrite errno.
  std::string err = rc != 0 ? errno_text() : "";
  ::close(fd);
  if (rc != 0) return fail("sync folder " + utf8::lossy(folder.string()) + ": " + err);
  return {};
}

namespace {

Status replace_through(const std::filesystem::path& target, const std::filesystem::path& temp,
                       const std::filesystem::path& folder, std::string_view bytes) {
  // O_EXCL makes an existing name an error instead of writing into that file. The target takes
  // over this file's owner-only mode through the rename, whatever mode it had before.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail("create " + utf8::lossy(temp.string()) + ": " + errno_text());
  auto written = write_all(fd, bytes);
  if (written && ::fsync(fd) != 0) written = fail(errno_text());
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    return fail("write " + utf8::lossy(temp.string()) + ": " + written.error());
  }
  {
    std::lock_guard lock(g_fault_mutex);
    if (g_fault && !g_fault(target)) return fail("write " + utf8::lossy(target.string()) + ": interrupted before rename");
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    std::string err = errno_text();
    ::unlink(temp.c_str());
    return fail("rename " + utf8::lossy(temp.string()) + " -> " + utf8::lossy(target.string()) + ": " + err);
  }
  // A bare name such as "a.txt" has an empty parent path, so the current folder is flushed. An
  // error from here means the new contents are already in place under the target's name.
  return sync_directory(folder.empty() ? std::filesystem::path(".") : folder);
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path folder = target.parent_path();
  if (!folder.empty()) {
    if (auto made = create_private_folders(folder); !made) return made;
  }
  // Six random bytes give a twelve-digit tag; without them the process id serves.
  auto suffix = crypto::random_bytes(6);
  std::string tag = suffix ? crypto::hex_lower(*suffix) : std::to_string(::getpid());
  std::filesystem::path temp = target;
  temp += ".tmp-" + tag;
  return replace_through(target, temp, folder, bytes);
}

Status write_file_atomically_through(const std::filesystem::path& target, const std::filesystem::path& temp,
                                     std::string_view bytes) {
  std::filesystem::path folder = target.parent_path();
  if (!folder.empty()) {
    if (auto made = create_private_folders(folder); !made) return made;
  }
  // ENOENT is the normal case, with nothing left over to remove.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT)
    return fail("remove " + utf8::lossy(temp.string()) + ": " + errno_text());
  return replace_through(target, temp, folder, bytes);
}

Result<ReadFileResult> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file counts as success with the flag set, so callers must test it before using the
    // bytes.
    if (errno == ENOENT) return ReadFileResult{true, {}};
    return fail("open " + utf8::lossy(path.string()) + ": " + errno_text());
  }
  ReadFileResult result;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = errno_text();
      ::close(fd);
      return fail("read " + utf8::lossy(path.string()) + ": " + err);
    }
    if (n == 0) break;
    result.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return result;
}

void set_atomic_write_fault_for_tests(std::function<bool(const std::filesystem::path&)> before_rename) {
  std::lock_guard lock(g_fault_mutex);
  g_fault = std::move(before_rename);
}

}  // namespace virel::platform
