// The user's persisted quick settings: the record, its JSON forms, its defaults, the reader (with
// the one-time shortcut-schema migration and the locale policy), the validation, the start-up
// loader and the atomic writer of `quick_settings.json` in the configuration folder.
//
// There is no shared in-memory copy: every reader goes to the file and every writer replaces the
// whole file (temporary file, flush, rename, folder flush). Read-modify-write cycles hold the
// process-wide quick settings lock (see lock_quick_settings below); readers take no lock.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/result.hpp"
#include "settings/global_shortcuts.hpp"

namespace virel::settings {

inline constexpr std::array<std::string_view, 9> kSupportedLocales = {"ru", "en", "es", "pt-BR", "de",
                                                                      "fr", "ja", "it", "ko"};
inline constexpr std::size_t kUserModeMaxBytes = 8192;
inline constexpr std::uint8_t kLocalePolicyVersion = 2;
inline constexpr std::uint32_t kShortcutSchemaVersion = 2;
inline constexpr std::string_view kQuickSettingsLogTarget = "virel_assistant_lib::quick_settings";

// The sixty transcript language codes, in their order.
const std::vector<std::string_view>& transcript_language_codes();

// Field defaults are those of a new record (default_quick_settings).
struct QuickSettings {
  bool smart = false;
  bool screenshots = false;
  std::string mic_name;
  std::string loopback_name;
  std::string user_mode;
  bool agc = true;
  bool screenshots_master = true;
  std::string theme = "system";
  std::string ui_locale = "en";
  bool ui_locale_initialized = true;
  bool ui_locale_pending_sync = false;
  std::uint8_t ui_locale_policy_version = kLocalePolicyVersion;
  std::vector<std::string> stt_language_hints{"en"};
  std::string output_locale = "en";
  bool meeting_start_suggestions = true;
  GlobalShortcutSettings global_shortcuts;
  std::uint32_t global_shortcuts_schema_version = kShortcutSchemaVersion;
  std::optional<json::Json> global_shortcuts_backup;      // the former `global_shortcuts`, kept by the migration
  std::optional<std::string> shortcut_migration_warning;  // "shortcut_duplicate" when the migration had to back off
  bool operator==(const QuickSettings&) const = default;
};

QuickSettings default_quick_settings();

bool is_supported_locale(std::string_view locale);
// 1 to 60 entries, each a transcript code, no repeats.
bool valid_transcript_languages(const std::vector<std::string>& languages);

// Parses the file's text strictly (no duplicate keys, no trailing text, no byte-order mark),
// migrates an object's shortcut schema, reads the fields and validates the record.
Result<QuickSettings> read_quick_settings(std::string_view text);
// Reads a parsed value by the file's rules without migration or validation (the save command's
// argument). Errors are the JSON reader's texts.
Result<QuickSettings> decode_quick_settings(const json::Json& value);
// Locale policy reset, then English fallbacks for unsupported locales and transcript languages.
void validate_quick_settings(QuickSettings& settings);

// The JSON form in field order (optional fields only when present).
json::OrderedJson quick_settings_to_json(const QuickSettings& settings);
// Compact form for command results; `user_mode` written whole. Fails only on text that is not UTF-8.
Result<std::string> serialize_quick_settings(const QuickSettings& settings);
// Pretty form of the file (two-space indentation, no trailing newline).
Result<std::string> serialize_quick_settings_pretty(const QuickSettings& settings);

// <configuration folder>/quick_settings.json, the folder created when missing.
// Errors: "app_config_dir: …", "mkdir app_config_dir: …".
Result<std::filesystem::path> quick_settings_path();

// The loader of start-up and background components: never fails, logs every problem and then
// answers nothing (callers fall back to default_quick_settings). Never writes.
std::optional<QuickSettings> load_quick_settings();

// Writes the record atomically (user_mode cut to 8192 bytes in the written copy only).
Status persist_quick_settings(const QuickSettings& settings);

// How the stored file looks to a writer. A file that does not exist is `missing`; one that exists
// but cannot be read is an error (the file-system text); one that reads but is not valid UTF-8 or
// does not parse is `corrupt` with the reader's text.
struct StoredQuickSettings {
  std::filesystem::path path;
  bool missing = false;
  std::optional<std::string> corrupt;
  QuickSettings settings;  // defaults when missing or corrupt
};
Result<StoredQuickSettings> read_stored_quick_settings(const std::filesystem::path& path);

// Moves a corrupt settings file aside to "<name>.corrupt" (replacing an older one) so the user's
// bytes are kept, and logs a warning. Errors are file-system texts.
Status move_corrupt_quick_settings_aside(const std::filesystem::path& path, std::string_view parse_error);

// ---- The quick settings lock --------------------------------------------------------------------
//
// Guards the sequence read file → change record → write file for every writer. When a holder
// leaves by an exception (an abnormal failure, as opposed to an error result) the lock is marked
// broken for the rest of the process and every later acquisition fails.
class QuickSettingsLockGuard {
 public:
  QuickSettingsLockGuard(QuickSettingsLockGuard&& other) noexcept;
  QuickSettingsLockGuard& operator=(QuickSettingsLockGuard&&) = delete;
  ~QuickSettingsLockGuard();

 private:
  friend std::optional<QuickSettingsLockGuard> lock_quick_settings();
  explicit QuickSettingsLockGuard(int uncaught_at_entry);
  bool owns_ = false;
  int uncaught_at_entry_ = 0;
};

// Blocks until the lock is free; nothing when it is broken.
std::optional<QuickSettingsLockGuard> lock_quick_settings();
bool quick_settings_lock_broken();
// Mends a broken lock. Tests use it between cases; it is in every build so the same test binaries
// build with or without the test hooks.
void reset_quick_settings_lock_for_tests();

}  // namespace virel::settings
