// Quick settings record, reader with migration and locale policy, loader and atomic writer.
#include "settings/quick_settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <unordered_set>

#include "platform/atomic_file.hpp"
#include "platform/folders.hpp"
#include "runtime/log.hpp"
#include "settings/text_util.hpp"
#include "runtime/utf8.hpp"

namespace virel::settings {
namespace {

using json::Json;
using json::OrderedJson;

// Reads, repairs and writes the quick settings record, and holds the process-wide lock for
// changing it. Text from the file passes through a strict parse, the shortcut migration on the raw
// JSON, the field table that fills a record, and finally the locale policy, which corrects values
// in place. Saving goes the other way: a copy of the record is trimmed, written as indented JSON
// to a temporary file and put in place of the old one. Loading and saving do not take the lock
// themselves, so a caller that reads, changes and saves has to hold the guard from
// lock_quick_settings across the whole sequence.
constexpr std::string_view kTarget = kQuickSettingsLogTarget;
constexpr std::string_view kFileName = "quick_settings.json";

// ---- Field readers (strict types) ---------------------------------------------------------------

Status type_error(const Json& value, std::string_view expected, std::string_view field) {
  return fail(detail::invalid_type(value, expected) + " (field `" + std::string(field) + "`)");
}

Status read_bool(const Json& v, bool& out, std::string_view field) {
  if (!v.is_boolean()) return type_error(v, "a boolean", field);
  out = v.get<bool>();
  return {};
}

Status read_string(const Json& v, std::string& out, std::string_view field) {
  if (!v.is_string()) return type_error(v, "a string", field);
  out = v.get<std::string>();
  return {};
}

// Separates a wrong kind of value from a wrong size. With max 255, 200 is stored, 300 and -1 give
// "invalid value", and "200" or 1.5 give a type error. On failure `out` is left untouched.
Status read_unsigned(const Json& v, std::uint64_t max, std::uint64_t& out, std::string_view expected,
                     std::string_view field) {
  if (v.is_number_unsigned()) {
    std::uint64_t value = v.get<std::uint64_t>();
    if (value > max)
      return fail("invalid value: integer `" + v.dump() + "`, expected " + std::string(expected) + " (field `" +
                  std::string(field) + "`)");
    out = value;
    return {};
  }
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {  // a signed value built in code
    std::uint64_t value = static_cast<std::uint64_t>(v.get<std::int64_t>());
    if (value <= max) {
      out = value;
      return {};
    }
  }
  if (v.is_number_integer())
    return fail("invalid value: integer `" + v.dump() + "`, expected " + std::string(expected) + " (field `" +
                std::string(field) + "`)");
  return type_error(v, expected, field);
}

using FieldReader = std::function<Status(const Json&, QuickSettings&)>;

// Ties a JSON key to the function that checks its value and stores it in the record.
struct Field {
  std::string_view key;
  FieldReader read;
};

// The order of this table is part of the format: read_record uses it as the element order when the
// settings come as an array. Adding, removing or moving an entry shifts what array positions mean,
// and the "19 elements" text in read_record has to match the count.
const std::vector<Field>& fields() {
  static const std::vector<Field> table = [] {
    std::vector<Field> f;
    // The helpers use `f` by reference only while the table is being built. The stored readers
    // capture key and member by value, because they outlive this function's locals.
    auto boolean = [&f](std::string_view key, bool QuickSettings::*member) {
      f.push_back({key, [key, member](const Json& v, QuickSettings& s) { return read_bool(v, s.*member, key); }});
    };
    auto text = [&f](std::string_view key, std::string QuickSettings::*member) {
      f.push_back({key, [key, member](const Json& v, QuickSettings& s) { return read_string(v, s.*member, key); }});
    };
    boolean("smart", &QuickSettings::smart);
    boolean("screenshots", &QuickSettings::screenshots);
    text("mic_name", &QuickSettings::mic_name);
    text("loopback_name", &QuickSettings::loopback_name);
    text("user_mode", &QuickSettings::user_mode);
    boolean("agc", &QuickSettings::agc);
    boolean("screenshots_master", &QuickSettings::screenshots_master);
    text("theme", &QuickSettings::theme);
    text("ui_locale", &QuickSettings::ui_locale);
    boolean("ui_locale_initialized", &QuickSettings::ui_locale_initialized);
    boolean("ui_locale_pending_sync", &QuickSettings::ui_locale_pending_sync);
    f.push_back({"ui_locale_policy_version", [](const Json& v, QuickSettings& s) -> Status {
                   std::uint64_t value = 0;
                   if (auto ok = read_unsigned(v, 255, value, "u8", "ui_locale_policy_version"); !ok) return ok;
                   // The limit of 255 passed above makes this narrowing lossless.
                   s.ui_locale_policy_version = static_cast<std::uint8_t>(value);
                   return {};
                 }});
    f.push_back({"stt_language_hints", [](const Json& v, QuickSettings& s) -> Status {
                   if (!v.is_array()) return type_error(v, "a sequence", "stt_language_hints");
                   // Collected separately, so a bad element leaves the record's list as it was.
                   std::vector<std::string> list;
                   for (const auto& e : v) {
                     if (!e.is_string()) return type_error(e, "a string", "stt_language_hints");
                     list.push_back(e.get<std::string>());
                   }
                   s.stt_language_hints = std::move(list);
                   return {};
                 }});
    text("output_locale", &QuickSettings::output_locale);
    boolean("meeting_start_suggestions", &QuickSettings::meeting_start_suggestions);
    f.push_back({"global_shortcuts", [](const Json& v, QuickSettings& s) -> Status {
                   auto read = read_global_shortcut_settings(v);
                   if (!read) return fail(read.error() + " (field `global_shortcuts`)");
                   s.global_shortcuts = std::move(*read);
                   return {};
                 }});
    f.push_back({"global_shortcuts_schema_version", [](const Json& v, QuickSettings& s) -> Status {
                   std::uint64_t value = 0;
                   if (auto ok = read_unsigned(v, 4294967295ull, value, "u32", "global_shortcuts_schema_version"); !ok)
                     return ok;
                   s.global_shortcuts_schema_version = static_cast<std::uint32_t>(value);
                   return {};
                 }});
    // Accepts JSON of whatever shape without checking it, so an odd old value kept as a backup
    // cannot make the file unreadable. Null means no backup.
    f.push_back({"global_shortcuts_backup", [](const Json& v, QuickSettings& s) -> Status {
                   if (v.is_null())
                     s.global_shortcuts_backup.reset();
                   else
                     s.global_shortcuts_backup = v;
                   return {};
                 }});
    f.push_back({"shortcut_migration_warning", [](const Json& v, QuickSettings& s) -> Status {
                   if (v.is_null()) {
                     s.shortcut_migration_warning.reset();
                     return {};
                   }
                   if (!v.is_string()) return type_error(v, "a string", "shortcut_migration_warning");
                   s.shortcut_migration_warning = v.get<std::string>();
                   return {};
                 }});
    return f;
  }();
  return table;
}

// What a key missing from a file reads as: the new-record defaults, except that an old file
// without these keys still has to go through the locale policy and the shortcut migration.
QuickSettings missing_key_defaults() {
  // Version 0 marks the record as older than the policy. With the new-record default instead, a
  // file lacking the key would pass as up to date and validate_quick_settings would skip its
  // reset.
  QuickSettings s = default_quick_settings();
  s.ui_locale_initialized = false;
  s.ui_locale_policy_version = 0;
  s.global_shortcuts_schema_version = 0;
  return s;
}

// Starts from the missing-key defaults and overwrites what the input supplies; the first field
// that fails rejects the whole record. Unknown object keys are ignored. An array is read by
// position and may be short: [true, false] sets smart and screenshots and leaves the rest at their
// defaults.
Result<QuickSettings> read_record(const Json& value) {
  QuickSettings s = missing_key_defaults();
  const auto& table = fields();
  if (value.is_object()) {
    for (const auto& field : table) {
      auto it = value.find(std::string(field.key));
      if (it == value.end()) continue;
      if (auto ok = field.read(*it, s); !ok) return fail(ok.error());
    }
    return s;
  }
  if (value.is_array()) {
    // Checked before the loop, which indexes the table with the array's positions.
    if (value.size() > table.size())
      return fail("invalid length " + std::to_string(value.size()) +
                  ", expected struct QuickSettings with 19 elements");
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto ok = table[i].read(value[i], s); !ok) return fail(ok.error());
    }
    return s;
  }
  return fail(detail::invalid_type(value, "struct QuickSettings"));
}

// A missing, negative or non-integer version counts as old, so the migration replaces it with a
// proper number before the strict field reader sees it. A version above the current one counts as
// current and is left alone.
bool schema_is_current(const Json& object) {
  auto it = object.find("global_shortcuts_schema_version");
  if (it == object.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() >= kShortcutSchemaVersion;
  // Compared as signed numbers, because -1 turned into an unsigned value would look like a very
  // high version.
  if (it->is_number_integer()) return it->get<std::int64_t>() >= static_cast<std::int64_t>(kShortcutSchemaVersion);
  return false;
}

// One-time move of the toggle shortcut from Ctrl+Alt+Enter to Ctrl+Enter, keeping the former
// bindings as a backup. Backs off (and leaves a warning) when the new default would collide.
void migrate_shortcut_schema(Json& object) {
  if (schema_is_current(object)) return;
  if (auto shortcuts = object.find("global_shortcuts"); shortcuts != object.end()) {
    // Copied before the bindings are rewritten below. A backup already in the file is kept, since
    // it holds the older state.
    if (!object.contains("global_shortcuts_backup")) object["global_shortcuts_backup"] = *shortcuts;
    auto bindings = read_global_shortcut_settings(object["global_shortcuts"]);
    // Bindings that cannot be read are left as they are. read_record then runs the same reader on
    // them and reports the error.
    if (bindings) {
      constexpr std::string_view kOldToggle = "CommandOrControl+Alt+Enter";
      // An exact text match: accelerators are stored as received, so the same shortcut in another
      // spelling or modifier order is not moved.
      if (bindings->toggle_overlay.accelerator == kOldToggle) {
        bindings->toggle_overlay = default_toggle_overlay_binding();
        // Validation covers the whole set, not just the toggle, and a failure puts the old toggle
        // back. For example, if quick_help already uses CommandOrControl+Enter, the toggle stays
        // on CommandOrControl+Alt+Enter and the warning is set.
        if (!validate_shortcut_bindings(*bindings)) {
          bindings->toggle_overlay.accelerator = std::string(kOldToggle);
          object["shortcut_migration_warning"] = std::string(kShortcutDuplicate);
        }
      }
      // Writes the complete object form, so actions absent from the file are now present with
      // their defaults.
      object["global_shortcuts"] = Json(serialize_global_shortcut_settings(*bindings));
    }
  }
  // Stamped even when nothing was moved, so later reads skip the migration. The change exists only
  // in memory until the settings are saved; until then each read repeats it from the same file.
  object["global_shortcuts_schema_version"] = kShortcutSchemaVersion;
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

const std::vector<std::string_view>& transcript_language_codes() {
  static const std::vector<std::string_view> codes = {
      "af", "sq", "ar", "az", "eu", "be", "bn", "bs", "bg", "ca", "zh", "hr", "cs", "da", "nl",
      "en", "et", "fi", "fr", "gl", "de", "el", "gu", "he", "hi", "hu", "id", "it", "ja", "kn",
      "kk", "ko", "lv", "lt", "mk", "ms", "ml", "mr", "no", "fa", "pl", "pt", "pa", "ro", "ru",
      "sr", "sk", "sl", "es", "sw", "sv", "tl", "ta", "te", "th", "tr", "uk", "ur", "vi", "cy"};
  return codes;
}

QuickSettings default_quick_settings() { return QuickSettings{}; }

bool is_supported_locale(std::string_view locale) {
  for (auto l : kSupportedLocales) {
    if (l == locale) return true;
  }
  return false;
}

// Accepts a non-empty list of distinct known codes, compared case-sensitively: ["en", "de"]
// passes, while [], ["EN"] and ["en", "en"] do not.
bool valid_transcript_languages(const std::vector<std::string>& languages) {
  const auto& codes = transcript_language_codes();
  // A list longer than the code table must contain a repeat or an unknown code, so it can be
  // refused without looking at it.
  if (languages.empty() || languages.size() > codes.size()) return false;
  std::unordered_set<std::string_view> seen;
  for (const auto& l : languages) {
    bool known = false;
    for (auto c : codes) known = known || c == l;
    // The set holds views into `languages`, which outlives it, so no strings are copied.
    if (!known || !seen.insert(l).second) return false;
  }
  return true;
}

// Repairs the record in place and cannot fail. The policy reset comes first, so the checks after
// it see the values it has set.
void validate_quick_settings(QuickSettings& s) {
  // An outdated record loses its stored interface, transcript and response languages, valid or
  // not, and starts again from English. Raising the version makes this happen once, provided the
  // result is saved.
  if (s.ui_locale_policy_version < kLocalePolicyVersion) {
    s.ui_locale = "en";
    s.ui_locale_initialized = true;
    s.ui_locale_pending_sync = false;
    s.stt_language_hints = {"en"};
    s.output_locale = "en";
    s.ui_locale_policy_version = kLocalePolicyVersion;
  }
  if (!is_supported_locale(s.ui_locale)) {
    log::warn(kTarget, "quick_settings: invalid UI locale; using English fallback");
    s.ui_locale = "en";
    // Unlike the policy reset, this fallback marks the locale as not initialised, so the
    // replacement does not pass for a settled choice.
    s.ui_locale_initialized = false;
    s.ui_locale_pending_sync = false;
  }
  if (!valid_transcript_languages(s.stt_language_hints)) {
    log::warn(kTarget, "quick_settings: invalid transcript languages; using strict English");
    s.stt_language_hints = {"en"};
  }
  if (!is_supported_locale(s.output_locale)) {
    log::warn(kTarget, "quick_settings: invalid response locale; using English fallback");
    s.output_locale = "en";
  }
}

// The migration works on the raw JSON because it must see which keys are really present and keep
// the old bindings as they were written; after read_record, defaults would have filled the gaps.
// Settings in array form skip the migration but still go through the locale policy.
Result<QuickSettings> read_quick_settings(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return fail("parse JSON: byte-order mark is not allowed");
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(parsed.error());
  try {
    if (parsed->is_object()) migrate_shortcut_schema(*parsed);
    auto record = read_record(*parsed);
    if (!record) return fail(record.error());
    validate_quick_settings(*record);
    return record;
  } catch (const std::exception& e) {
    return fail(std::string("read settings: ") + e.what());
  }
}

// Checks types only: neither the shortcut migration nor the locale policy runs, so an unsupported
// locale comes back as given.
Result<QuickSettings> decode_quick_settings(const Json& value) {
  try {
    return read_record(value);
  } catch (const std::exception& e) {
    return fail(std::string("read settings: ") + e.what());
  }
}

// Keys are written in the order of the table in fields(). The two optional fields are left out
// when empty, and a missing key reads back as the default.
OrderedJson quick_settings_to_json(const QuickSettings& s) {
  OrderedJson out = OrderedJson::object();
  out["smart"] = s.smart;
  out["screenshots"] = s.screenshots;
  out["mic_name"] = s.mic_name;
  out["loopback_name"] = s.loopback_name;
  out["user_mode"] = s.user_mode;
  out["agc"] = s.agc;
  out["screenshots_master"] = s.screenshots_master;
  out["theme"] = s.theme;
  out["ui_locale"] = s.ui_locale;
  out["ui_locale_initialized"] = s.ui_locale_initialized;
  out["ui_locale_pending_sync"] = s.ui_locale_pending_sync;
  out["ui_locale_policy_version"] = s.ui_locale_policy_version;
  out["stt_language_hints"] = s.stt_language_hints;
  out["output_locale"] = s.output_locale;
  out["meeting_start_suggestions"] = s.meeting_start_suggestions;
  out["global_shortcuts"] = serialize_global_shortcut_settings(s.global_shortcuts);
  out["global_shortcuts_schema_version"] = s.global_shortcuts_schema_version;
  // The backup keeps the value as read; its object members come out in ascending key order.
  if (s.global_shortcuts_backup) out["global_shortcuts_backup"] = OrderedJson(*s.global_shortcuts_backup);
  if (s.shortcut_migration_warning) out["shortcut_migration_warning"] = *s.shortcut_migration_warning;
  return out;
}

Result<std::string> serialize_quick_settings(const QuickSettings& s) {
  // dump can throw, for instance on a string that is not valid UTF-8; the exception becomes an
  // error result here.
  try {
    return quick_settings_to_json(s).dump();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<std::string> serialize_quick_settings_pretty(const QuickSettings& s) {
  try {
    return quick_settings_to_json(s).dump(2);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Also creates the folder, so merely loading the settings can bring it into existence.
Result<std::filesystem::path> quick_settings_path() {
  auto dir = platform::config_dir();
  if (!dir) return fail("app_config_dir: " + dir.error());
  if (auto made = platform::ensure_private_folder(*dir); !made) return fail("mkdir app_config_dir: " + made.error());
  return *dir / kFileName;
}

// Keeps apart four outcomes that call for different handling: an error result when the file cannot
// be read, `missing` when there is none, `corrupt` with the reason when its content is unusable,
// and otherwise the settings. It does not change the file.
Result<StoredQuickSettings> read_stored_quick_settings(const std::filesystem::path& path) {
  StoredQuickSettings stored;
  stored.path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, because later library calls may overwrite errno.
    int err = errno;
    // Only a file that is not there may be replaced by the defaults.
    if (err == ENOENT) {
      stored.missing = true;
      return stored;
    }
    return fail(errno_text(err));
  }
  auto read = platform::read_whole_file(path);
  if (!read) return fail(read.error());
  // The file can disappear between the stat above and this read; that too counts as missing.
  if (read->missing) {
    stored.missing = true;
    return stored;
  }
  // Undecodable text is damage to the file like a syntax error, not a failure to read it: treated
  // as an error it would refuse every later change with nothing the user could do about it.
  if (!detail::is_valid_utf8(read->bytes)) {
    stored.corrupt = "stream did not contain valid UTF-8";
    return stored;
  }
  auto record = read_quick_settings(read->bytes);
  if (!record) {
    stored.corrupt = record.error();
    return stored;
  }
  stored.settings = std::move(*record);
  return stored;
}

Status move_corrupt_quick_settings_aside(const std::filesystem::path& path, std::string_view parse_error) {
  // Never overwrite an earlier corrupt copy: the user's bytes are kept.
  std::filesystem::path aside = path;
  aside += ".corrupt";
  // Looks for a free name: .corrupt first, then .corrupt-2, .corrupt-3 and so on. The limit on n
  // keeps the search finite.
  for (int n = 2; ::access(aside.c_str(), F_OK) == 0 && n < 1000; ++n) {
    aside = path;
    aside += ".corrupt-" + std::to_string(n);
  }
  if (::rename(path.c_str(), aside.c_str()) != 0) return fail("rename " + utf8::lossy(path.string()) + ": " + errno_text(errno));
  (void)platform::sync_directory(path.parent_path());
  log::emit_with(
      log::Level::warn, kTarget,
      {log::field("path", path.string()), log::field("moved_to", aside.string()), log::field("error", parse_error)},
      "quick_settings: corrupt file moved aside — starting from defaults");
  return {};
}

// Reduces each failure to an empty result and a log line, so a caller cannot tell a first run from
// a damaged file; read_stored_quick_settings makes that distinction. A damaged file stays where it
// is.
std::optional<QuickSettings> load_quick_settings() {
  auto path = quick_settings_path();
  if (!path) {
    log::emit_with(log::Level::warn, kTarget, {log::field("error", path.error())},
                   "quick_settings: path resolve failed");
    return std::nullopt;
  }
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) {
      log::info(kTarget, "quick_settings: no persisted file — first run / pre-260521");
    } else {
      log::emit_with(log::Level::warn, kTarget,
                     {log::field("path", path->string()), log::field("error", errno_text(err))},
                     "quick_settings: read failed — falling back to migration");
    }
    return std::nullopt;
  }
  auto read = platform::read_whole_file(*path);
  if (read && read->missing) {
    log::info(kTarget, "quick_settings: no persisted file — first run / pre-260521");
    return std::nullopt;
  }
  // Turned into a read error so that the branch below logs and handles both cases.
  if (read && !detail::is_valid_utf8(read->bytes)) read = fail("stream did not contain valid UTF-8");
  if (!read) {
    log::emit_with(log::Level::warn, kTarget, {log::field("path", path->string()), log::field("error", read.error())},
                   "quick_settings: read failed — falling back to migration");
    return std::nullopt;
  }
  auto record = read_quick_settings(read->bytes);
  if (!record) {
    log::emit_with(log::Level::warn, kTarget, {log::field("path", path->string()), log::field("error", record.error())},
                   "quick_settings: parse failed — falling back to migration");
    return std::nullopt;
  }
  // Logs whether the device names are set and how long user_mode is, not the texts themselves,
  // which keeps the user's content out of the log.
  log::emit_with(
      log::Level::info, kTarget,
      {log::field("smart", record->smart), log::field("screenshots", record->screenshots),
       log::field("mic_set", !record->mic_name.empty()), log::field("loopback_set", !record->loopback_name.empty()),
       log::field("user_mode_len", record->user_mode.size())},
      "quick_settings: loaded");
  return std::move(*record);
}

Status persist_quick_settings(const QuickSettings& settings) {
  // Reading replaces a bad language list with English, but saving refuses it, so the caller learns
  // of the mistake and the existing file stays unchanged.
  if (!valid_transcript_languages(settings.stt_language_hints))
    return fail("языки транскрипта содержат неподдерживаемое значение");
  auto path = quick_settings_path();
  if (!path) {
    log::emit_with(log::Level::warn, kTarget, {log::field("error", path.error())},
                   "quick_settings: save path resolve failed");
    return fail(path.error());
  }
  // The trimming below works on a copy, so the caller's record keeps its full text and can differ
  // from what was saved.
  QuickSettings copy = settings;
  // The limit counts bytes, not characters: a Cyrillic letter takes two bytes in UTF-8, so Russian
  // text reaches it at about half the number of letters.
  if (copy.user_mode.size() > kUserModeMaxBytes) {
    log::emit_with(log::Level::warn, kTarget,
                   {log::field("len", copy.user_mode.size()), log::field("max", kUserModeMaxBytes)},
                   "quick_settings: user_mode truncated to max length");
    copy.user_mode = std::string(detail::cut_utf8(copy.user_mode, kUserModeMaxBytes));
  }
  auto bytes = serialize_quick_settings_pretty(copy);
  if (!bytes) {
    log::emit_with(log::Level::warn, kTarget, {log::field("error", bytes.error())}, "quick_settings: serialize failed");
    return fail("serialize: " + bytes.error());
  }
  // One temporary file of a fixed name: a crash between its write and the rename leaves at most
  // that one file, which the next save replaces.
  std::filesystem::path temp = *path;
  // Gives quick_settings.json.tmp in the same folder, which keeps the final rename within one file
  // system.
  temp.replace_extension("json.tmp");
  if (auto written = platform::write_file_atomically_through(*path, temp, *bytes); !written)
    return fail("settings atomic write failed: " + written.error());
  return {};
}

// ---- Lock ---------------------------------------------------------------------------------------

namespace {
// The mutex serialises changes to the settings. `broken` records that a holder left by an
// exception; it is atomic because it is also read without the mutex.
struct LockState {
  std::mutex mutex;
  std::atomic<bool> broken{false};
};
LockState& lock_state() {
  static LockState state;
  return state;
}
}  // namespace

// Expects the mutex to be locked already by the calling thread; from here on the guard is
// responsible for unlocking it.
QuickSettingsLockGuard::QuickSettingsLockGuard(int uncaught_at_entry)
    : owns_(true), uncaught_at_entry_(uncaught_at_entry) {}

QuickSettingsLockGuard::QuickSettingsLockGuard(QuickSettingsLockGuard&& other) noexcept
    : owns_(other.owns_), uncaught_at_entry_(other.uncaught_at_entry_) {
  // The moved-from guard must give up ownership, or both destructors would unlock the same mutex.
  other.owns_ = false;
}

QuickSettingsLockGuard::~QuickSettingsLockGuard() {
  if (!owns_) return;
  // Leaving by an exception abandons a half-done read-modify-write: the lock stays broken.
  if (std::uncaught_exceptions() > uncaught_at_entry_) lock_state().broken.store(true);
  lock_state().mutex.unlock();
}

// Returns nothing once the lock is broken, so callers must check the result before touching the
// settings. The mutex is not recursive: a thread that already holds a guard must not call this
// again.
std::optional<QuickSettingsLockGuard> lock_quick_settings() {
  auto& state = lock_state();
  if (state.broken.load()) return std::nullopt;
  state.mutex.lock();
  // Checked again because the previous holder may have broken the lock while this thread was
  // waiting. No guard exists yet on this path, so the mutex is unlocked by hand.
  if (state.broken.load()) {
    state.mutex.unlock();
    return std::nullopt;
  }
  return QuickSettingsLockGuard(std::uncaught_exceptions());
}

// Reads the flag without taking the mutex, so the answer can be outdated as soon as it is
// returned.
bool quick_settings_lock_broken() { return lock_state().broken.load(); }

// Clears only the flag and does not release a mutex that is still held.
void reset_quick_settings_lock_for_tests() { lock_state().broken.store(false); }

}  // namespace virel::settings
