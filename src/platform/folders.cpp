/*
 * Resolves the program's per-user folders from environment variables and creates folders with
 * access for their owner alone. Configuration and data lookups share one helper and only compute a
 * path, so creating it is a separate call. The runtime lookup can fall back to a folder under
 * /tmp, which is created and checked on the spot.
 */
#include "platform/folders.hpp"
#include "runtime/utf8.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace virel::platform {
namespace {

// A relative or empty value counts as unset: XDG_CONFIG_HOME=cfg with HOME=/home/a gives
// /home/a/.config.
Result<std::filesystem::path> xdg_base(const char* variable, const char* home_suffix) {
  const char* raw = std::getenv(variable);
  if (raw != nullptr && raw[0] == '/') return std::filesystem::path(raw);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return fail(std::string("folders: neither ") + variable + " nor HOME is set");
  return std::filesystem::path(home) / home_suffix;
}

}  // namespace

Result<std::filesystem::path> config_dir() {
  auto base = xdg_base("XDG_CONFIG_HOME", ".config");
  if (!base) return base;
  return *base / kBundleIdentifier;
}

Result<std::filesystem::path> app_data_dir() {
  auto base = xdg_base("XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  return *base / kBundleIdentifier;
}

Result<std::filesystem::path> runtime_dir() {
  const char* raw = std::getenv("XDG_RUNTIME_DIR");
  if (raw != nullptr && raw[0] == '/') return std::filesystem::path(raw);
  return private_tmp_dir();
}

Result<std::filesystem::path> private_tmp_dir() {
  std::filesystem::path dir = "/tmp/virel-assistant-" + std::to_string(::getuid());
  // EEXIST is normal from the second call on; the checks below decide whether the existing entry
  // is acceptable.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail("folders: cannot create " + utf8::lossy(dir.string()));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link planted under this name fails S_ISDIR. Mode
  // 0750 is refused too, as 0750 & 077 leaves 050.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return fail("folders: " + utf8::lossy(dir.string()) + " is not a private folder of this user");
  return dir;
}

Status create_private_folders(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  // Collects innermost first: for /a/b/c with only /a present, the list is /a/b/c, /a/b.
  for (auto p = folder; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    // The root is its own parent, so without this the walk would never end.
    if (p == p.parent_path()) break;
  }
  // Outermost first; mkdir's mode is narrowed by the umask only, never widened.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) continue;
    // Saved because the is_directory call may overwrite errno.
    const int error = errno;
    if (error == EEXIST && std::filesystem::is_directory(*it, ec)) continue;  // made meanwhile
    return fail("create folder " + utf8::lossy(it->string()) + ": " + std::strerror(error));
  }
  // An existing regular file leaves the list empty and is caught only here.
  if (!std::filesystem::is_directory(folder, ec))
    return fail("create folder " + utf8::lossy(folder.string()) + ": not a folder");
  return {};
}

Status ensure_private_folder(const std::filesystem::path& folder) {
  if (auto made = create_private_folders(folder); !made) return made;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 && st.st_uid == ::getuid() && (st.st_mode & 077) != 0 &&
      ::chmod(folder.c_str(), 0700) != 0)
    return fail("create folder " + utf8::lossy(folder.string()) + ": " + std::strerror(errno));
  return {};
}

}  // namespace virel::platform
