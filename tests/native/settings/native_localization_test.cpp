// Native localisation over small fixture catalogues: locale resolution, the English and source
// fallbacks, a broken catalogue, and re-applying the language to window titles and the tray.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "settings/native_localization.hpp"
#include "test_support.hpp"

namespace virel::settings {
namespace {

using testing::LogCapture;

// Catalogues are keyed by the Russian source text. The third text is left out of fr and pt-BR on
// purpose, so that the fallback to English can be seen.
NativeCatalogues fixture() {
  auto parsed = NativeCatalogues::parse({
      {"ru", R"({"Открыть":"Открыть","Выход":"Выход","Только по-английски":"Только по-английски"})"},
      {"en", R"({"Открыть":"Open","Выход":"Exit","Только по-английски":"English only"})"},
      {"fr", R"({"Открыть":"Ouvrir","Выход":"Quitter"})"},
      {"pt-BR", R"({"Открыть":"Abrir","Выход":"Sair"})"},
  });
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
  return std::move(parsed).value();
}

// A lookup tries the exact locale, then English, then returns the source text itself, so a missing
// translation still gives something readable.
TEST(NativeCatalogues, LookupAndFallbacks) {
  const NativeCatalogues table = fixture();
  struct Case {
    const char* locale;
    const char* source;
    const char* expected;
  };
  // An empty or unknown locale is no error and goes straight to English. The last text is in no
  // catalogue at all and comes back unchanged for every locale.
  const std::vector<Case> cases = {
      {"fr", "Открыть", "Ouvrir"},
      {"pt-BR", "Выход", "Sair"},
      {"pt-br", "Выход", "Exit"},  // locales are compared exactly
      {"zh", "Открыть", "Open"},
      {"", "Открыть", "Open"},
      {"ru", "Открыть", "Открыть"},
      {"fr", "Только по-английски", "English only"},  // missing in fr: the English entry
      {"fr", "Нет такого текста", "Нет такого текста"},
      {"ru", "Нет такого текста", "Нет такого текста"},
  };
  for (const auto& c : cases) EXPECT_EQ(table.lookup(c.locale, c.source), c.expected) << c.locale << " " << c.source;
  EXPECT_EQ(table.resolve("fr"), "fr");
  // Resolution is as strict about case as lookup: FR does not find fr.
  EXPECT_EQ(table.resolve("FR"), "en");
  EXPECT_EQ(table.resolve("de"), "en") << "a locale without a catalogue resolves to English";
}

// The inputs are a truncated object, a value that is not a string, an array at the top and a
// repeated key. The last one would pass many JSON parsers, which silently keep one of the two
// values.
TEST(NativeCatalogues, BrokenCatalogueIsRefused) {
  for (const char* text : {R"({"a":"b",)", R"({"a":1})", R"(["a"])", R"({"a":"b","a":"c"})"}) {
    auto parsed = NativeCatalogues::parse({{"en", text}});
    ASSERT_FALSE(parsed) << text;
    EXPECT_TRUE(parsed.error().starts_with("checked localization catalog must be valid JSON")) << parsed.error();
  }
}

// The free function reads the embedded table with no setup call before it, so threads may reach it
// at the same moment. Neither the locale nor the text is in a catalogue, so the expected answer
// does not depend on the embedded translations.
TEST(NativeCatalogues, ConcurrentFirstUseOfTheEmbeddedTable) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  // results is sized beforehand and each thread writes only its own element, so no lock is needed.
  // The index is captured by value because the loop changes it while threads run.
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&results, i] { results[i] = lookup_native_text("zz", "Нет такого текста"); });
  // Joining first makes the results safe to read on this thread.
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "Нет такого текста");
}

// Stands in for the window and tray layer. Some members are answers the test sets up, such as
// labels, failing_titles and themes; others record what apply_native_localization did, namely
// titles, menu and tray_states.
class FakePort : public NativeLocalizationPort {
 public:
  std::vector<std::string> labels = {"home", "main", "center-guide"};
  std::map<std::string, std::string> titles;
  std::set<std::string> failing_titles;
  bool tray = true;
  // While set, each menu replacement fails with this value and the recorded menu stays as it was.
  std::optional<TrayMenuFailure> tray_failure;
  std::vector<TrayItem> menu;
  std::map<std::string, std::optional<bool>> themes;
  bool is_recording = false;
  // Pairs of dark and recording, one for each call, so a test can check the number of refreshes as
  // well as the values.
  std::vector<std::pair<bool, bool>> tray_states;

  std::vector<std::string> window_labels() override { return labels; }
  Status set_window_title(const std::string& label, const std::string& title) override {
    // Refuses before recording, so titles holds only the windows that were really renamed.
    if (failing_titles.contains(label)) return fail("title refused");
    titles[label] = title;
    return {};
  }
  bool has_tray_icon() override { return tray; }
  std::optional<TrayMenuFailure> replace_tray_menu(const std::vector<TrayItem>& items) override {
    if (tray_failure) return tray_failure;
    menu = items;
    return std::nullopt;
  }
  bool recording() override { return is_recording; }
  std::optional<bool> window_theme_is_dark(const std::string& label) override {
    auto it = themes.find(label);
    // A window without an entry and one stored as nullopt look the same to the caller: the theme
    // is unknown.
    return it == themes.end() ? std::nullopt : it->second;
  }
  void update_tray_state(bool dark, bool recording) override { tray_states.emplace_back(dark, recording); }
};

// A small translator that passes unknown texts through, like the last fallback of the real lookup.
// The transparent comparator std::less<> lets the map be searched with a string_view without
// building a string.
Localizer german() {
  return [](std::string_view source) -> std::string {
    static const std::map<std::string, std::string, std::less<>> de = {
        {"Вирел Ассистент", "Virel Assistent"}, {"Открыть", "Öffnen"}, {"Выход", "Beenden"}};
    auto it = de.find(source);
    return it == de.end() ? std::string(source) : it->second;
  };
}

TEST(ApplyNativeLocalization, RetitlesWindowsAndRebuildsTheTrayMenu) {
  FakePort port;
  port.themes = {{"home", true}, {"main", false}};
  port.is_recording = true;
  // Home is dark and main is light, so the dark tray state expected below must come from home. The
  // recording flag is passed on from the port.
  apply_native_localization(port, german());
  for (const auto& label : port.labels) EXPECT_EQ(port.titles[label], "Virel Assistent") << label;
  ASSERT_EQ(port.menu.size(), 2u);
  EXPECT_EQ(port.menu[0].id, "tray_open");
  EXPECT_EQ(port.menu[0].text, "Öffnen");
  EXPECT_EQ(port.menu[1].id, "tray_quit");
  EXPECT_EQ(port.menu[1].text, "Beenden");
  EXPECT_EQ(port.tray_states, (std::vector<std::pair<bool, bool>>{{true, true}}));
}

// Whether home exists decides which window is asked, not whether its theme can be read. An
// unreadable home theme means light even when main is dark; main is asked only when home is
// absent, and no other window counts.
TEST(ApplyNativeLocalization, TrayThemeComesFromHomeThenMain) {
  struct Case {
    std::vector<std::string> labels;
    std::map<std::string, std::optional<bool>> themes;
    bool dark;
  };
  const std::vector<Case> cases = {
      {{"home", "main"}, {{"home", false}, {"main", true}}, false},
      {{"home", "main"}, {{"home", std::nullopt}, {"main", true}}, false},  // unreadable home theme: light
      {{"main"}, {{"main", true}}, true},
      {{"center-guide"}, {{"center-guide", true}}, false},
  };
  for (const auto& c : cases) {
    // A new port for each case, because tray_states grows with each call.
    FakePort port;
    port.labels = c.labels;
    port.themes = c.themes;
    apply_native_localization(port, german());
    ASSERT_EQ(port.tray_states.size(), 1u);
    EXPECT_EQ(port.tray_states[0].first, c.dark);
  }
}

// Localization is best effort: a refused title or a failed menu becomes a warning, and the
// remaining steps still run.
TEST(ApplyNativeLocalization, FailuresAreLoggedAndTheRestGoesOn) {
  LogCapture logs;
  FakePort port;
  // Home comes first in labels, so the title of main proves that the loop went on after the
  // failure.
  port.failing_titles = {"home"};
  port.tray_failure = NativeLocalizationPort::TrayMenuFailure{NativeLocalizationPort::TrayMenuStage::build, "no menu"};
  apply_native_localization(port, german());
  EXPECT_EQ(port.titles["main"], "Virel Assistent");
  EXPECT_EQ(logs.count(log::Level::warn, "native localization: window title update failed"), 1);
  EXPECT_EQ(logs.count(log::Level::warn, "native localization: tray menu build failed"), 1);
  EXPECT_EQ(port.tray_states.size(), 1u) << "the tray state is refreshed in every case";

  // Only the stage changes, and it alone selects the wording of the warning.
  port.tray_failure->stage = NativeLocalizationPort::TrayMenuStage::set;
  apply_native_localization(port, german());
  EXPECT_EQ(logs.count(log::Level::warn, "native localization: tray menu update failed"), 1);
}

// Having no tray is a normal state, so neither the menu nor the tray state is touched and nothing
// is logged.
TEST(ApplyNativeLocalization, WithoutATrayOnlyTitlesChange) {
  LogCapture logs;
  FakePort port;
  port.tray = false;
  apply_native_localization(port, german());
  EXPECT_EQ(port.titles.size(), 3u);
  EXPECT_TRUE(port.menu.empty());
  EXPECT_TRUE(port.tray_states.empty());
  EXPECT_EQ(logs.count_level(log::Level::warn), 0);
}

}  // namespace
}  // namespace virel::settings
