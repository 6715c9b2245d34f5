// The three front-end commands on the quick settings file: get (the record or null), patch (some
// fields, answers the whole stored record) and save (the whole record, keeping the stored shortcut
// fields). They hold the quick settings lock for every read-modify-write and keep no state; the
// dispatcher decodes the arguments and runs them as tasks on the async runtime.
#pragma once
#include <functional>
#include <string>

#include "runtime/json.hpp"
#include "runtime/result.hpp"
#include "settings/quick_settings.hpp"

namespace virel::settings {

// After-effects of a successful patch, supplied by the dispatcher (they need the shell and other
// subsystems' managed state). Each runs only when the patch carried the key, whether or not the
// value changed; an empty function is skipped.
struct QuickSettingsPatchEffects {
  // The patch had `ui_locale`: retitle the windows and rebuild the tray menu.
  std::function<void()> apply_native_localization;
  // The patch had `meeting_start_suggestions`: update the meeting prompt's switch.
  std::function<void(bool enabled)> meeting_start_suggestions_changed;
};

// `get_quick_settings`: the record as compact JSON text, or "null" when no file exists.
Result<std::string> get_quick_settings();

// `patch_quick_settings`: applies the members of `patch` (keys in ascending byte order; the first
// refused key is reported), writes the file and answers the stored record as compact JSON text.
Result<std::string> patch_quick_settings(const json::Json& patch, const QuickSettingsPatchEffects& effects = {});

// `save_quick_settings`: `settings` comes from decode_quick_settings (the dispatcher refuses an
// argument it cannot decode). Answers null on success.
Status save_quick_settings(QuickSettings settings);

// The member-by-member application of a patch to a record, without any file work.
Status apply_quick_settings_patch(QuickSettings& settings, const json::Json& patch);

}  // namespace virel::settings
