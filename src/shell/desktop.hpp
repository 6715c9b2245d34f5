// Small desktop services the plugins use: opening a target with the desktop opener (an argument
// vector, never a shell command line) and the XDG autostart entry of this program.
#pragma once
#include <filesystem>
#include <string>

#include "runtime/result.hpp"

namespace virel::shell::desktop {

// Called first in main(), before GTK, WebKit or any thread starts (the environment is changed):
// sets the variables that keep this process from initialising a GL driver that it never uses
// (see desktop.cpp), each only where the user has not set it. Programs started through the
// desktop opener do not get the ones set here.
void prepare_web_rendering_environment();

// Starts `xdg-open <target>` without the application secret in its environment and with no
// descriptor beyond the standard three (test builds: VIREL_OPENER names another program); does
// not wait.
Status open_with_desktop(const std::string& target);

// $XDG_CONFIG_HOME/autostart/virel-assistant.desktop (else ~/.config/...).
Result<std::filesystem::path> autostart_entry_path();
Status autostart_enable(const std::filesystem::path& executable);
Status autostart_disable();
// True when the entry exists and the desktop has not switched it off (Hidden=true or
// X-GNOME-Autostart-enabled=false).
Result<bool> autostart_is_enabled();

}  // namespace virel::shell::desktop
