// The process table from /proc. The name comes from the `exe` link, never from `comm`, which the
// kernel cuts at 15 bytes ("ringcentralmeet").
#include "platform/processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <map>
#include <string>

namespace virel::platform {

namespace {

constexpr std::string_view kDeleted = " (deleted)";

std::optional<std::uint32_t> decimal(std::string_view text) {
  std::uint32_t value = 0;
  if (text.empty() || text.size() > 10) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The "PPid:" line of /proc/<pid>/status; none when the process is gone or the file is odd.
std::optional<std::uint32_t> parent_of(int dir_fd, const char* pid_text) {
  std::string path = std::string(pid_text) + "/status";
  int fd = ::openat(dir_fd, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[4096];
  std::string text;
  ssize_t n;
  // The field sits in the first few hundred bytes; never read more than 16 KiB.
  while (text.size() < 16384 && (n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  auto at = text.find("\nPPid:");
  if (at == std::string::npos) return std::nullopt;
  at += 6;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  auto end = text.find('\n', at);
  return decimal(std::string_view(text).substr(at, end == std::string::npos ? std::string::npos : end - at));
}

}  // namespace

std::string executable_name_from_link(std::string_view target) {
  if (target.size() >= kDeleted.size() && target.substr(target.size() - kDeleted.size()) == kDeleted)
    target.remove_suffix(kDeleted.size());
  auto slash = target.rfind('/');
  if (slash != std::string_view::npos) target.remove_prefix(slash + 1);
  return std::string(target);
}

namespace {

// One process's record; none when it has ended (or its folder is unreadable).
std::optional<ProcessRecord> read_process(int dir_fd, std::uint32_t pid, const char* pid_text) {
  auto parent = parent_of(dir_fd, pid_text);
  if (!parent) return std::nullopt;
  ProcessRecord record{pid, *parent, {}};
  char target[4096];
  const std::string link = std::string(pid_text) + "/exe";
  const ssize_t len = ::readlinkat(dir_fd, link.c_str(), target, sizeof target);
  if (len > 0 && static_cast<std::size_t>(len) < sizeof target)
    record.name = executable_name_from_link(std::string_view(target, static_cast<std::size_t>(len)));
  return record;
}

}  // namespace

Result<std::vector<ProcessRecord>> snapshot_processes(const std::string& proc_root) {
  int dir_fd = ::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return fail("read " + proc_root + ": " + std::strerror(errno));
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    const int e = errno;
    ::close(dir_fd);
    return fail("read " + proc_root + ": " + std::strerror(e));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> owner(dir, ::closedir);
  std::vector<ProcessRecord> out;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) return fail("read " + proc_root + ": " + std::strerror(errno));
      break;
    }
    auto pid = decimal(entry->d_name);
    if (!pid) continue;
    // A process that ends between the listing and these reads is simply not in the snapshot.
    if (auto record = read_process(dir_fd, *pid, entry->d_name)) out.push_back(std::move(*record));
  }
  return out;
}

Result<std::vector<ProcessRecord>> process_chains(const std::vector<std::uint32_t>& pids, int depth,
                                                  const std::string& proc_root) {
  int dir_fd = ::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return fail("read " + proc_root + ": " + std::strerror(errno));
  // Chains may share processes (two sessions of one program, siblings under one host); each is
  // read once, and a shared one still leads on to its own ancestors.
  std::map<std::uint32_t, ProcessRecord> read;
  for (auto pid : pids) {
    for (int level = 0; level < depth && pid != 0; ++level) {
      auto it = read.find(pid);
      if (it == read.end()) {
        auto record = read_process(dir_fd, pid, std::to_string(pid).c_str());
        if (!record) break;
        it = read.emplace(pid, std::move(*record)).first;
      }
      pid = it->second.parent_pid;
    }
  }
  ::close(dir_fd);
  std::vector<ProcessRecord> out;
  out.reserve(read.size());
  for (auto& [pid, record] : read) out.push_back(std::move(record));
  return out;
}

}  // namespace virel::platform
