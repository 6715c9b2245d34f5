// The autostart entry (written with this program's path, reported, removed) and the desktop
// opener's child process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "shell/desktop.hpp"
#include "scoped_env.hpp"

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

// The desktop switches an entry off without removing it; the entry's keys say so.
TEST_F(Autostart, EntrySwitchedOffByTheDesktopReadsAsOff) {
  struct Case {
    const char* keys;
    bool enabled;
  } cases[] = {
      {"X-GNOME-Autostart-enabled=true\n", true},
      {"Hidden=true\n", false},
      {"Hidden = true\n", false},
      {"X-GNOME-Autostart-enabled=false\n", false},
      {"X-GNOME-Autostart-enabled=true\nHidden=false\n", true},
      {"X-GNOME-Autostart-enabled=false\nX-GNOME-Autostart-enabled=true\n", true},
      {"X-GNOME-Autostart-enabled=true\n[Desktop Action x]\nHidden=true\n", true},
  };
  auto path = autostart_entry_path();
  ASSERT_TRUE(path.has_value());
  fs::create_directories(path->parent_path());
  for (const auto& c : cases) {
    std::ofstream(*path, std::ios::trunc) << "[Desktop Entry]\nType=Application\nName=Virel Assistant\n" << c.keys;
    EXPECT_EQ(autostart_is_enabled(), c.enabled) << c.keys;
  }
}

// The program must not load a GL driver it never draws with, yet a user who chose GDK's or
// WebKit's GL path keeps that choice.
TEST(RenderingEnvironment, TurnsGlOffOnlyWhereTheUserHasNotChosen) {
  struct Case {
    std::optional<std::string> user_gdk_gl;
    std::string expected_gdk_gl;
  };
  for (const Case& c : {Case{std::nullopt, "disable"}, Case{std::string("always"), "always"}}) {
    virel::testing::ScopedEnv env;
    env.set("GDK_GL", c.user_gdk_gl);
    env.set("WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt);
    env.set("WEBKIT_WEB_RENDER_DEVICE_FILE", std::nullopt);
    prepare_web_rendering_environment();
    const char* gdk_gl = std::getenv("GDK_GL");
    ASSERT_NE(gdk_gl, nullptr);
    EXPECT_EQ(std::string(gdk_gl), c.expected_gdk_gl);
    const char* dmabuf = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    ASSERT_NE(dmabuf, nullptr);
    EXPECT_EQ(std::string(dmabuf), "1");
  }
}

#ifdef VIREL_TEST_HOOKS
// The opener's child sees neither the application secret nor our descriptors beyond 0-2. The
// opener program is replaced through VIREL_OPENER, which only test-hook builds read.
TEST(Opener, ChildGetsNoSecretAndNoInheritedDescriptors) {
  const fs::path dir = fs::temp_directory_path() / ("virel-opener-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path out = dir / "seen.txt";
  const fs::path script = dir / "opener.sh";
  std::ofstream(script) << "#!/bin/sh\n{ env; echo \"ARG=$1\"; ls /proc/self/fd; } > " << (dir / "tmp.txt").string()
                        << " && mv " << (dir / "tmp.txt").string() << " " << out.string() << "\n";
  fs::permissions(script, fs::perms::owner_all);
  virel::testing::ScopedEnv env;
  env.set("VIREL_OPENER", script.string());
  env.set("VIREL_ASSISTANT_APP_SECRET", "app-secret-marker-1");
  env.set("QUARVELIN_APP_SECRET", "app-secret-marker-2");
  env.set("VIREL_OPENER_TEST_KEPT", "kept-marker");
  // The program's own rendering choices stay with it: a browser started for the user picks its own.
  env.set("GDK_GL", std::nullopt);
  env.set("WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt);
  env.set("WEBKIT_WEB_RENDER_DEVICE_FILE", std::nullopt);
  prepare_web_rendering_environment();
  const int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec; seen as 77 (ls uses 3)
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 77), 77);
  ASSERT_TRUE(open_with_desktop("mailto:a@example.org"));
  ::close(77);
  ::close(leaked);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(out);
  std::stringstream seen;
  seen << in.rdbuf();
  const std::string text = seen.str();
  ASSERT_NE(text.find("ARG=mailto:a@example.org\n"), std::string::npos) << text;
  EXPECT_NE(text.find("VIREL_OPENER_TEST_KEPT=kept-marker\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("app-secret-marker"), std::string::npos) << text;
  EXPECT_EQ(text.find("GDK_GL="), std::string::npos) << text;
  EXPECT_EQ(text.find("WEBKIT_DISABLE_DMABUF_RENDERER="), std::string::npos) << text;
  EXPECT_EQ(text.find("WEBKIT_WEB_RENDER_DEVICE_FILE="), std::string::npos) << text;
  EXPECT_EQ(text.find("\n77\n"), std::string::npos) << text;
  fs::remove_all(dir);
}
#endif

}  // namespace
}  // namespace virel::shell::desktop
