// Small desktop services the plugins use: opening a target with the desktop opener (an argument
// vector, never a shell command line) and the XDG autostart entry of this program.
#pragma once
#include <filesystem>
#include <string>

#include "runtime/result.hpp"

namespace virel::shell::desktop {

// Starts `xdg-open <target>` (override the program with VIREL_OPENER for tests); does not wait.
Status open_with_desktop(const std::string& target);

// $XDG_CONFIG_HOME/autostart/virel-assistant.desktop (else ~/.config/...).
Result<std::filesystem::path> autostart_entry_path();
Status autostart_enable(const std::filesystem::path& executable);
Status autostart_disable();
Result<bool> autostart_is_enabled();

}  // namespace virel::shell::desktop
