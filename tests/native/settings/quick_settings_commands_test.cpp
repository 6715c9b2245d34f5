// Quick settings commands: first run, the patch rules and their order, the after-effects, damaged
// and unreadable files, the broken lock, save, and concurrent patches.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "settings/quick_settings_commands.hpp"
#include "test_support.hpp"

namespace virel::settings {
namespace {

using json::Json;
using testing::ConfigFolderTest;
using testing::LogCapture;

// Each test works on files in the fixture's config folder. stored() reads the file back, so a test
// can compare what a command answered with what is really on disk.
class QuickSettingsCommands : public ConfigFolderTest {
 protected:
  void TearDown() override {
    // The broken mark on the settings lock outlives a fixture. Without this reset, the test that
    // breaks the lock would make every later writer in the same process fail.
    reset_quick_settings_lock_for_tests();
    ConfigFolderTest::TearDown();
  }

  // Reads through the normal parser, so the result includes whatever that parser corrects. A file
  // that does not parse is reported, and a default record is returned so the test can continue.
  QuickSettings stored() {
    auto s = read_quick_settings(read_config_file("quick_settings.json"));
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s.value_or(QuickSettings{});
  }
};

// With no file, get answers the JSON text null and not the defaults, which lets a caller tell a
// first run apart. A patch, even an empty one, creates the file with the complete default record.
TEST_F(QuickSettingsCommands, FirstRun) {
  auto got = get_quick_settings();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "null");
  EXPECT_FALSE(config_file_exists("quick_settings.json")) << "get writes nothing";

  auto patched = patch_quick_settings(Json::object());
  ASSERT_TRUE(patched) << patched.error();
  EXPECT_EQ(*patched, *serialize_quick_settings(default_quick_settings()));
  EXPECT_EQ(stored(), default_quick_settings());
  EXPECT_EQ(*get_quick_settings(), *patched);
}

// A patch is all or nothing: one bad key refuses it together with its valid keys, and the error
// names the first offender.
TEST_F(QuickSettingsCommands, RefusedPatchesNameTheFirstKeyAndWriteNothing) {
  // Gives the file a value that differs from the defaults, so an unwanted rewrite would show.
  ASSERT_TRUE(patch_quick_settings(Json{{"theme", "dark"}}));
  const std::string before = read_config_file("quick_settings.json");
  const std::string refused = "неизвестное поле или тип в патче настроек: ";
  struct Case {
    const char* patch;
    std::string error;
  };
  // Values are matched exactly, so Light and pt-br fail, and null does not mean "leave alone". The
  // shortcut and version fields exist in the record but cannot be patched. Zeta is named although
  // it stands second, because an upper-case Z sorts before lower-case letters. Language hints have
  // separate errors: a value that is no list gets the general refusal, a non-string element has
  // its own text, and an empty or repeating list counts as unsupported.
  const std::vector<Case> cases = {
      {R"({"theme":"Light"})", refused + "theme"},
      {R"({"ui_locale":"pt-br"})", refused + "ui_locale"},
      {R"({"output_locale":"zh"})", refused + "output_locale"},
      {R"({"smart":null})", refused + "smart"},
      {R"({"mic_name":5})", refused + "mic_name"},
      {R"({"global_shortcuts":{}})", refused + "global_shortcuts"},
      {R"({"ui_locale_policy_version":2})", refused + "ui_locale_policy_version"},
      {R"({"global_shortcuts_schema_version":2})", refused + "global_shortcuts_schema_version"},
      {R"({"shortcut_migration_warning":"x"})", refused + "shortcut_migration_warning"},
      {R"({"unknown":true})", refused + "unknown"},
      {R"({"stt_language_hints":"en"})", refused + "stt_language_hints"},
      // Keys are taken in ascending byte order: agc comes before theme.
      {R"({"theme":"light","agc":1})", refused + "agc"},
      {R"({"smart":true,"Zeta":1,"agc":false})", refused + "Zeta"},
      {R"({"stt_language_hints":[]})", "языки транскрипта содержат неподдерживаемое значение"},
      {R"({"stt_language_hints":["en","en"]})", "языки транскрипта содержат неподдерживаемое значение"},
      {R"({"stt_language_hints":["en",1]})", "языки транскрипта должны быть строками"},
      {R"(null)", "patch должен быть объектом"},
      {R"([])", "patch должен быть объектом"},
      {R"("theme")", "patch должен быть объектом"},
  };
  for (const auto& c : cases) {
    auto r = patch_quick_settings(Json::parse(c.patch));
    ASSERT_FALSE(r) << c.patch;
    EXPECT_EQ(r.error(), c.error) << c.patch;
    EXPECT_EQ(read_config_file("quick_settings.json"), before) << c.patch;
  }
  // Every supported code plus a second en. No entry is unknown, so the refusal can only come from
  // the repeat or the length.
  Json sixty_one = Json::array();
  for (auto code : transcript_language_codes()) sixty_one.push_back(code);
  sixty_one.push_back("en");
  EXPECT_EQ(patch_quick_settings(Json{{"stt_language_hints", sixty_one}}).error(),
            "языки транскрипта содержат неподдерживаемое значение");
  EXPECT_EQ(stored().theme, "dark");
}

// Sets fields of each accepted kind in one patch: flags, free text, enumerated values and the
// language list. An empty loopback_name is a legal value.
TEST_F(QuickSettingsCommands, AcceptedPatchReplacesFieldsAndAnswersTheWholeRecord) {
  Json patch = {{"smart", true},        {"screenshots", true},           {"mic_name", "USB Mic"},
                {"loopback_name", ""},   {"user_mode", "кратко"},        {"agc", false},
                {"screenshots_master", false}, {"theme", "light"},       {"ui_locale", "pt-BR"},
                {"ui_locale_initialized", false}, {"ui_locale_pending_sync", true},
                {"stt_language_hints", {"ru", "en", "de"}}, {"output_locale", "ja"},
                {"meeting_start_suggestions", false}};
  auto r = patch_quick_settings(patch);
  ASSERT_TRUE(r) << r.error();
  QuickSettings s = stored();
  // The answer is the serialized full record as stored, not an echo of the patch.
  EXPECT_EQ(*r, *serialize_quick_settings(s));
  EXPECT_TRUE(s.smart && s.screenshots && !s.agc && !s.screenshots_master && s.ui_locale_pending_sync);
  EXPECT_EQ(s.mic_name, "USB Mic");
  EXPECT_EQ(s.user_mode, "кратко");
  EXPECT_EQ(s.theme, "light");
  EXPECT_EQ(s.ui_locale, "pt-BR");
  EXPECT_EQ(s.stt_language_hints, (std::vector<std::string>{"ru", "en", "de"}));
  EXPECT_EQ(s.output_locale, "ja");
  EXPECT_FALSE(s.meeting_start_suggestions);
}

// Text over the limit is shortened and not refused. The caller must get the shortened form back,
// or it would go on showing text that was never saved.
TEST_F(QuickSettingsCommands, OverLongUserModeIsAnsweredAsStored) {
  // Each round adds two characters of two bytes, so the text ends at exactly 9000 bytes. The
  // 8192-byte limit is 2048 whole rounds, which puts the cut between characters.
  std::string text;
  while (text.size() < 9000) text += "ёж";  // two-byte characters
  auto r = patch_quick_settings(Json{{"user_mode", text}});
  ASSERT_TRUE(r);
  auto answered = read_quick_settings(*r);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->user_mode, stored().user_mode);
  EXPECT_EQ(answered->user_mode.size(), 8192u);
  EXPECT_EQ(answered->user_mode, text.substr(0, 8192));
}

// The effects depend on which keys the patch names, not on whether a value changed, and they run
// only after a successful write.
TEST_F(QuickSettingsCommands, AfterEffectsFollowThePatchKeys) {
  int localized = 0;
  std::vector<bool> suggestions;
  // The first callback runs for ui_locale. The second gets the new value of
  // meeting_start_suggestions.
  QuickSettingsPatchEffects effects{[&] { ++localized; }, [&](bool on) { suggestions.push_back(on); }};
  ASSERT_TRUE(patch_quick_settings(Json{{"smart", true}}, effects));
  EXPECT_EQ(localized, 0);
  EXPECT_TRUE(suggestions.empty());
  ASSERT_TRUE(patch_quick_settings(Json{{"ui_locale", "en"}}, effects)) << "same value still retitles";
  EXPECT_EQ(localized, 1);
  ASSERT_TRUE(patch_quick_settings(Json{{"meeting_start_suggestions", false}, {"ui_locale", "de"}}, effects));
  EXPECT_EQ(localized, 2);
  EXPECT_EQ(suggestions, std::vector<bool>{false});
  // A refused patch or a failed write has no after-effects.
  EXPECT_FALSE(patch_quick_settings(Json{{"ui_locale", "xx"}}, effects));
  // Makes the atomic write fail. The hook is global, so it is removed before the ASSERT below; a
  // failed assertion would otherwise leave it active for later tests.
  platform::set_atomic_write_fault_for_tests([](const std::filesystem::path&) { return false; });
  auto failed = patch_quick_settings(Json{{"ui_locale", "fr"}, {"meeting_start_suggestions", true}}, effects);
  platform::set_atomic_write_fault_for_tests(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("settings atomic write failed: ")) << failed.error();
  // Both counters keep their earlier values although the patch named both keys.
  EXPECT_EQ(localized, 2);
  EXPECT_EQ(suggestions, std::vector<bool>{false});
  EXPECT_EQ(stored().ui_locale, "de") << "the old file stays";
}

// Reading and writing treat damage differently: get reports it and changes nothing, while a writer
// renames the file and starts again from the defaults.
TEST_F(QuickSettingsCommands, CorruptFileIsReportedByGetAndMovedAsideByPatch) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // after "файл настроек повреждён: "
  };
  // The first file is well-formed except for a repeated key, which the reader refuses. In the
  // other two a lead byte is followed by a plain ASCII byte, so the text is not valid UTF-8.
  const Case cases[] = {
      {"duplicate key", R"({"smart":true,"smart":false})", "parse JSON: "},
      {"invalid UTF-8", "{\"mic_name\":\"\xc3\"}", "stream did not contain valid UTF-8"},
      {"Latin-1 text", "{\"user_mode\":\"caf\xe9\"}", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder. A .corrupt copy left by the previous case would push this case's
    // copy to another name.
    for (const auto& entry : config_entries()) std::filesystem::remove(config_file(entry));
    write_config_file("quick_settings.json", c.bytes);
    // Created inside the loop, so the counts cover this case only.
    LogCapture logs;
    auto got = get_quick_settings();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with(std::string("файл настроек повреждён: ") + c.error)) << got.error();
    EXPECT_EQ(logs.count(log::Level::warn, "quick_settings: parse failed"), 1);

    // A refused patch leaves the damaged file where it is.
    EXPECT_EQ(patch_quick_settings(Json::array()).error(), "patch должен быть объектом");
    EXPECT_EQ(config_entries(), std::vector<std::string>{"quick_settings.json"});

    auto patched = patch_quick_settings(Json{{"theme", "dark"}});
    ASSERT_TRUE(patched) << patched.error();
    EXPECT_EQ(read_config_file("quick_settings.json.corrupt"), c.bytes) << "the user's bytes are kept";
    // Nothing is rescued from the damaged record: apart from the patched theme, every field is a
    // default.
    QuickSettings expected = default_quick_settings();
    expected.theme = "dark";
    EXPECT_EQ(stored(), expected);
    EXPECT_EQ(logs.count(log::Level::warn, "quick_settings: corrupt file moved aside — starting from defaults"), 1);

    // A second corruption does not overwrite the first copy; save moves it aside too.
    write_config_file("quick_settings.json", c.bytes + "second");
    // save follows the same recovery path as patch. The name .corrupt is taken, so the new copy
    // gets the suffix -2 and the first stays untouched.
    ASSERT_TRUE(save_quick_settings(default_quick_settings()));
    EXPECT_EQ(read_config_file("quick_settings.json.corrupt"), c.bytes);
    EXPECT_EQ(read_config_file("quick_settings.json.corrupt-2"), c.bytes + "second");
    EXPECT_EQ(stored(), default_quick_settings());
  }
}

// Unreadable is not the same as damaged. The content is unknown, so nothing is moved aside or
// replaced, and every command fails.
TEST_F(QuickSettingsCommands, UnreadableFileIsAnErrorAndNeverWrittenOver) {
  // A folder where the file should be: it exists, but it cannot be read as a file.
  std::filesystem::create_directories(config_file("quick_settings.json"));
  auto got = get_quick_settings();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("настройки не прочитались: ")) << got.error();
  auto patched = patch_quick_settings(Json{{"smart", true}});
  ASSERT_FALSE(patched);
  EXPECT_TRUE(patched.error().starts_with("настройки не прочитались: ")) << patched.error();
  // save leaves out the prefix that get and patch put before the system's message.
  auto saved = save_quick_settings(default_quick_settings());
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().starts_with("настройки")) << "save answers the bare error: " << saved.error();
  EXPECT_TRUE(std::filesystem::is_directory(config_file("quick_settings.json")));
}

// An exception that escapes while the lock is held marks the lock as broken for good. From then on
// writers are refused, while reading still works.
TEST_F(QuickSettingsCommands, BrokenLockRefusesEveryLaterWriter) {
  ASSERT_TRUE(patch_quick_settings(Json{{"smart", true}}));
  const std::string before = read_config_file("quick_settings.json");
  // Only the first callback is set, and it throws. It runs after the file has been written, so the
  // new locale is already on disk when the patch reports failure.
  QuickSettingsPatchEffects exploding{[] { throw std::runtime_error("window layer exploded"); }, {}};
  auto r = patch_quick_settings(Json{{"ui_locale", "de"}}, exploding);
  // The exception does not reach the caller; it becomes an error result.
  ASSERT_FALSE(r);
  EXPECT_TRUE(quick_settings_lock_broken());
  const std::string after_fault = read_config_file("quick_settings.json");

  // patch and save report the broken lock with different texts.
  EXPECT_EQ(patch_quick_settings(Json{{"smart", false}}).error(), "настройки заняты другой записью");
  EXPECT_EQ(save_quick_settings(default_quick_settings()).error(), "settings lock unavailable");
  EXPECT_FALSE(lock_quick_settings().has_value());
  // The refused writers left the file exactly as it was.
  EXPECT_EQ(read_config_file("quick_settings.json"), after_fault);
  EXPECT_NE(before, after_fault) << "the write itself had happened before the fault";
  // Readers take no lock.
  EXPECT_TRUE(get_quick_settings());
}

// Only an exception breaks the lock. A patch refused with an ordinary error releases it, and the
// next writer succeeds.
TEST_F(QuickSettingsCommands, ErrorResultsReleaseTheLockNormally) {
  EXPECT_FALSE(patch_quick_settings(Json{{"x", 1}}));
  EXPECT_FALSE(quick_settings_lock_broken());
  EXPECT_TRUE(patch_quick_settings(Json{{"smart", true}}));
}

// save replaces the general settings but takes the shortcut fields from the stored record, so a
// caller holding an outdated copy cannot undo the bindings or their migration state.
TEST_F(QuickSettingsCommands, SaveKeepsTheStoredShortcutFields) {
  // The file has no schema version, so reading it runs the shortcut migration. The warning checked
  // below is the state that save must carry over.
  write_config_file("quick_settings.json",
                    R"({"global_shortcuts":{"toggle_overlay":{"accelerator":"CommandOrControl+Alt+Enter"},)"
                    R"("quick_help":{"accelerator":"CommandOrControl+Enter"}}})");
  QuickSettings before = stored();
  ASSERT_EQ(before.shortcut_migration_warning, std::optional<std::string>("shortcut_duplicate"));

  // The shortcut binding and the version 9 differ from the stored ones on purpose, so the checks
  // below can tell which side won. The theme and locale are values that a patch would refuse.
  auto given = decode_quick_settings(Json::parse(
      R"({"theme":"neon","ui_locale":"xx","global_shortcuts":{"quick_say":{"accelerator":"Alt+KeyS"}},"global_shortcuts_schema_version":9,"extra":1})"));
  ASSERT_TRUE(given) << given.error();
  EXPECT_EQ(given->ui_locale_policy_version, 0) << "a missing member takes the file's missing-key default";
  ASSERT_TRUE(save_quick_settings(*given));

  // Parsed directly, because stored() applies corrections that would hide what was really written.
  auto raw = Json::parse(read_config_file("quick_settings.json"));
  EXPECT_EQ(raw["theme"], "neon") << "written unchanged, without validation";
  EXPECT_EQ(raw["ui_locale"], "xx");
  EXPECT_EQ(raw["ui_locale_policy_version"], 0);
  // This is the version of the migrated record, not the caller's 9. In the same way, quick_say
  // below keeps its default Digit2 and not the caller's Alt+KeyS.
  EXPECT_EQ(raw["global_shortcuts_schema_version"], 2);
  EXPECT_EQ(raw["shortcut_migration_warning"], "shortcut_duplicate");
  EXPECT_TRUE(raw.contains("global_shortcuts_backup"));
  EXPECT_EQ(raw["global_shortcuts"]["quick_help"]["accelerator"], "CommandOrControl+Enter");
  EXPECT_EQ(raw["global_shortcuts"]["quick_say"]["accelerator"], "CommandOrControl+Digit2");

  // The next read applies the locale policy reset and keeps the theme text.
  QuickSettings after = stored();
  EXPECT_EQ(after.ui_locale, "en");
  EXPECT_EQ(after.theme, "neon");
}

// With no file there are no stored shortcuts to keep, so the caller's are written as given. KeyS
// has no modifier and would fail validate_shortcut_bindings.
TEST_F(QuickSettingsCommands, SaveWithoutAFileWritesTheGivenBindingsUnvalidated) {
  auto given = decode_quick_settings(Json::parse(R"({"global_shortcuts":{"quick_say":{"accelerator":"KeyS"}}})"));
  ASSERT_TRUE(given);
  ASSERT_TRUE(save_quick_settings(*given));
  auto raw = Json::parse(read_config_file("quick_settings.json"));
  EXPECT_EQ(raw["global_shortcuts"]["quick_say"]["accelerator"], "KeyS");
  EXPECT_EQ(raw["global_shortcuts_schema_version"], 0);
  // Decoding checks types and number ranges: text for a flag and a negative version are both
  // refused.
  EXPECT_FALSE(decode_quick_settings(Json::parse(R"({"smart":"yes"})")));
  EXPECT_FALSE(decode_quick_settings(Json::parse(R"({"ui_locale_policy_version":-2})")));
  // A value built in code holds a signed integer; it reads like the same number parsed from text.
  auto built = decode_quick_settings(Json{{"ui_locale_policy_version", 2}, {"global_shortcuts_schema_version", 3}});
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->ui_locale_policy_version, 2);
  EXPECT_EQ(built->global_shortcuts_schema_version, 3u);
  // An empty hint list decodes without error and is refused only when saved, with the same text a
  // patch would give.
  auto bad_hints = decode_quick_settings(Json::parse(R"({"stt_language_hints":[]})"));
  ASSERT_TRUE(bad_hints);
  EXPECT_EQ(save_quick_settings(*bad_hints).error(), "языки транскрипта содержат неподдерживаемое значение");
}

// Each patch reads the record, changes one field and writes all of it back. Unless one lock covers
// the whole sequence, a thread could write back an old copy and undo the other thread's field.
TEST_F(QuickSettingsCommands, ConcurrentPatchesLoseNoChange) {
  // Creates the file first, so both threads start from an existing record.
  ASSERT_TRUE(patch_quick_settings(Json::object()));
  constexpr int kRounds = 40;
  std::thread mic([] {
    // A failed ASSERT here leaves only this lambda, so the other thread still finishes and both
    // can be joined.
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(patch_quick_settings(Json{{"mic_name", "mic-" + std::to_string(i)}}));
  });
  std::thread loop([] {
    for (int i = 0; i < kRounds; ++i)
      ASSERT_TRUE(patch_quick_settings(Json{{"loopback_name", "out-" + std::to_string(i)}}));
  });
  mic.join();
  loop.join();
  QuickSettings s = stored();
  // With 40 rounds the last values are mic-39 and out-39. Both must be present, whichever thread
  // wrote last.
  EXPECT_EQ(s.mic_name, "mic-" + std::to_string(kRounds - 1));
  EXPECT_EQ(s.loopback_name, "out-" + std::to_string(kRounds - 1));
}

}  // namespace
}  // namespace virel::settings
