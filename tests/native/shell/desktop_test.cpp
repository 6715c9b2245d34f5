// The autostart entry: written with this program's path, reported, removed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/desktop.hpp"

namespace virel::shell::desktop {
namespace {

namespace fs = std::filesystem;

class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("virel-autostart-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const char* old = std::getenv("XDG_CONFIG_HOME");
    if (old) old_ = old;
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_) setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::optional<std::string> old_;
};

TEST_F(Autostart, EnableWritesAQuotedEntryAndDisableRemovesIt) {
  EXPECT_EQ(autostart_is_enabled(), false);
  ASSERT_TRUE(autostart_enable("/opt/my apps/100%/virel-\"assistant\""));
  EXPECT_EQ(autostart_is_enabled(), true);
  auto path = autostart_entry_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, dir_ / "autostart" / "virel-assistant.desktop");
  std::ifstream in(*path);
  std::stringstream text;
  text << in.rdbuf();
  // Quoted argument, `%` doubled, `"` escaped; then backslashes doubled by the string escape rule.
  EXPECT_NE(text.str().find(R"(Exec="/opt/my apps/100%%/virel-\\"assistant\\"")" "\n"), std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  ASSERT_TRUE(autostart_disable());
  EXPECT_EQ(autostart_is_enabled(), false);
  EXPECT_TRUE(autostart_disable());  // already gone is fine
}

}  // namespace
}  // namespace virel::shell::desktop
