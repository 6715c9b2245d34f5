// The shell's plugins and built-in command groups. Each plugin is a module with the callbacks the
// program hands it; the command groups answer the "plugin:<group>|<command>" calls that the
// command access table lets through.
#pragma once
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/hotkeys.hpp"
#include "shell/app.hpp"

namespace virel::shell {

// Built-in groups: app, event, window, webview, path, resources, image, menu, tray. Builder adds
// them ahead of the program's plugins.
std::vector<Plugin> builtin_command_groups();

// Single instance: a per-user lock and Unix socket in a 0700 folder under the runtime folder.
// A second launch hands its arguments and working folder to the first and ends (exit code 0);
// the first runs `on_second_instance` on the main thread.
using SecondInstanceHandler = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;
Plugin single_instance_plugin(SecondInstanceHandler on_second_instance, std::vector<std::string> args);

// Shell: "open" opens a target through the desktop opener only when it matches the open pattern
// of the plugin's settings ({"open": "<pattern>"}). A `with` argument is ignored.
Plugin shell_plugin(const Json& settings);

// Updater: settings {endpoints, pubkey}, kept as UpdaterHooks for the program's update run. Its
// page commands refuse: only the program's own run installs, under the update gate.
struct UpdaterHooks {
  Json settings;
};
Plugin updater_plugin(const Json& settings);

// Process: exit and restart, granted only through the exit guard (the update gate).
Plugin process_plugin();

// OAuth loopback: "start" and "cancel" go to OAuthHooks, which the sign-in subsystem provides.
struct OAuthHooks {
  std::function<void(App&, InvokeCall)> start;
  std::function<void(App&, InvokeCall)> cancel;
};
Plugin oauth_plugin(OAuthHooks hooks = {});

// Opener: "open_url" under the same open pattern as the shell group; revealing files is refused.
Plugin opener_plugin(std::string open_pattern);

// Global shortcut: registers accelerators with the desktop's hot-key registrar on the event-loop
// thread and reports every press and release of a registered one to the handler (with the caller's
// hot-key id). Shortcuts are registered natively by the shortcut worker, never by a page.
enum class ShortcutState { pressed, released };
using GlobalShortcutHandler = std::function<void(App&, std::uint32_t hot_key_id, ShortcutState state)>;
class GlobalShortcutHooks {
 public:
  GlobalShortcutHooks(GlobalShortcutHandler handler, std::shared_ptr<platform::HotKeyRegistrar> registrar);
  // Event-loop thread. On success the id enters the table of registered shortcuts, whose events
  // reach the handler; unregistering removes it.
  Status register_shortcut(const platform::HotKey& key);
  Status unregister_shortcut(std::uint32_t id);
  bool is_registered(std::uint32_t id) const;
  // Delivers a registrar event (event-loop thread): only ids of the table reach the handler.
  void deliver(App& app, std::uint32_t id, platform::HotKeyState state);
  platform::HotKeyRegistrar& registrar() { return *registrar_; }

 private:
  GlobalShortcutHandler handler_;
  std::shared_ptr<platform::HotKeyRegistrar> registrar_;
  mutable std::mutex mutex_;
  std::set<std::uint32_t> table_;
};
// Without a registrar the plugin uses an in-memory one (platform::FakeHotKeys).
Plugin global_shortcut_plugin(GlobalShortcutHandler handler,
                              std::shared_ptr<platform::HotKeyRegistrar> registrar = nullptr);

// Autostart: an XDG autostart entry for this program, with no extra launch arguments.
Plugin autostart_plugin();

}  // namespace virel::shell
