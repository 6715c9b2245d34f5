// The program's folders: configuration ($XDG_CONFIG_HOME, else ~/.config) and application data
// ($XDG_DATA_HOME, else ~/.local/share), each joined with the bundle identifier.
#pragma once
#include <filesystem>

#include "runtime/result.hpp"

namespace virel::platform {

inline constexpr const char* kBundleIdentifier = "com.lumavexion.virel-assistant";

// Fails when neither the XDG variable nor HOME gives an absolute folder.
Result<std::filesystem::path> config_dir();
Result<std::filesystem::path> app_data_dir();
// $XDG_RUNTIME_DIR, else private_tmp_dir().
Result<std::filesystem::path> runtime_dir();
// The per-user folder /tmp/virel-assistant-<uid>, created with mode 0700; refused unless it is a
// real folder owned by this user that nobody else can enter.
Result<std::filesystem::path> private_tmp_dir();

}  // namespace virel::platform
