#include "platform/folders.hpp"
#include "runtime/utf8.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace virel::platform {
namespace {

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
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail("folders: cannot create " + utf8::lossy(dir.string()));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return fail("folders: " + utf8::lossy(dir.string()) + " is not a private folder of this user");
  return dir;
}

}  // namespace virel::platform
