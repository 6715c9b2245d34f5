// The persisted stealth mode: `stealth.json` in the configuration folder, {"enabled":true|false}.
// Start-up reads it (unreadable or corrupt means stealth on, and nothing is written; missing means
// on only where the desktop can keep windows out of screen capture);
// a successful change of the mode rewrites it through a temporary file, flush and rename.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace virel::overlay {

inline constexpr std::string_view kStealthLogTarget = "virel_assistant_lib::stealth";

struct StealthState {
  bool enabled = true;
  bool operator==(const StealthState&) const = default;
};

// <configuration folder>/stealth.json, the folder created when missing.
// Errors: "app_config_dir: …", "mkdir app_config_dir: …".
Result<std::filesystem::path> stealth_state_path();

// The read form: an object whose `enabled` is a boolean (other members ignored), or an array of
// exactly one boolean. Duplicate keys, trailing text and anything else make it unreadable.
Result<StealthState> read_stealth_state(std::string_view text);
// The written form, compact: {"enabled":true} or {"enabled":false}.
std::string serialize_stealth_state(const StealthState& state);

// Whether the desktop can keep the program's windows out of screen capture, as the shell reports it.
enum class CaptureExclusion { available, unavailable };

// The mode at start-up, with the log line of each case; never writes. A first run (no file) starts
// with the mode on only where capture exclusion is available: elsewhere the mode would merely hide
// the taskbar entry and the tray icon, leaving a new user with no visible way back to the program.
bool load_stealth_mode(CaptureExclusion exclusion);

inline constexpr std::string_view kFirstRunStealthOn = "stealth: no persisted state — first run, default ON";
inline constexpr std::string_view kFirstRunStealthOff =
    "stealth: no persisted state — first run, default OFF (this desktop cannot exclude windows from screen capture)";

// Writes the mode; failures are logged only (the caller never sees one).
void save_stealth_state(bool enabled);

}  // namespace virel::overlay
