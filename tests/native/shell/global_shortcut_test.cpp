// The global-shortcut plugin: only accelerators in its table reach the handler, with their id and
// key state; a failed registration enters nothing, an unregistered id goes quiet.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "headless_fixture.hpp"
#include "shell/plugins.hpp"

namespace virel::shell {
namespace {

TEST(GlobalShortcutPlugin, OnlyRegisteredIdsReachTheHandler) {
  auto keys = std::make_shared<platform::FakeHotKeys>();
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, ShortcutState>> seen;
  Builder builder;
  builder.plugin(global_shortcut_plugin(
      [&](App&, std::uint32_t id, ShortcutState state) {
        std::lock_guard lock(mutex);
        seen.emplace_back(id, state);
      },
      keys));
  testing::HeadlessApp h(std::move(builder));
  auto hooks = h.app->state().try_get<GlobalShortcutHooks>();
  ASSERT_TRUE(hooks);

  keys->hold_elsewhere("control+Digit1");
  h.on_main([&] {
    EXPECT_EQ(hooks->register_shortcut({1, platform::kHotKeyControl, "Digit1", "control+Digit1"}).error(),
              "HotKey already registered: control+Digit1");
    EXPECT_TRUE(hooks->register_shortcut({2, platform::kHotKeyControl, "Digit2", "control+Digit2"}));
  });
  EXPECT_FALSE(hooks->is_registered(1));
  EXPECT_TRUE(hooks->is_registered(2));
  keys->inject(2, platform::HotKeyState::pressed);
  keys->inject(2, platform::HotKeyState::released);
  // The registrar knows an id the plugin's table does not (registered behind its back).
  ASSERT_TRUE(keys->register_hot_key({3, 0, "Escape", "Escape"}));
  keys->inject(3, platform::HotKeyState::pressed);
  h.on_main([&] { EXPECT_TRUE(hooks->unregister_shortcut(2)); });
  keys->inject(2, platform::HotKeyState::pressed);
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, ShortcutState>>{{2, ShortcutState::pressed},
                                                                          {2, ShortcutState::released}}));
}

}  // namespace
}  // namespace virel::shell
