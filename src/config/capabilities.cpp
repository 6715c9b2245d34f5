// The resolved command access table: the shell's default permission sets of each group, composed
// per window.
#include "config/capabilities.hpp"

#include <initializer_list>

namespace virel::config {

namespace {

using Names = std::initializer_list<const char*>;

// Builds keys such as "plugin:window|close" and appends one entry per call. Granting the same
// command to a second window therefore adds an entry beside the first instead of replacing it. The
// last value limits the entry to pages of the program's own origin.
void grant(CommandAccessTable& table, const char* group, Names commands, const char* window) {
  for (const char* command : commands) {
    std::string name = std::string("plugin:") + group + "|" + command;
    table.allowed[name].push_back(CommandAccessEntry{{window}, {}, true});
  }
}

// Makes two separate entries per command, one for each window, which keeps the rule of one label
// per entry.
void grant_both(CommandAccessTable& table, const char* group, Names commands) {
  grant(table, group, commands, "main");
  grant(table, group, commands, "home");
}

}  // namespace

// Fills `allowed` and the opener scope and leaves `denied` empty. The shared grants and the
// per-window ones add up, so their order does not change what check() decides.
CommandAccessTable build_command_access_table() {
  CommandAccessTable t;
  // Both windows: default sets of app, event, image, menu, path, resources, tray, webview, window,
  // autostart's default set, shell's open, and window close/minimize/start_dragging.
  grant_both(t, "app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                        "supports_multiple_windows", "version", "shell_version"});
  grant_both(t, "autostart", {"disable", "enable", "is_enabled"});
  grant_both(t, "event", {"emit", "emit_to", "listen", "unlisten"});
  grant_both(t, "image", {"from_bytes", "from_path", "new", "rgba", "size"});
  grant_both(t, "menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
                         "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                         "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                         "set_checked", "set_enabled", "set_icon", "set_text", "text"});
  grant_both(t, "path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                         "resolve_directory"});
  grant_both(t, "resources", {"close"});
  grant_both(t, "shell", {"open"});
  grant_both(t, "tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                         "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                         "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"});
  grant_both(t, "webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
  grant_both(t, "window", {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position",
                           "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
                           "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
                           "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
                           "is_resizable", "is_visible", "minimize", "monitor_from_point", "outer_position",
                           "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "start_dragging",
                           "theme", "title"});
  // The overlay in addition.
  grant(t, "process", {"exit", "restart"}, "main");
  // Only "main" is listed for these commands. A call to "plugin:updater|install" from "home" finds
  // the key but no matching label, and is refused.
  grant(t, "updater", {"check", "download", "download_and_install", "install"}, "main");
  // These extend the shared window set above for the overlay alone; the home window cannot call
  // them.
  grant(t, "window", {"refresh_surface", "set_always_on_top", "set_position", "set_size"}, "main");
  // The home window in addition.
  grant(t, "oauth", {"cancel", "start"}, "home");
  grant(t, "opener", {"open_url", "reveal_item_in_dir"}, "home");
  grant(t, "window", {"maximize", "set_maximizable", "unmaximize"}, "home");

  // The scope belongs to the group, not to a window. check() decides on command, window and origin
  // alone and does not read it.
  t.global_scopes["opener"] = ScopeValues{{"mailto:*", "tel:*", "http://*", "https://*"}, {}};
  return t;
}

// Refuses by default: success needs an `allowed` entry that fits both the window and the origin.
// Labels are compared exactly, and an entry's `webviews` list plays no part.
Status CommandAccessTable::check(std::string_view command, std::string_view window_label, bool own_origin) const {
  // Every refusal carries the same message, so the caller cannot tell an unknown command from a
  // wrong window or origin.
  auto refuse = [&] { return fail("Command " + std::string(command) + " not allowed by ACL"); };
  const std::string key(command);
  // Checked first, so a denial wins over any grant. The key alone is enough: the windows and
  // origin in a denied entry are not looked at.
  if (denied.contains(key)) return refuse();
  auto it = allowed.find(key);
  if (it == allowed.end()) return refuse();
  for (const auto& entry : it->second) {
    // A foreign page skips only this entry; a later one without the origin limit could still admit
    // it.
    if (entry.own_origin && !own_origin) continue;
    for (const auto& label : entry.windows)
      if (label == window_label) return {};
  }
  return refuse();
}

}  // namespace virel::config
