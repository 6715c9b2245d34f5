// Desktop opener and autostart entry.
#include "shell/desktop.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/atomic_file.hpp"

extern char** environ;

namespace virel::shell::desktop {

namespace fs = std::filesystem;

Status open_with_desktop(const std::string& target) {
  const char* program = std::getenv("VIREL_OPENER");
  std::string opener = program && *program ? program : "xdg-open";
  std::string arg = target;
  char* argv[] = {opener.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, opener.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return fail("could not start " + opener + ": " + std::string(std::strerror(rc)));
  // Reap the opener when it ends; nothing waits for it.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return {};
}

Result<fs::path> autostart_entry_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  if (xdg && *xdg == '/') base = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home == '/') base = fs::path(home) / ".config";
  else return fail("autostart: no configuration folder");
  return base / "autostart" / "virel-assistant.desktop";
}

namespace {
// Desktop-entry Exec quoting: the path in double quotes with `"`, `` ` ``, `$` and `\` escaped by
// a backslash, `%` doubled (field codes), and then every backslash doubled by the string-value
// escape rule that readers apply first.
std::string quote_exec(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += "\"";
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}
}  // namespace

Status autostart_enable(const fs::path& executable) {
  auto path = autostart_entry_path();
  if (!path) return fail(path.error());
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Virel Assistant\n"
      "Exec=" + quote_exec(executable.string()) + "\n"
      "X-GNOME-Autostart-enabled=true\n"
      "NoDisplay=false\n"
      "Terminal=false\n";
  return platform::write_file_atomically(*path, entry);
}

Status autostart_disable() {
  auto path = autostart_entry_path();
  if (!path) return fail(path.error());
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec) return fail("autostart: remove " + path->string() + ": " + ec.message());
  return {};
}

Result<bool> autostart_is_enabled() {
  auto path = autostart_entry_path();
  if (!path) return fail(path.error());
  std::error_code ec;
  return fs::exists(*path, ec);
}

}  // namespace virel::shell::desktop
