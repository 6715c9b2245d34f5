// The build's catalogue embedding, end to end over fixture catalogues (ru, en, de, fr): texts
// survive the generator byte for byte, the table is built from them, and localize_for_ui follows
// the interface language stored in the quick settings file.
#include <gtest/gtest.h>

#include "settings/embedded_catalogues.hpp"
#include "settings/native_localization.hpp"
#include "settings/quick_settings_commands.hpp"
#include "test_support.hpp"

namespace virel::settings {
namespace {

using json::Json;

TEST(EmbeddedCatalogues, GeneratorCarriesTheFixturesInOrder) {
  EXPECT_EQ(embedded_catalogue_locales(), (std::vector<std::string>{"ru", "en", "de", "fr"}));
  // Quotes, brackets, semicolons, backslashes and ${...} pass through untouched.
  EXPECT_EQ(lookup_native_text("en", "Скобки (и кавычки \"так\"); точка с запятой"),
            "Brackets (and \"quotes\"); semicolon \\ ${HOME}");
  EXPECT_EQ(lookup_native_text("fr", "Только по-английски"), "English only");
  EXPECT_EQ(lookup_native_text("ko", "Открыть"), "Open");
  EXPECT_EQ(resolve_native_locale("de"), "de");
  EXPECT_EQ(resolve_native_locale("ko"), "en");
}

using EmbeddedLocalizeForUi = testing::ConfigFolderTest;

TEST_F(EmbeddedLocalizeForUi, FollowsTheStoredInterfaceLanguage) {
  EXPECT_EQ(localize_for_ui("Выход"), "Exit") << "no settings file: English";
  ASSERT_TRUE(patch_quick_settings(Json{{"ui_locale", "de"}}));
  EXPECT_EQ(localize_for_ui("Выход"), "Beenden");
  ASSERT_TRUE(patch_quick_settings(Json{{"ui_locale", "ru"}}));
  EXPECT_EQ(localize_for_ui("Выход"), "Выход");
  ASSERT_TRUE(patch_quick_settings(Json{{"ui_locale", "ja"}}));
  EXPECT_EQ(localize_for_ui("Выход"), "Exit") << "no ja catalogue in this build: English";
}

}  // namespace
}  // namespace virel::settings
