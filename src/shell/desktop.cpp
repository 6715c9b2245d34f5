// Desktop opener and autostart entry.
#include "shell/desktop.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>
#include <thread>

#include "platform/atomic_file.hpp"
#include "runtime/env.hpp"
#include "runtime/utf8.hpp"

namespace virel::shell::desktop {

namespace fs = std::filesystem;

namespace {

// The desktop opener; test builds let VIREL_OPENER stand in for it.
std::string opener_program() {
#ifdef VIREL_TEST_HOOKS
  if (const char* program = std::getenv("VIREL_OPENER"); program && *program) return program;
#endif
  return "xdg-open";
}

}  // namespace

namespace {

// The variables prepare_web_rendering_environment() set itself (written once, before any thread).
bool set_render_device = false;
bool set_dmabuf_off = false;
bool set_gdk_gl_off = false;

}  // namespace

void prepare_web_rendering_environment() {
  // The pages are drawn in software (hardware acceleration NEVER), yet WebKit's UI side asks an
  // EGL display for the GPU's render node and for DMA-BUF support when it starts the web process.
  // With Mesa that loads the DRI driver and LLVM (about 20 MiB of this process, and its start-up
  // time) for nothing. Naming the render device spares the first question, turning the DMA-BUF
  // renderer off spares the second; both are WebKitGTK's documented variables and the web
  // process, which inherits them, still draws in software as before. A user's own value wins.
  if (std::getenv("WEBKIT_WEB_RENDER_DEVICE_FILE") == nullptr && std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") == nullptr) {
    // No such device: the web process's GBM probe fails at once and it uses a surfaceless display.
    set_render_device = ::setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/nonexistent/virel-software-rendering", 0) == 0;
    set_dmabuf_off = ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0) == 0;
  }
  // GDK itself asks GLX for its visuals while it opens the X display, which loads the same driver
  // and LLVM (about 20 MiB of relocated data in this process). No window of ours draws with GL.
  if (std::getenv("GDK_GL") == nullptr) set_gdk_gl_off = ::setenv("GDK_GL", "disable", 0) == 0;
}

Status open_with_desktop(const std::string& target) {
  std::string opener = opener_program();
  std::string arg = target;
  char* argv[] = {opener.data(), arg.data(), nullptr};
  // The opener hands the target to whatever program the desktop picks: it gets neither the
  // application secret nor any descriptor of ours beyond the standard three.
  std::vector<std::string> env_text =
      env::environment_without({env::kSecretVariables[0], env::kSecretVariables[1]});
  // Nor this program's own rendering choices: a browser the desktop starts picks its own GPU path.
  std::erase_if(env_text, [](const std::string& entry) {
    return (set_render_device && entry.starts_with("WEBKIT_WEB_RENDER_DEVICE_FILE=")) ||
           (set_dmabuf_off && entry.starts_with("WEBKIT_DISABLE_DMABUF_RENDERER=")) ||
           (set_gdk_gl_off && entry.starts_with("GDK_GL="));
  });
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, opener.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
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
  if (ec) return fail("autostart: remove " + utf8::lossy(path->string()) + ": " + ec.message());
  return {};
}

namespace {

// The value of `key` in the entry's [Desktop Entry] group (the last one wins), trimmed.
std::optional<std::string> entry_value(const std::string& text, std::string_view key) {
  std::optional<std::string> found;
  bool in_main_group = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = env::trim(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos || env::trim(std::string_view(line).substr(0, eq)) != key) continue;
    found = env::trim(std::string_view(line).substr(eq + 1));
  }
  return found;
}

constexpr std::size_t kMaxEntryBytes = 64 * 1024;

}  // namespace

Result<bool> autostart_is_enabled() {
  auto path = autostart_entry_path();
  if (!path) return fail(path.error());
  std::error_code ec;
  if (!fs::exists(*path, ec)) {
    if (ec) return fail("autostart: " + ec.message());
    return false;
  }
  std::ifstream in(*path, std::ios::binary);
  if (!in) return fail("autostart: cannot read the entry");
  std::string text(kMaxEntryBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  // The desktop switches an entry off with either key; the entry itself stays in place.
  if (entry_value(text, "Hidden") == "true") return false;
  if (entry_value(text, "X-GNOME-Autostart-enabled") == "false") return false;
  return true;
}

}  // namespace virel::shell::desktop
