// Stealth mode and capture holds against a fake set of windows and a tray.
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "../support/log_capture.hpp"
#include "overlay/protection.hpp"

namespace virel::overlay {
namespace {

// Runs the stealth and capture-hold functions against an in-memory port whose windows, tray flag
// and failures are plain fields that a test sets and then inspects. Each test pairs a fresh
// ProtectionRuntime, which holds the mode and the holds, with a fresh fake, which shows what
// reached the windows. The tests hold rt.apply_lock around apply_window_stealth and the hold
// functions, but call apply_current_stealth and apply_stealth_mode without it. A faked failure is
// returned before the fake changes its flag, so a refused call leaves that flag as it was.
struct FakeProtection final : ProtectionPort {
  struct Win {
    bool visible = true;
    bool excluded = false;
    bool skip = false;
  };
  std::map<std::string, Win> windows{{"main", {}}, {"home", {}}};
  // The value is the error text the call returns. An entry stays in force until it is erased, so
  // it also hits calls made while undoing earlier steps.
  std::map<std::string, std::string> faults;  // "visible:main", "exclude-on:home", "exclude-off:main", "skip:home", "tray"
  bool tray = true, tray_visible = true;

  std::optional<std::string> fault(const std::string& key) {
    auto it = faults.find(key);
    return it == faults.end() ? std::nullopt : std::optional(it->second);
  }
  bool has_window(const std::string& l) override { return windows.contains(l); }
  Result<bool> is_visible(const std::string& l) override {
    if (auto f = fault("visible:" + l)) return fail(*f);
    // at() throws for an unknown label, where operator[] would quietly add a window.
    return windows.at(l).visible;
  }
  Status set_capture_exclusion(const std::string& l, bool on) override {
    // The key depends on the direction, so a test can let a window be excluded and refuse only the
    // way back.
    if (auto f = fault((on ? "exclude-on:" : "exclude-off:") + l)) return fail(*f);
    windows.at(l).excluded = on;
    return {};
  }
  Status set_skip_taskbar(const std::string& l, bool skip) override {
    // This key has no direction: "skip:home" refuses both setting and clearing the flag.
    if (auto f = fault("skip:" + l)) return fail(*f);
    windows.at(l).skip = skip;
    return {};
  }
  bool has_tray() override { return tray; }
  Status set_tray_visible(bool v) override {
    if (auto f = fault("tray")) return fail(*f);
    tray_visible = v;
    return {};
  }
};

TEST(Protection, TurningOnWithAHiddenWindowDefersIt) {
  virel::testing::LogCapture logs;
  ProtectionRuntime rt(false);
  FakeProtection port;
  port.windows["home"].visible = false;
  // The values are visible, excluded and skip: a second hidden window beside home.
  port.windows["meeting-prompt"] = {false, false, false};
  ASSERT_TRUE(apply_current_stealth(rt, port));
  std::lock_guard lock(rt.apply_lock);
  ASSERT_TRUE(apply_window_stealth(rt, port, true));
  EXPECT_TRUE(rt.stealth_enabled());
  EXPECT_TRUE(port.windows["main"].excluded && port.windows["main"].skip);
  // A hidden window keeps both flags clear although the mode is on; the log record below shows it
  // was put off and not overlooked.
  EXPECT_FALSE(port.windows["home"].excluded || port.windows["home"].skip);
  EXPECT_FALSE(port.tray_visible);
  bool deferred = false;
  // The label is compared too, because meeting-prompt is also hidden and the message alone would
  // not prove that home was meant.
  for (const auto& r : logs.records())
    if (r.message == "stealth: отложено — окно скрыто (ляжет на show)" && r.field("label") == "home") deferred = true;
  EXPECT_TRUE(deferred);
}

TEST(Protection, AffinityFailureRollsBackEveryWindow) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> faults;
    std::string text;
  };
  // In the second case home is refused with "denied", then clearing main's exclusion fails with
  // "gone"; the expected error joins both texts, the first cause in front.
  const Case cases[] = {
      {"second window fails", {{"exclude-on:home", "denied"}}, "denied"},
      {"and a restore fails",
       {{"exclude-on:home", "denied"}, {"exclude-off:main", "gone"}},
       "denied; restore protection failed: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProtectionRuntime rt(false);
    FakeProtection port;
    port.faults = c.faults;
    std::lock_guard lock(rt.apply_lock);
    auto r = apply_window_stealth(rt, port, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    EXPECT_FALSE(rt.stealth_enabled());
    // Only home is checked here: in the second case the fake refuses to clear main, so main may
    // stay excluded.
    EXPECT_FALSE(port.windows["home"].excluded);
    EXPECT_FALSE(port.windows["main"].skip) << "the style phase does not run";
    EXPECT_TRUE(port.tray_visible);
  }
}

TEST(Protection, VisibilityFailureChangesNothing) {
  ProtectionRuntime rt(false);
  FakeProtection port;
  // The query fails for home, yet main must stay unexcluded as well: one unreadable window may not
  // leave the other changed.
  port.faults["visible:home"] = "query failed";
  std::lock_guard lock(rt.apply_lock);
  auto r = apply_window_stealth(rt, port, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "query failed");
  EXPECT_FALSE(port.windows["main"].excluded);
}

TEST(Protection, TaskbarFailureFailsButTrayIsOnlyLogged) {
  ProtectionRuntime rt(false);
  FakeProtection port;
  port.faults["skip:main"] = "no wm";
  port.faults["tray"] = "no tray";
  std::lock_guard lock(rt.apply_lock);
  auto r = apply_window_stealth(rt, port, true);
  ASSERT_FALSE(r);
  // A taskbar error names the call and its argument before the port's text, while an exclusion
  // error such as "denied" above is passed on bare.
  EXPECT_EQ(r.error(), "set_skip_taskbar(true): no wm");
  EXPECT_TRUE(port.windows["home"].skip) << "the other window is still handled";
  // The tray entry stays in force, so the next call meets the tray failure alone.
  port.faults.erase("skip:main");
  EXPECT_TRUE(apply_window_stealth(rt, port, true)) << "a tray failure alone is not a failure";
}

TEST(Protection, SetStealthModeSavesEmitsOrRestores) {
  // The runtime starts with the mode on, so the first call below is a real switch to off and the
  // second repeats the same mode.
  ProtectionRuntime rt(true);
  FakeProtection port;
  std::vector<bool> saved, emitted;
  // The first callback stands for saving and the second for emitting. Both write to the vectors by
  // reference, so the counts show how often each ran.
  StealthEffects effects{[&](bool v) { saved.push_back(v); }, [&](bool v) -> Status {
                           emitted.push_back(v);
                           return {};
                         }};
  ASSERT_TRUE(apply_stealth_mode(rt, port, false, effects));
  ASSERT_TRUE(apply_stealth_mode(rt, port, false, effects));
  EXPECT_EQ(saved, (std::vector<bool>{false, false})) << "the same mode is re-applied, saved and emitted";
  EXPECT_EQ(emitted, (std::vector<bool>{false, false}));
  EXPECT_FALSE(port.windows["main"].skip);
  EXPECT_TRUE(port.tray_visible);

  port.faults["skip:home"] = "refused";
  auto r = apply_stealth_mode(rt, port, true, effects);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "set_skip_taskbar(true): refused");
  // The mode was off before the failed call, so going back means the mode off and main's exclusion
  // cleared again.
  EXPECT_FALSE(rt.stealth_enabled()) << "the previous mode is back";
  EXPECT_FALSE(port.windows["main"].excluded);
  // Still the two entries from the calls above: a failed switch is neither saved nor emitted.
  EXPECT_EQ(saved.size(), 2u);
  EXPECT_EQ(emitted.size(), 2u);
}

TEST(Protection, CaptureHoldsExcludeWhateverTheMode) {
  ProtectionRuntime rt(false);
  FakeProtection port;
  std::lock_guard lock(rt.apply_lock);
  auto id = take_capture_hold(rt, port);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1u);
  EXPECT_TRUE(port.windows["main"].excluded && port.windows["home"].excluded);
  // A hold touches only the capture exclusion; the taskbar flag and the tray belong to the mode.
  EXPECT_FALSE(port.windows["main"].skip);
  // Applying the off mode would normally clear the exclusion, so this checks that an open hold
  // outranks it.
  ASSERT_TRUE(apply_window_stealth(rt, port, false));
  EXPECT_TRUE(port.windows["main"].excluded) << "a re-application keeps the hold's exclusion";
  EXPECT_TRUE(port.tray_visible);
  ASSERT_TRUE(release_capture_hold(rt, port, *id));
  EXPECT_FALSE(port.windows["main"].excluded);
  EXPECT_TRUE(release_capture_hold(rt, port, 99)) << "an unknown id changes nothing";
}

TEST(Protection, HoldIdsWrapPastZeroAndFailuresRollBack) {
  ProtectionRuntime rt(false);
  FakeProtection port;
  // The counter stands at the largest 64-bit value. One more wraps to 0, and the id handed out is
  // 1, so 0 is passed over.
  rt.next_hold_id = std::numeric_limits<std::uint64_t>::max();
  std::lock_guard lock(rt.apply_lock);
  auto id = take_capture_hold(rt, port);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1u);
  ASSERT_TRUE(release_capture_hold(rt, port, *id));
  port.faults["exclude-on:home"] = "denied";
  auto failed = take_capture_hold(rt, port);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "denied");
  // A failed take may not count as a hold: the caller got no id and could not release it, so the
  // windows would stay excluded.
  EXPECT_EQ(rt.hold_count(), 0u);
  EXPECT_FALSE(port.windows["main"].excluded);
}

}  // namespace
}  // namespace virel::overlay
