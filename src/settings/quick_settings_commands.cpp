// Quick settings commands: argument checks, the write lock, the order of steps and the texts.
#include "settings/quick_settings_commands.hpp"

#include <algorithm>
#include <exception>
#include <string_view>

#include "runtime/log.hpp"
#include "settings/text_util.hpp"

namespace virel::settings {
namespace {

using json::Json;

// Log target for the entries this code writes, shared with the settings reader through the
// constant in its header.
constexpr std::string_view kTarget = kQuickSettingsLogTarget;
// Answered when lock_quick_settings returns nothing, which means a broken lock. A lock that
// another writer merely holds makes the caller wait instead.
constexpr std::string_view kLockBusy = "настройки заняты другой записью";
constexpr std::string_view kReadFailed = "настройки не прочитались: ";
constexpr std::string_view kFileDamaged = "файл настроек повреждён: ";
constexpr std::string_view kPatchNotObject = "patch должен быть объектом";
constexpr std::string_view kRefused = "неизвестное поле или тип в патче настроек: ";
constexpr std::string_view kHintsNotStrings = "языки транскрипта должны быть строками";
constexpr std::string_view kHintsUnsupported = "языки транскрипта содержат неподдерживаемое значение";

// One text covers an unknown key, a wrong JSON type and a value outside the permitted set. The key
// name at the end tells the caller which member was refused.
Status refuse(std::string_view key) { return fail(std::string(kRefused) + std::string(key)); }

// Compares the key with each patchable name in turn and returns at the first match. A field is
// assigned only after its value has passed the checks, so a refused member leaves its own field as
// it was.
Status apply_member(QuickSettings& s, const std::string& key, const Json& v) {
  auto boolean = [&](bool& field) -> Status {
    if (!v.is_boolean()) return refuse(key);
    field = v.get<bool>();
    return {};
  };
  auto text = [&](std::string& field) -> Status {
    if (!v.is_string()) return refuse(key);
    field = v.get<std::string>();
    return {};
  };
  auto locale = [&](std::string& field) -> Status {
    if (!v.is_string() || !is_supported_locale(v.get<std::string>())) return refuse(key);
    field = v.get<std::string>();
    return {};
  };
  if (key == "smart") return boolean(s.smart);
  if (key == "screenshots") return boolean(s.screenshots);
  if (key == "mic_name") return text(s.mic_name);
  if (key == "loopback_name") return text(s.loopback_name);
  if (key == "user_mode") return text(s.user_mode);
  if (key == "agc") return boolean(s.agc);
  if (key == "screenshots_master") return boolean(s.screenshots_master);
  if (key == "theme") {
    // The type test has to come first: get_ref throws on a value that is not a string, which would
    // turn a plain refusal into an internal error.
    if (!v.is_string()) return refuse(key);
    const auto& theme = v.get_ref<const std::string&>();
    if (theme != "system" && theme != "light" && theme != "dark") return refuse(key);
    s.theme = theme;
    return {};
  }
  if (key == "ui_locale") return locale(s.ui_locale);
  if (key == "ui_locale_initialized") return boolean(s.ui_locale_initialized);
  if (key == "ui_locale_pending_sync") return boolean(s.ui_locale_pending_sync);
  if (key == "stt_language_hints") {
    if (!v.is_array()) return refuse(key);
    // Entries gather in a local list, so a bad one leaves the stored hints whole. An empty array
    // passes the loop and is then refused by valid_transcript_languages, which wants 1 to 60
    // entries without repeats.
    std::vector<std::string> list;
    for (const auto& e : v) {
      if (!e.is_string()) return fail(std::string(kHintsNotStrings));
      list.push_back(e.get<std::string>());
    }
    if (!valid_transcript_languages(list)) return fail(std::string(kHintsUnsupported));
    s.stt_language_hints = std::move(list);
    return {};
  }
  if (key == "output_locale") return locale(s.output_locale);
  if (key == "meeting_start_suggestions") return boolean(s.meeting_start_suggestions);
  // The shortcut fields, the policy version and every unknown key are not patchable.
  return refuse(key);
}

std::string internal_failure(const char* command, const char* what) {
  return std::string(command) + ": internal error: " + what;
}

}  // namespace

// Changes the record in place and stops at the first refusal, without undoing earlier members.
// With {"theme":"blue","agc":false}, agc sorts first and is set, then theme is refused, so the
// record keeps agc = false. Callers must discard the record on failure, as patch_quick_settings
// does by returning before it writes. An empty object succeeds and changes nothing.
Status apply_quick_settings_patch(QuickSettings& settings, const Json& patch) {
  if (!patch.is_object()) return fail(std::string(kPatchNotObject));
  std::vector<std::string> keys;
  for (auto it = patch.begin(); it != patch.end(); ++it) keys.push_back(it.key());
  // Ascending byte order, so the first refused key is the same whatever order the caller used.
  std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    // Plain char may be signed. Byte 0xC3 would then count as -61 and sort before "a" (97), while
    // as unsigned it is 195 and sorts after it.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  });
  for (const auto& key : keys) {
    if (auto ok = apply_member(settings, key, patch.at(key)); !ok) return ok;
  }
  return {};
}

// Takes no lock: writers replace the whole file by rename, so a read meets either the old record
// or the new one. The missing and corrupt cases must be handled before the record is used, because
// it holds only defaults in both.
Result<std::string> get_quick_settings() {
  try {
    auto path = quick_settings_path();
    if (!path) return fail(path.error());
    auto stored = read_stored_quick_settings(*path);
    if (!stored) {
      log::emit_with(log::Level::warn, kTarget,
                     {log::field("path", path->string()), log::field("error", stored.error())},
                     "quick_settings: read failed");
      return fail(std::string(kReadFailed) + stored.error());
    }
    if (stored->missing) {
      log::info(kTarget, "quick_settings: no persisted file — first run / pre-260521");
      // A first run is a success whose text is the JSON null, which lets the caller tell it from a
      // failed read.
      return std::string("null");
    }
    if (stored->corrupt) {
      log::emit_with(log::Level::warn, kTarget,
                     {log::field("path", path->string()), log::field("error", *stored->corrupt)},
                     "quick_settings: parse failed");
      return fail(std::string(kFileDamaged) + *stored->corrupt);
    }
    return serialize_quick_settings(stored->settings);
  } catch (const std::exception& e) {
    return fail(internal_failure("get_quick_settings", e.what()));
  }
}

// Holds one guard from the read to the end, so two patches cannot both start from the same old
// record and lose one another's changes.
Result<std::string> patch_quick_settings(const Json& patch, const QuickSettingsPatchEffects& effects) {
  try {
    auto guard = lock_quick_settings();
    if (!guard) return fail(std::string(kLockBusy));
    auto path = quick_settings_path();
    if (!path) return fail(path.error());
    // A file that exists but cannot be read is never written over.
    auto stored = read_stored_quick_settings(*path);
    if (!stored) return fail(std::string(kReadFailed) + stored.error());
    // Starting from a full record means that even a patch with one key writes every field to a new
    // file.
    QuickSettings settings = stored->missing || stored->corrupt ? default_quick_settings() : stored->settings;
    // Runs before the corrupt file is moved, so a refused patch leaves the disk untouched.
    if (auto applied = apply_quick_settings_patch(settings, patch); !applied) return fail(applied.error());
    // A corrupt file would lock the user out of every change: keep its bytes beside and start over.
    if (stored->corrupt) {
      // If the move fails, nothing is written and the damaged file stays in place. The answer
      // carries the parse error, not the reason the move failed.
      if (auto moved = move_corrupt_quick_settings_aside(*path, *stored->corrupt); !moved)
        return fail(std::string(kFileDamaged) + *stored->corrupt);
    }
    if (auto written = persist_quick_settings(settings); !written) return fail(written.error());
    // Effects run only after the file is written, and still under the guard, so a callback must
    // not take the quick settings lock itself. If one throws, the new settings are already on disk
    // although the command answers an error.
    if (patch.contains("ui_locale") && effects.apply_native_localization) effects.apply_native_localization();
    if (patch.contains("meeting_start_suggestions") && effects.meeting_start_suggestions_changed)
      effects.meeting_start_suggestions_changed(settings.meeting_start_suggestions);
    // Answer what the file now holds: an over-long user_mode as it was cut there.
    if (settings.user_mode.size() > kUserModeMaxBytes)
      settings.user_mode = std::string(detail::cut_utf8(settings.user_mode, kUserModeMaxBytes));
    return serialize_quick_settings(settings);
  } catch (const std::exception& e) {
    // The guard lives inside the try block, so an exception destroys it before control gets here.
    // That marks the lock broken, and later patches and saves fail at their first step. Errors
    // returned through fail do not have this effect.
    return fail(internal_failure("patch_quick_settings", e.what()));
  }
}

// Takes the record by value because the stored shortcut fields are laid over it before writing.
// With a missing or corrupt file there is nothing to carry over, and the shortcut fields of the
// argument are written as they came.
Status save_quick_settings(QuickSettings settings) {
  try {
    auto guard = lock_quick_settings();
    if (!guard) return fail("settings lock unavailable");
    auto path = quick_settings_path();
    if (!path) return fail(path.error());
    auto stored = read_stored_quick_settings(*path);
    if (!stored) return fail(stored.error());
    if (stored->corrupt) {
      if (auto moved = move_corrupt_quick_settings_aside(*path, *stored->corrupt); !moved)
        return fail(*stored->corrupt);
    } else if (!stored->missing) {
      // The shortcut fields change only through the shortcut commands and worker.
      settings.global_shortcuts = stored->settings.global_shortcuts;
      // The version, backup and warning travel with the shortcuts they describe. Taking the
      // version from the argument could label stored shortcuts with a schema they do not follow.
      settings.global_shortcuts_schema_version = stored->settings.global_shortcuts_schema_version;
      settings.global_shortcuts_backup = stored->settings.global_shortcuts_backup;
      settings.shortcut_migration_warning = stored->settings.shortcut_migration_warning;
    }
    return persist_quick_settings(settings);
  } catch (const std::exception& e) {
    return fail(internal_failure("save_quick_settings", e.what()));
  }
}

}  // namespace virel::settings
