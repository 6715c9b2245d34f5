// Quick settings record and file: the default file byte for byte, strict reading, the shortcut
// migration and the locale policy, the loader, and the atomic writer under faults.
#include <gtest/gtest.h>

#include "settings/quick_settings.hpp"
#include "test_support.hpp"

namespace virel::settings {
namespace {

using json::Json;
using testing::ConfigFolderTest;
using testing::LogCapture;

// Settings records travel here as text, as structs and as files. read_quick_settings turns text
// into a record in stages: strict parsing, then the shortcut migration for object input, then the
// locale policy, and a failure comes back as an error text. persist_quick_settings checks and
// writes a record through a temporary file and a rename, and load_quick_settings reads that file
// back, giving an empty result when it can't. Tests on the QuickSettingsFile fixture work in a
// configuration folder, the others on strings alone. The text below is the exact output expected
// for the default record, so key order, indentation and the missing final newline all count.
const char* const kDefaultFile = R"({
  "smart": false,
  "screenshots": false,
  "mic_name": "",
  "loopback_name": "",
  "user_mode": "",
  "agc": true,
  "screenshots_master": true,
  "theme": "system",
  "ui_locale": "en",
  "ui_locale_initialized": true,
  "ui_locale_pending_sync": false,
  "ui_locale_policy_version": 2,
  "stt_language_hints": [
    "en"
  ],
  "output_locale": "en",
  "meeting_start_suggestions": true,
  "global_shortcuts": {
    "toggle_overlay": {
      "accelerator": "CommandOrControl+Enter"
    },
    "quick_help": {
      "accelerator": "CommandOrControl+Digit1"
    },
    "quick_say": {
      "accelerator": "CommandOrControl+Digit2"
    },
    "quick_questions": {
      "accelerator": "CommandOrControl+Digit3"
    },
    "quick_recap": {
      "accelerator": "CommandOrControl+Digit4"
    },
    "open_shortcuts": {
      "accelerator": "CommandOrControl+Slash"
    },
    "cancel_response": {
      "accelerator": "Escape"
    },
    "move_window": {
      "accelerator": "CommandOrControl+ArrowUp"
    },
    "resize_window": {
      "accelerator": "Alt+ArrowUp"
    },
    "accelerate_window": {
      "accelerator": "Shift"
    },
    "change_monitor": {
      "accelerator": "CommandOrControl+PageUp"
    },
    "reset_window": {
      "accelerator": "CommandOrControl+Home"
    }
  },
  "global_shortcuts_schema_version": 2
})";

using QuickSettingsFile = ConfigFolderTest;

TEST_F(QuickSettingsFile, DefaultFileIsByteExact) {
  ASSERT_TRUE(persist_quick_settings(default_quick_settings()));
  EXPECT_EQ(read_config_file("quick_settings.json"), kDefaultFile);
  EXPECT_EQ(config_entries(), std::vector<std::string>{"quick_settings.json"}) << "no temporary file is left";
  // Reading the same text back ties both directions together: a field that is written but not
  // read, or read under another key, would break the equality.
  auto back = read_quick_settings(kDefaultFile);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, default_quick_settings());
}

TEST(QuickSettingsJson, CompactFormWithOptionalFieldsAndUnicode) {
  QuickSettings s;
  s.user_mode = "Отвечай кратко \"и\"\n";
  // The keys are given out of order on purpose. The backup comes out sorted at both levels, alpha
  // before zeta and a before b, and its null value is kept.
  s.global_shortcuts_backup = Json::parse(R"({"zeta":1,"alpha":{"b":2,"a":null}})");
  s.shortcut_migration_warning = "shortcut_duplicate";
  auto text = serialize_quick_settings(s);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("user_mode":"Отвечай кратко \"и\"\n")"), std::string::npos) << *text;
  // The two optional fields come last, after the schema version. In the default file above they
  // are absent, not written as null.
  EXPECT_TRUE(text->ends_with(R"("global_shortcuts_schema_version":2,)"
                              R"("global_shortcuts_backup":{"alpha":{"a":null,"b":2},"zeta":1},)"
                              R"("shortcut_migration_warning":"shortcut_duplicate"})"))
      << *text;
  // find gives the first space in the output, which must be the byte just before the second word
  // of user_mode. A space after an earlier colon or comma would be found sooner.
  EXPECT_EQ(text->find(' '), text->find("кратко") - 1) << "compact: the only spaces are inside texts";
}

TEST(QuickSettingsRead, StrictJson) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Each row breaks one rule, and the whole read must fail instead of falling back to a default.
  // Two rows are about range: 4294967296 is 2^32, one more than 32 unsigned bits can hold, and 300
  // is past the 255 of an unsigned byte. The byte-order mark row has a valid object behind the
  // mark, so only the mark can cause the refusal.
  const std::vector<Case> cases = {
      {"duplicate top-level key", R"({"smart":true,"smart":false})"},
      {"duplicate nested key", R"({"global_shortcuts":{"quick_help":{"accelerator":"Alt+KeyA","accelerator":"Alt+KeyB"}}})"},
      {"trailing text", R"({"smart":true} x)"},
      {"second document", R"({} {})"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"malformed", R"({"smart":)"},
      {"empty", ""},
      {"null mic_name", R"({"mic_name":null})"},
      {"policy 300", R"({"ui_locale_policy_version":300})"},
      {"policy negative", R"({"ui_locale_policy_version":-1})"},
      {"policy fractional", R"({"ui_locale_policy_version":2.5})"},
      {"schema too large", R"({"global_shortcuts_schema_version":4294967296})"},
      {"string bool", R"({"agc":"true"})"},
      {"hints not strings", R"({"stt_language_hints":["en",1]})"},
      {"warning not a string", R"({"shortcut_migration_warning":5})"},
      {"bare string", R"("settings")"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(read_quick_settings(c.text)) << c.name;
  }
  // The default file has 17 top-level keys and two more are optional, which makes 19 positions.
  // Twenty elements are one more than the positional form can place.
  Json twenty = Json::array();
  for (int i = 0; i < 20; ++i) twenty.push_back(nullptr);
  EXPECT_FALSE(read_quick_settings(twenty.dump()));
  EXPECT_TRUE(read_quick_settings("  {}  \n")) << "surrounding white space is fine";
}

TEST(QuickSettingsRead, EmptyObjectGoesThroughMigrationAndPolicy) {
  auto s = read_quick_settings("{}");
  ASSERT_TRUE(s) << s.error();
  // A missing schema version counts as old, so the migration runs and ends at schema 2, and the
  // policy ends at version 2. Together they land exactly on the defaults.
  EXPECT_EQ(*s, default_quick_settings());
  // With no global_shortcuts in the input there is nothing to save, so the migration makes no
  // backup.
  EXPECT_FALSE(s->global_shortcuts_backup.has_value());
}

TEST(QuickSettingsRead, ArrayIsReadPositionallyWithoutMigration) {
  // Positions follow the key order of the default file: smart, screenshots, mic_name,
  // loopback_name, user_mode. The null therefore falls on user_mode, which is not optional.
  auto s = read_quick_settings(R"([true,false,"mic","",null])");
  EXPECT_FALSE(s) << "null is refused for a non-optional field";
  // A short array is accepted, and the fields past its end are filled in. The schema version stays
  // at 0 because the migration skips arrays, while the policy still brings its own version to 2.
  s = read_quick_settings(R"([true,false,"mic"])");
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->smart);
  EXPECT_EQ(s->mic_name, "mic");
  EXPECT_EQ(s->global_shortcuts_schema_version, 0u) << "no migration for the array form";
  EXPECT_EQ(s->ui_locale_policy_version, 2) << "the policy still applies";
}

// The one-time shortcut migration: file in, record out.
TEST(QuickSettingsRead, MigrationTable) {
  // This is the binding the migration looks for. The rows splice it into their file text, and the
  // closing braces after it end global_shortcuts and the file.
  const std::string old_toggle = R"({"accelerator":"CommandOrControl+Alt+Enter"})";
  // quick_help stands last with a default value, so a row names it only when its file binds that
  // action itself.
  struct Case {
    const char* name;
    std::string file;
    std::string toggle;                  // expected toggle_overlay accelerator
    std::optional<std::string> backup;  // expected backup, compact
    std::optional<std::string> warning;
    std::string quick_help = "CommandOrControl+Digit1";
  };
  // The migration runs unless the schema is an integer of at least 2, so "2" as text and 2.0 both
  // migrate while 7 is left alone. It saves the shortcuts as they were found, then moves the old
  // toggle to CommandOrControl+Enter if no other action holds that. In the conflict row quick_help
  // holds it, so the toggle stays and the warning "earlier" is replaced by "shortcut_duplicate".
  // In the array row the first element is the toggle, and the backup keeps the array form.
  const std::vector<Case> cases = {
      {"old toggle moves to the new default",
       R"({"ui_locale_policy_version":2,"global_shortcuts":{"toggle_overlay":)" + old_toggle + "}}",
       "CommandOrControl+Enter", R"({"toggle_overlay":{"accelerator":"CommandOrControl+Alt+Enter"}})", std::nullopt},
      {"conflict keeps the old toggle and warns",
       R"({"global_shortcuts":{"toggle_overlay":)" + old_toggle +
           R"(,"quick_help":{"accelerator":"CommandOrControl+Enter"}},"shortcut_migration_warning":"earlier"})",
       "CommandOrControl+Alt+Enter",
       R"({"quick_help":{"accelerator":"CommandOrControl+Enter"},"toggle_overlay":{"accelerator":"CommandOrControl+Alt+Enter"}})",
       "shortcut_duplicate", "CommandOrControl+Enter"},
      {"current schema is left alone",
       R"({"global_shortcuts_schema_version":2,"global_shortcuts":{"toggle_overlay":)" + old_toggle + "}}",
       "CommandOrControl+Alt+Enter", std::nullopt, std::nullopt},
      {"schema above current is left alone",
       R"({"global_shortcuts_schema_version":7,"global_shortcuts":{"toggle_overlay":)" + old_toggle + "}}",
       "CommandOrControl+Alt+Enter", std::nullopt, std::nullopt},
      {"schema as text migrates",
       R"({"global_shortcuts_schema_version":"2","global_shortcuts":{"toggle_overlay":)" + old_toggle + "}}",
       "CommandOrControl+Enter", R"({"toggle_overlay":{"accelerator":"CommandOrControl+Alt+Enter"}})", std::nullopt},
      {"schema 2.0 migrates",
       R"({"global_shortcuts_schema_version":2.0,"global_shortcuts":{"toggle_overlay":)" + old_toggle + "}}",
       "CommandOrControl+Enter", R"({"toggle_overlay":{"accelerator":"CommandOrControl+Alt+Enter"}})", std::nullopt},
      {"existing backup is never replaced",
       R"({"global_shortcuts_backup":["kept"],"global_shortcuts":{"toggle_overlay":)" + old_toggle + "}}",
       "CommandOrControl+Enter", R"(["kept"])", std::nullopt},
      {"other toggle: backup only, missing actions filled",
       R"({"global_shortcuts":{"quick_help":{"accelerator":"Alt+KeyH"},"bogus":1}})", "CommandOrControl+Enter",
       R"({"bogus":1,"quick_help":{"accelerator":"Alt+KeyH"}})", std::nullopt, "Alt+KeyH"},
      {"array of bindings comes out in object form",
       R"({"global_shortcuts":[)" + old_toggle + "]}", "CommandOrControl+Enter",
       R"([{"accelerator":"CommandOrControl+Alt+Enter"}])", std::nullopt},
      {"null backup at current schema reads as absent",
       R"({"global_shortcuts_schema_version":2,"global_shortcuts_backup":null})", "CommandOrControl+Enter",
       std::nullopt, std::nullopt},
      {"no shortcuts: only the schema moves", R"({"smart":true})", "CommandOrControl+Enter", std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = read_quick_settings(c.file);
    ASSERT_TRUE(s) << c.name << ": " << s.error();
    // The row is found by its name, so renaming it in the table means changing this text too.
    // Otherwise the row would be expected to end at schema 2 instead of 7.
    const bool above = std::string(c.name) == "schema above current is left alone";
    EXPECT_EQ(s->global_shortcuts_schema_version, above ? 7u : 2u) << c.name;
    EXPECT_EQ(s->global_shortcuts.toggle_overlay.accelerator, c.toggle) << c.name;
    EXPECT_EQ(s->global_shortcuts.quick_help.accelerator, c.quick_help) << c.name;
    // This has to stop the test on a mismatch, because the next check dereferences the backup
    // whenever one is expected.
    ASSERT_EQ(s->global_shortcuts_backup.has_value(), c.backup.has_value()) << c.name;
    if (c.backup) {
      // The comparison is on compact text with sorted keys, so an expected backup must list bogus
      // before quick_help, and quick_help before toggle_overlay, whatever order the file used.
      EXPECT_EQ(s->global_shortcuts_backup->dump(), *c.backup) << c.name;
    }
    EXPECT_EQ(s->shortcut_migration_warning, c.warning) << c.name;
  }
}

TEST(QuickSettingsRead, UnreadableShortcutsSurviveMigrationThenFailTheRead) {
  // Shortcuts of the wrong type are not treated like missing ones: no defaults are put in their
  // place, and the read as a whole is refused.
  for (const char* file : {R"({"global_shortcuts":"Ctrl+K"})", R"({"global_shortcuts":5})"}) {
    EXPECT_FALSE(read_quick_settings(file)) << file;
  }
}

TEST(QuickSettingsRead, MigratedRecordIsStableWhenWrittenAndReadAgain) {
  // quick_say already holds the new toggle binding, so this input takes the conflict path and the
  // first record carries both a backup and a warning.
  auto first = read_quick_settings(
      R"({"global_shortcuts":{"toggle_overlay":{"accelerator":"CommandOrControl+Alt+Enter"},"quick_say":{"accelerator":"CommandOrControl+Enter"}}})");
  ASSERT_TRUE(first);
  auto text = serialize_quick_settings_pretty(*first);
  ASSERT_TRUE(text);
  // The written text has schema 2, so the second read must not migrate again. Equality covers the
  // backup and the warning as well, which shows that neither is lost or rebuilt.
  auto second = read_quick_settings(*text);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);
}

TEST(QuickSettingsRead, LocalePolicyAndFallbacks) {
  // One capture serves the whole test and its counts add up, so the check for zero warnings must
  // come before the inputs that cause them.
  LogCapture logs;
  // An old file without the policy version: English everywhere, chosen, policy 2; no message.
  auto reset = read_quick_settings(
      R"({"ui_locale":"de","ui_locale_initialized":false,"ui_locale_pending_sync":true,"stt_language_hints":["de","fr"],"output_locale":"fr"})");
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->ui_locale, "en");
  EXPECT_TRUE(reset->ui_locale_initialized);
  EXPECT_FALSE(reset->ui_locale_pending_sync);
  EXPECT_EQ(reset->stt_language_hints, std::vector<std::string>{"en"});
  EXPECT_EQ(reset->output_locale, "en");
  EXPECT_EQ(reset->ui_locale_policy_version, 2);
  EXPECT_EQ(logs.count_level(log::Level::warn), 0);

  // With policy version 2 in the file the user's choices are kept. The same hints, de and fr, were
  // reset just above only because the version was missing.
  auto kept = read_quick_settings(
      R"({"ui_locale_policy_version":2,"ui_locale":"pt-BR","stt_language_hints":["de","fr"],"output_locale":"ko"})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->ui_locale, "pt-BR");
  EXPECT_EQ(kept->stt_language_hints, (std::vector<std::string>{"de", "fr"}));
  EXPECT_EQ(kept->output_locale, "ko");

  // An unsupported UI locale falls back differently from the policy reset: the locale is English
  // in both, but here ui_locale_initialized turns false, so English does not count as chosen.
  auto zh = read_quick_settings(R"({"ui_locale_policy_version":2,"ui_locale":"zh","ui_locale_initialized":true,"ui_locale_pending_sync":true})");
  ASSERT_TRUE(zh);
  EXPECT_EQ(zh->ui_locale, "en");
  EXPECT_FALSE(zh->ui_locale_initialized);
  EXPECT_FALSE(zh->ui_locale_pending_sync);
  EXPECT_EQ(logs.count(log::Level::warn, "quick_settings: invalid UI locale; using English fallback"), 1);

  auto out = read_quick_settings(R"({"ui_locale_policy_version":2,"output_locale":"pt-br"})");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->output_locale, "en");
  EXPECT_EQ(logs.count(log::Level::warn, "quick_settings: invalid response locale; using English fallback"), 1);

  // The array holds the 60 supported codes at first and earns its name only with the extra push.
  // The copy for the accepted case must be taken before that push.
  Json sixty_one = Json::array();
  for (auto code : transcript_language_codes()) sixty_one.push_back(code);
  ASSERT_EQ(sixty_one.size(), 60u);
  Json all = sixty_one;
  sixty_one.push_back("en");
  // Five lists that must be refused: empty, 61 entries, a duplicate, a code in the wrong case and
  // an unknown code. Each is replaced by English with one warning, hence the count of 5 below.
  for (const Json& hints : {Json::array(), sixty_one, Json::parse(R"(["en","en"])"), Json::parse(R"(["EN"])"),
                            Json::parse(R"(["xx"])")}) {
    // The policy version has to be in the file. Without it the reset would also give English, but
    // silently, and the warnings counted below would not appear.
    Json file = {{"ui_locale_policy_version", 2}, {"stt_language_hints", hints}};
    auto s = read_quick_settings(file.dump());
    ASSERT_TRUE(s) << hints.dump();
    EXPECT_EQ(s->stt_language_hints, std::vector<std::string>{"en"}) << hints.dump();
  }
  EXPECT_EQ(logs.count(log::Level::warn, "quick_settings: invalid transcript languages; using strict English"), 5);
  Json file = {{"ui_locale_policy_version", 2}, {"stt_language_hints", all}};
  // Sixty entries, the full set of codes, is still a valid list.
  EXPECT_EQ(read_quick_settings(file.dump())->stt_language_hints.size(), 60u);
}

TEST_F(QuickSettingsFile, UserModeIsCutAtACharacterBoundaryInTheFileOnly) {
  QuickSettings s;
  // The letter takes two bytes in UTF-8, bytes 8192 and 8193 counted from one. A plain cut at 8192
  // would keep half of it, so the stored text must end at 8191 bytes.
  s.user_mode = std::string(8191, 'a') + "ж" + std::string(400, 'b');  // "ж" straddles byte 8192
  const std::string original = s.user_mode;
  LogCapture logs;
  ASSERT_TRUE(persist_quick_settings(s));
  EXPECT_EQ(s.user_mode, original) << "the caller's record is not changed";
  auto stored = read_quick_settings(read_config_file("quick_settings.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->user_mode, std::string(8191, 'a'));
  EXPECT_EQ(logs.count(log::Level::warn, "quick_settings: user_mode truncated to max length"), 1);

  // Exactly 8192 bytes is within the limit and is stored whole.
  s.user_mode = std::string(8192, 'c');
  ASSERT_TRUE(persist_quick_settings(s));
  EXPECT_EQ(read_quick_settings(read_config_file("quick_settings.json"))->user_mode.size(), 8192u);
}

TEST_F(QuickSettingsFile, PersistRefusesBadTranscriptLanguagesWithoutWriting) {
  write_config_file("quick_settings.json", "old");
  QuickSettings s;
  // The reader replaces such a list with English and a warning, but the writer refuses it with an
  // error. The check comes before any change to the file, so the old content must survive.
  s.stt_language_hints = {"en", "en"};
  auto r = persist_quick_settings(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "языки транскрипта содержат неподдерживаемое значение");
  EXPECT_EQ(read_config_file("quick_settings.json"), "old");
}

TEST_F(QuickSettingsFile, CrashBetweenWriteAndRenameLeavesTheOldFile) {
  ASSERT_TRUE(persist_quick_settings(default_quick_settings()));
  // The hook runs once the temporary file is written, and returning false makes the save stop
  // there, before the rename. It stays in force until it is set to nullptr.
  platform::set_atomic_write_fault_for_tests([](const std::filesystem::path&) { return false; });
  QuickSettings changed;
  changed.smart = true;
  auto r = persist_quick_settings(changed);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("settings atomic write failed: ")) << r.error();
  // The record being saved had smart set to true, so finding the default bytes proves that the new
  // content never reached the real file.
  EXPECT_EQ(read_config_file("quick_settings.json"), kDefaultFile);
  platform::set_atomic_write_fault_for_tests(nullptr);
  ASSERT_TRUE(persist_quick_settings(changed));
  EXPECT_TRUE(read_quick_settings(read_config_file("quick_settings.json"))->smart);
}

TEST_F(QuickSettingsFile, CrashesLeaveOneTemporaryFileThatTheNextSaveReplaces) {
  const std::vector<std::string> after_crash = {"quick_settings.json", "quick_settings.json.tmp"};
  ASSERT_TRUE(persist_quick_settings(default_quick_settings()));
  platform::set_atomic_write_fault_for_tests([](const std::filesystem::path&) { return false; });
  QuickSettings changed;
  changed.smart = true;
  // A second crash must reuse the same temporary name. If names were unique, each crash would
  // leave one more file in the folder.
  for (int crash = 0; crash < 2; ++crash) {
    ASSERT_FALSE(persist_quick_settings(changed));
    EXPECT_EQ(config_entries(), after_crash) << "crash " << crash;
  }
  platform::set_atomic_write_fault_for_tests(nullptr);
  // A leftover with other content (a crash in the middle of its write) does not leak into the file.
  { std::ofstream(config_file("quick_settings.json.tmp"), std::ios::trunc) << "{\"smart\": fal"; }
  // The save has to overwrite the unfinished leftover and then rename it, so the folder ends with
  // one file and its content parses.
  ASSERT_TRUE(persist_quick_settings(changed));
  EXPECT_EQ(config_entries(), std::vector<std::string>{"quick_settings.json"});
  EXPECT_TRUE(read_quick_settings(read_config_file("quick_settings.json"))->smart);
}

TEST_F(QuickSettingsFile, FailedRenameLeavesNoTemporaryFile) {
  // A non-empty folder in place of the file makes the rename fail.
  std::filesystem::create_directories(config_file("quick_settings.json") / "inside");
  // Unlike the simulated crash, a rename that fails while the program keeps running must clean up
  // after itself. The only entry left is the folder that blocked it.
  auto r = persist_quick_settings(default_quick_settings());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("settings atomic write failed: ")) << r.error();
  EXPECT_EQ(config_entries(), std::vector<std::string>{"quick_settings.json"});
}

TEST_F(QuickSettingsFile, PathErrors) {
  // The configuration folder's parent is a file: the folder cannot be created.
  std::filesystem::path blocker = root_ / "blocker";
  { std::ofstream(blocker) << "x"; }
  ::setenv("XDG_CONFIG_HOME", blocker.c_str(), 1);
  // Resolving the path also creates the configuration folder, which is why asking for the path
  // alone can fail with a mkdir error.
  auto path = quick_settings_path();
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().starts_with("mkdir app_config_dir: ")) << path.error();
  LogCapture logs;
  auto r = persist_quick_settings(default_quick_settings());
  ASSERT_FALSE(r);
  // The path error is passed on unchanged, without the "settings atomic write failed" prefix,
  // since no write was started.
  EXPECT_EQ(r.error(), path.error());
  EXPECT_EQ(logs.count(log::Level::warn, "quick_settings: save path resolve failed"), 1);
  EXPECT_FALSE(load_quick_settings());

  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  // With neither variable set there is no base folder to build on, so the failure comes earlier
  // and has a different prefix from the mkdir one.
  path = quick_settings_path();
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().starts_with("app_config_dir: ")) << path.error();
}

TEST_F(QuickSettingsFile, LoaderCases) {
  LogCapture logs;
  // A missing file is a normal first start: the result is empty and the message is at info level,
  // not a warning.
  EXPECT_FALSE(load_quick_settings());
  EXPECT_EQ(logs.count(log::Level::info, "quick_settings: no persisted file — first run / pre-260521"), 1);
  EXPECT_FALSE(config_file_exists("quick_settings.json")) << "the loader never writes";

  write_config_file("quick_settings.json", R"({"smart":true,)");
  EXPECT_FALSE(load_quick_settings());
  EXPECT_EQ(logs.count(log::Level::warn, "quick_settings: parse failed — falling back to migration"), 1);

  // The byte 0xFF can't occur in UTF-8, so this file fails as unreadable text and logs the read
  // message, not the parse one.
  write_config_file("quick_settings.json", "{\"mic_name\":\"\xff\"}");
  EXPECT_FALSE(load_quick_settings());
  EXPECT_EQ(logs.count(log::Level::warn, "quick_settings: read failed — falling back to migration"), 1);

  // The file has no schema version, so the loaded record is a migrated one. That makes the check
  // for unchanged bytes below meaningful.
  write_config_file("quick_settings.json", R"({"smart":true,"mic_name":"USB","user_mode":"abc"})");
  auto loaded = load_quick_settings();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->smart);
  EXPECT_EQ(read_config_file("quick_settings.json"), R"({"smart":true,"mic_name":"USB","user_mode":"abc"})")
      << "a migrated record is not written back by the loader";
  // Without this flag the test would pass even if the "loaded" message were not logged at all.
  bool seen = false;
  for (const auto& r : logs.records()) {
    if (r.message != "quick_settings: loaded") continue;
    seen = true;
    std::vector<std::string> fields;
    for (const auto& f : r.fields) fields.push_back(f.name + "=" + f.value);
    // The log shows whether a device name is set and how long user_mode is, not the texts
    // themselves: "USB" becomes mic_set=true and "abc" becomes user_mode_len=3. The order of the
    // fields is checked too.
    EXPECT_EQ(fields, (std::vector<std::string>{"smart=true", "screenshots=false", "mic_set=true", "loopback_set=false",
                                                "user_mode_len=3"}));
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace virel::settings
