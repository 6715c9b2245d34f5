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

// Creates `folder` and every missing folder above it with mode 0700: the program's folders hold
// settings, meeting ids and journals that other users of the machine must not list or read.
// Folders that already exist keep their mode. Errors: "create folder <path>: <reason>".
Status create_private_folders(const std::filesystem::path& folder);
// create_private_folders, then narrows `folder` itself to 0700 when it is this user's and open to
// others (as earlier versions created the configuration and data folders).
Status ensure_private_folder(const std::filesystem::path& folder);

}  // namespace virel::platform
