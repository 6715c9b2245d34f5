// stealth.json: the start-up mode for every kind of file, the exact written bytes, and a crash
// between the write and the rename.
#include <gtest/gtest.h>

#include "overlay/stealth_file.hpp"
#include "test_support.hpp"

namespace virel::overlay {
namespace {

using settings::testing::LogCapture;
using StealthFile = settings::testing::ConfigFolderTest;

// The first run follows what the desktop can do: where windows can be kept out of capture the mode
// starts on; where they cannot (X11) it starts off, with its own line naming the reason.
TEST_F(StealthFile, MissingFileFollowsTheDesktopAndWritesNothing) {
  // Each case also names the line that must stay absent, so logging both first-run lines would
  // fail the test.
  struct Case {
    CaptureExclusion exclusion;
    bool mode;
    const char* line;
    const char* other_line;
  };
  const Case cases[] = {
      {CaptureExclusion::available, true, "stealth: no persisted state — first run, default ON",
       "stealth: no persisted state — first run, default OFF (this desktop cannot exclude windows from screen capture)"},
      {CaptureExclusion::unavailable, false,
       "stealth: no persisted state — first run, default OFF (this desktop cannot exclude windows from screen capture)",
       "stealth: no persisted state — first run, default ON"},
  };
  for (const auto& c : cases) {
    // A new capture for each pass starts the counts at zero; the first case's line would otherwise
    // be counted in the second.
    LogCapture logs;
    EXPECT_EQ(load_stealth_mode(c.exclusion), c.mode) << c.line;
    EXPECT_EQ(logs.count(log::Level::info, c.line), 1) << c.line;
    EXPECT_EQ(logs.count(log::Level::info, c.other_line), 0) << c.line;
    // Nothing is stored on a first run, so the next start without a file asks the desktop again
    // instead of being bound to today's default.
    EXPECT_FALSE(config_file_exists("stealth.json"));
  }
}

// A file the user wrote wins on either kind of desktop; a broken one still falls back to on.
TEST_F(StealthFile, PersistedAndCorruptFilesIgnoreTheDesktop) {
  for (auto exclusion : {CaptureExclusion::available, CaptureExclusion::unavailable}) {
    write_config_file("stealth.json", R"({"enabled":true})");
    EXPECT_TRUE(load_stealth_mode(exclusion));
    write_config_file("stealth.json", R"({"enabled":false})");
    EXPECT_FALSE(load_stealth_mode(exclusion));
    // An object without the field is a broken file and not a missing one, so the off default of
    // X11 does not apply.
    write_config_file("stealth.json", "{}");
    EXPECT_TRUE(load_stealth_mode(exclusion));
  }
}

TEST_F(StealthFile, LoadTable) {
  struct Case {
    const char* text;
    bool mode;
    bool corrupt;
  };
  // The single-element list is accepted because a record may also be given by position, and
  // unknown fields are skipped. A repeated field, a second list element, text after the object and
  // a boolean in quotes are each refused, and a refused file means on, even where it contains
  // false.
  const std::vector<Case> cases = {
      {R"({"enabled":false})", false, false},
      {R"({"enabled":true})", true, false},
      {R"( {"enabled": false, "other": [1, 2]} )", false, false},
      {R"([false])", false, false},
      {R"({})", true, true},
      {R"({"enabled":"false"})", true, true},
      {R"({"enabled":false} x)", true, true},
      {R"({"enabled":false,"enabled":false})", true, true},
      {R"([false,true])", true, true},
      {R"(false)", true, true},
      {"", true, true},
      {"not json", true, true},
  };
  for (const auto& c : cases) {
    write_config_file("stealth.json", c.text);
    LogCapture logs;
    EXPECT_EQ(load_stealth_mode(CaptureExclusion::available), c.mode) << c.text;
    // The warning is counted in the good cases too, where it must be absent. With a mode of true
    // it is the only sign of whether the file was read or the fallback was used.
    EXPECT_EQ(logs.count(log::Level::warn, "stealth: file unreadable/corrupt — fallback ON"), c.corrupt ? 1 : 0)
        << c.text;
    // A corrupt file stays as it is and gives the same fallback at the next start, until something
    // saves a new state.
    EXPECT_EQ(read_config_file("stealth.json"), c.text) << "loading never writes";
  }
}

TEST_F(StealthFile, SaveWritesTheCompactObject) {
  save_stealth_state(false);
  EXPECT_EQ(read_config_file("stealth.json"), R"({"enabled":false})");
  // The 17 bytes are two braces, nine for the quoted name, one colon and five for the value, which
  // leaves no room for spaces or a final newline.
  EXPECT_EQ(read_config_file("stealth.json").size(), 17u);
  EXPECT_FALSE(load_stealth_mode(CaptureExclusion::available));
  // The new text is one byte shorter than the old, so a leftover from the earlier content would
  // show in the comparison.
  save_stealth_state(true);
  EXPECT_EQ(read_config_file("stealth.json"), R"({"enabled":true})");
  // The folder holds the target alone, so the temporary file of the atomic write is gone after a
  // successful save.
  EXPECT_EQ(config_entries(), std::vector<std::string>{"stealth.json"});
}

TEST_F(StealthFile, CrashBeforeRenameKeepsTheOldFile) {
  save_stealth_state(false);
  // Returning false makes the write stop before the rename, when the new content has not yet taken
  // the place of the old.
  platform::set_atomic_write_fault_for_tests([](const std::filesystem::path&) { return false; });
  LogCapture logs;
  save_stealth_state(true);
  EXPECT_EQ(read_config_file("stealth.json"), R"({"enabled":false})");
  EXPECT_EQ(logs.count(log::Level::warn, "stealth: write failed"), 1);
  // The next load sees the last state that was completely saved, not the one whose write was
  // interrupted.
  EXPECT_FALSE(load_stealth_mode(CaptureExclusion::available));
}

TEST_F(StealthFile, UnavailableConfigurationFolder) {
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  // With both variables unset there is no place to look for the file. Loading treats this like a
  // corrupt file and gives on; saving gives up with a warning.
  LogCapture logs;
  EXPECT_TRUE(load_stealth_mode(CaptureExclusion::available));
  EXPECT_EQ(logs.count(log::Level::warn, "stealth: load failed (config_dir) — fallback ON"), 1);
  save_stealth_state(false);
  EXPECT_EQ(logs.count(log::Level::warn, "stealth: save failed (config_dir)"), 1);
  auto path = stealth_state_path();
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().starts_with("app_config_dir: ")) << path.error();
}

TEST(StealthJson, ReadAndSerialize) {
  EXPECT_EQ(serialize_stealth_state({true}), R"({"enabled":true})");
  // The reader must accept exactly what the writer produces. The result is dereferenced unchecked,
  // so it has to hold a value here.
  EXPECT_EQ(*read_stealth_state(serialize_stealth_state({false})), StealthState{false});
}

}  // namespace
}  // namespace virel::overlay
