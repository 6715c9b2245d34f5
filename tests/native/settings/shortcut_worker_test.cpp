// The shortcut worker against a fake port: what is registered in every situation, the context
// rules, stale presses, settings replacement with its preflight and file store, the status codes
// of failed (un)registrations, the migration write-back at start, held motion and action errors.
#include <gtest/gtest.h>

#include <filesystem>

#include "settings/quick_settings.hpp"
#include "shortcut_fakes.hpp"
#include "test_support.hpp"

namespace virel::settings {
namespace {

using testing::FakeShortcutPort;

// Goes from key name to key code to id by the same functions the worker's accelerators use. The
// key code is dereferenced unchecked, so the name must be a known one.
std::uint32_t id_of(std::uint32_t mods, std::string_view key) {
  return ParsedAccelerator{mods, *shortcut_key_code(key)}.hot_key_id();
}
// The chords are written out here instead of being read from the default settings, so changing a
// default accelerator makes these tests fail.
const std::uint32_t kToggle = id_of(kModControl, "Enter");
const std::uint32_t kHelp = id_of(kModControl, "Digit1");
const std::uint32_t kMoveUp = id_of(kModControl, "ArrowUp");
const std::uint32_t kCancel = id_of(0, "Escape");

// Reads a reply without waiting. handle() runs on the test's own thread, so its answer must
// already be in the channel when it returns; a blocking read would hang if there were none. Empty
// and closed channels both give nullopt.
template <class T>
std::optional<T> take(runtime::Receiver<T>& rx) {
  bool closed = false;
  return rx.try_recv(&closed);
}

// Drives the worker without a thread or a queue: messages go straight into handle(), so their
// effects on the fake port can be checked as soon as the call returns.
class ShortcutWorkerTest : public testing::ConfigFolderTest {
 protected:
  void SetUp() override {
    ConfigFolderTest::SetUp();
    settings::reset_quick_settings_lock_for_tests();
  }

  // Registration begins here, so a test that wants a key held elsewhere or a settings file present
  // at start must arrange that first. worker() must not be used before this call, since it
  // dereferences an empty pointer until then.
  ShortcutWorker& start(GlobalShortcutSettings settings = default_global_shortcuts()) {
    worker_ = std::make_unique<ShortcutWorker>(runtime, port, std::move(settings));
    worker_->start();
    return *worker_;
  }
  ShortcutWorker& worker() { return *worker_; }

  // The event the plugin would queue right now.
  ShortcutEvent press_now(std::uint32_t id) {
    // Both epochs are frozen at this moment. A press that a test keeps while it sends other
    // messages grows stale just like one waiting in the queue.
    return ShortcutEvent{runtime.action_epoch.load(), runtime.registration_epoch.load(), id, KeyState::pressed};
  }

  Status set_context(const std::string& label, ShortcutContext context) {
    // Room for one reply lets the worker answer although nobody is receiving yet; sender and
    // reader are the same thread here.
    auto [tx, rx] = runtime::bounded_channel<Status>(1);
    worker().handle(SetContext{label, context, false, std::move(tx)});
    auto answer = take(rx);
    EXPECT_TRUE(answer.has_value());
    // A default Status means success, so a missing answer is reported by the expectation above and
    // not by the returned value.
    return answer.value_or(Status{});
  }

  void set_cancel(bool enabled) {
    auto [tx, rx] = runtime::bounded_channel<bool>(1);
    worker().handle(SetCancelEnabled{enabled, std::move(tx)});
    EXPECT_TRUE(take(rx).has_value()) << "answered after the synchronisation";
  }

  Result<ShortcutSnapshot> replace(GlobalShortcutSettings next, std::optional<std::uint64_t> revision = std::nullopt) {
    auto [tx, rx] = runtime::bounded_channel<Result<ShortcutSnapshot>>(1);
    worker().handle(ReplaceSettings{revision, std::make_unique<GlobalShortcutSettings>(std::move(next)), std::move(tx)});
    auto answer = take(rx);
    EXPECT_TRUE(answer.has_value());
    return answer ? std::move(*answer) : fail(std::string("no answer"));
  }

  // Changing the fake alone has no effect; the worker learns of the new overlay state when the
  // Resync makes it look at the port again.
  void show_overlay(bool shown) {
    port.overlay_shown = shown;
    worker().handle(Resync{});
  }

  ShortcutRuntime runtime;
  FakeShortcutPort port;
  // Declared last and so destroyed first, while the runtime and the port it refers to still exist.
  std::unique_ptr<ShortcutWorker> worker_;
};

TEST_F(ShortcutWorkerTest, RegistrationsFollowOverlayAndCancelSwitch) {
  start();
  EXPECT_EQ(port.keys.registered(), std::set<std::uint32_t>{kToggle}) << "no meeting: only control+Enter";
  EXPECT_TRUE(runtime.toggle_registered.load());
  auto snap = worker().snapshot();
  EXPECT_TRUE(snap.toggle_overlay.active);
  EXPECT_EQ(snap.toggle_overlay.accelerators, std::vector<std::string>{"control+Enter"});
  for (const auto& [key, status] : snap.registrations) {
    if (key == "toggle_overlay") continue;
    EXPECT_TRUE(status.suspended) << key;
    EXPECT_FALSE(status.active) << key;
  }
  EXPECT_EQ(port.count("shortcut-status-changed"), 1);

  show_overlay(true);
  // Of the 30, 16 are motion chords: move_window and accelerate_window have 8 accelerators each.
  // Another is the toggle, and quick_help takes two, control+Digit1 and its keypad twin.
  EXPECT_EQ(port.keys.registered().size(), 30u) << "overlay shown, normal, cancel off";
  EXPECT_FALSE(port.keys.registered().contains(kCancel));
  EXPECT_TRUE(runtime.overlay_shown.load());
  set_cancel(true);
  EXPECT_EQ(port.keys.registered().size(), 31u);
  EXPECT_TRUE(port.keys.registered().contains(kCancel)) << "bare Escape only while wanted";

  // Leaving the wanted state takes bare Escape away again, whichever way it is left.
  set_cancel(false);
  EXPECT_FALSE(port.keys.registered().contains(kCancel));
  set_cancel(true);
  ASSERT_EQ(set_context("main", ShortcutContext::editing), Status{});
  // The editing context set above has no effect while main is behind. It starts to count when the
  // window is in front and a Resync lets the worker see that.
  port.windows["main"].in_front = true;
  worker().handle(Resync{});
  EXPECT_FALSE(port.keys.registered().contains(kCancel)) << "editing in front";
  ASSERT_EQ(set_context("main", ShortcutContext::normal), Status{});
  EXPECT_TRUE(port.keys.registered().contains(kCancel));
  // Taken before the hide, because the rise of this epoch is what later makes overlay presses
  // still in the queue stale.
  const auto epoch = runtime.action_epoch.load();
  show_overlay(false);
  EXPECT_EQ(port.keys.registered(), std::set<std::uint32_t>{kToggle});
  EXPECT_GT(runtime.action_epoch.load(), epoch) << "hiding the overlay takes the overlay actions down";
  EXPECT_FALSE(runtime.overlay_shown.load());
}

TEST_F(ShortcutWorkerTest, NoChangeSyncCallsNothingAndEmitsNothing) {
  start();
  show_overlay(true);
  // Both counters are added up, so a key that was let go and registered again would show as well,
  // although the registered set would look the same.
  const auto calls = port.keys.register_calls() + port.keys.unregister_calls();
  const auto events = port.events.size();
  worker().handle(Resync{});
  worker().handle(Resync{});
  EXPECT_EQ(port.keys.register_calls() + port.keys.unregister_calls(), calls);
  EXPECT_EQ(port.events.size(), events);
}

TEST_F(ShortcutWorkerTest, ContextRules) {
  // The expected number is 0 when everything is suspended, 1 when the toggle alone is left, and 30
  // for the full set with the cancel key off.
  struct Case {
    const char* name;
    std::map<std::string, std::pair<ShortcutContext, testing::FakeWindow>> windows;
    std::size_t registered;
  };
  using C = ShortcutContext;
  // The three flags are visible, minimised and in front. The hidden and the minimised window are
  // both marked as in front, so it must be their visibility that makes the worker ignore their
  // context.
  testing::FakeWindow front{true, false, true}, back{true, false, false}, hidden{false, false, true},
      minimised{true, true, true};
  const std::vector<Case> cases = {
      {"capture in front suspends everything", {{"home", {C::capture, front}}}, 0},
      {"capture not in front suspends nothing", {{"home", {C::capture, back}}}, 30},
      {"modal on any visible window keeps only the toggle", {{"home", {C::modal, back}}}, 1},
      {"modal sticks over a normal window in front", {{"home", {C::modal, back}}, {"main", {C::normal, front}}}, 1},
      {"capture in front wins over modal", {{"home", {C::modal, back}}, {"main", {C::capture, front}}}, 0},
      {"editing only counts in front", {{"main", {C::editing, back}}}, 30},
      {"editing in front", {{"main", {C::editing, front}}}, 1},
      {"a hidden window's modal is ignored", {{"home", {C::modal, hidden}}}, 30},
      {"a minimised window's capture is ignored", {{"home", {C::capture, minimised}}}, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new runtime, port and worker for each case keep the contexts of one case from leaking into
    // the next; the fixture's own worker is not started here.
    ShortcutRuntime rt;
    FakeShortcutPort fake;
    fake.overlay_shown = true;
    fake.windows = {{"home", back}, {"main", back}};
    ShortcutWorker w(rt, fake, default_global_shortcuts());
    w.start();
    ASSERT_EQ(fake.keys.registered().size(), 30u);
    // All window states are put in place before the first context is sent, because each SetContext
    // already synchronises. With the states set one by one, the first synchronisation would see a
    // half-built situation. In the case of modal behind and capture in front, home is sent first
    // and leaves 1 key, then main brings it to 0.
    for (const auto& [label, pair] : c.windows) fake.windows[label] = pair.second;
    for (const auto& [label, pair] : c.windows) {
      auto [tx, rx] = runtime::bounded_channel<Status>(1);
      w.handle(SetContext{label, pair.first, false, std::move(tx)});
      auto answer = take(rx);
      ASSERT_TRUE(answer.has_value());
      EXPECT_TRUE(*answer) << "a suspension that worked answers success";
    }
    EXPECT_EQ(fake.keys.registered().size(), c.registered);
  }
}

TEST_F(ShortcutWorkerTest, StaleOverlayPressDroppedButQueuedTogglePressActs) {
  start();
  show_overlay(true);
  const ShortcutEvent help = press_now(kHelp);
  const ShortcutEvent toggle = press_now(kToggle);
  // The overlay goes away and comes back before the presses are served.
  show_overlay(false);
  // Showing the overlay again registers control+Digit1 under the same id, so the id of the old
  // press is valid once more. The raised action epoch is what tells it apart from a new one.
  show_overlay(true);
  worker().handle(help);
  EXPECT_EQ(port.count("shortcut-overlay-action"), 0) << "queued before the hide: old action epoch";
  // The toggle stays registered through hide and show, and the registration epoch does not move,
  // so this press is still good although its action epoch is as old as that of the help press.
  worker().handle(toggle);
  EXPECT_EQ(port.toggles, 1) << "the toggle only needs the registration epoch";

  // A press queued while the registrations changed carries an old registration epoch.
  const ShortcutEvent before_job = press_now(kToggle);
  bool ran = false;
  // A surface job makes earlier presses stale even if it touches no key, as this one does: the
  // toggle count stays at 1 below.
  worker().handle(SurfaceJob{[&] { ran = true; }});
  EXPECT_TRUE(ran);
  worker().handle(before_job);
  EXPECT_EQ(port.toggles, 1);

  // A fresh press acts, once per message; its release does nothing.
  worker().handle(press_now(kHelp));
  ASSERT_EQ(port.count("shortcut-overlay-action"), 1);
  // The event names the action "help", while the registration status and the error events use
  // "quick_help" for the same shortcut.
  EXPECT_EQ(port.events.back().payload.dump(), R"({"accelerated":false,"action":"help"})");
  // The release carries the current epochs, so it is ignored for its key state and not for being
  // stale.
  worker().handle(ShortcutEvent{runtime.action_epoch.load(), runtime.registration_epoch.load(), kHelp, KeyState::released});
  EXPECT_EQ(port.count("shortcut-overlay-action"), 1);
}

TEST_F(ShortcutWorkerTest, ActionFailuresReachTheFrontEndAsCodesOnly) {
  testing::LogCapture logs;
  start();
  show_overlay(true);
  // Without a Resync the hot key stays registered and the epochs stay current. The press therefore
  // passes the stale checks and fails inside the action itself.
  port.windows.erase("main");  // destroyed; the resynchronisation has not run yet
  worker().handle(press_now(kHelp));
  ASSERT_EQ(port.count("shortcut-action-error"), 1);
  EXPECT_EQ(port.events.back().payload.dump(), R"({"action":"quick_help","error":"shortcut_action_failed"})");
  EXPECT_EQ(logs.count(log::Level::warn, "shortcut action failed"), 1);

  // The window is put back so that the next failure can come only from the result set on the port.
  port.windows["main"] = testing::FakeWindow{};
  port.window_action_result = fail(std::string("overlay motion worker disconnected"));
  worker().handle(press_now(id_of(kModControl, "Home")));
  ASSERT_EQ(port.window_actions.size(), 1u);
  EXPECT_EQ(port.window_actions[0], (std::pair<std::string, bool>{"reset", false}));
  // The port's own text about the motion worker does not reach the payload; the front end sees the
  // same fixed code as for the missing window.
  EXPECT_EQ(port.events.back().payload.dump(), R"({"action":"reset_window","error":"shortcut_action_failed"})");

  port.toggle_result = fail(std::string("home unavailable"));
  const auto calls = port.keys.register_calls() + port.keys.unregister_calls();
  worker().handle(press_now(kToggle));
  EXPECT_EQ(port.events.back().payload.dump(), R"({"action":"toggle_overlay","error":"shortcut_action_failed"})");
  (void)calls;
}

TEST_F(ShortcutWorkerTest, HeldMotionCarriesEveryChord) {
  start();
  show_overlay(true);
  worker().handle(press_now(kMoveUp));
  ASSERT_EQ(port.held.size(), 1u);
  const auto& request = port.held[0];
  // Up is a negative y step: the horizontal part is 0 and the vertical part is -1.
  EXPECT_EQ(request.direction, (overlay::OverlayDirection{overlay::MotionMode::move, 0, -1}));
  EXPECT_FALSE(request.accelerated);
  // Eight directions, four to move and four to resize, each in a plain and an accelerated form,
  // make 16. The request holds them all, not just the pressed chord.
  ASSERT_EQ(request.chords.size(), 16u);
  // move-left plain then accelerated, …: Control is bit 0, Shift bit 2; ArrowLeft bit 0.
  EXPECT_EQ(request.chords[0], (overlay::HeldChord{0, -1, 0, 0, 0b0001, 0b0001}));
  // The fields are mode, x step, y step, accelerated, modifier bits and arrow bit. Here that is
  // move, -1, 0, accelerated, Control plus Shift (0b0001 + 0b0100 = 0b0101) and ArrowLeft. The
  // last chord reads resize, 0, 1, accelerated, Alt plus Shift (0b0010 + 0b0100 = 0b0110) and
  // ArrowDown in bit 3.
  EXPECT_EQ(request.chords[1], (overlay::HeldChord{0, -1, 0, 1, 0b0101, 0b0001}));
  EXPECT_EQ(request.chords[15], (overlay::HeldChord{1, 0, 1, 1, 0b0110, 0b1000})) << "resize-down, Alt+Shift";
  worker().handle(ShortcutEvent{runtime.action_epoch.load(), runtime.registration_epoch.load(), kMoveUp, KeyState::released});
  EXPECT_EQ(port.held.size(), 1u) << "the release does nothing";
}

TEST(HeldDirection, RefusedRequests) {
  std::vector<MotionBinding> ok{{"move-up", ParsedAccelerator{kModControl, *shortcut_key_code("ArrowUp")}, false}};
  EXPECT_EQ(build_held_direction("move-sideways", false, ok).error(), "unknown overlay motion direction");
  // The same valid binding 33 times: repeats are accepted, and the number alone is refused. The
  // limit is 32, as the shortened list below shows.
  std::vector<MotionBinding> many(33, ok[0]);
  EXPECT_EQ(build_held_direction("move-up", false, many).error(), "too many overlay motion bindings");
  many.resize(32);
  EXPECT_TRUE(build_held_direction("move-up", false, many));
  // KeyW is a known key and makes a valid accelerator, so it is the demand for arrow keys that
  // refuses it.
  std::vector<MotionBinding> letter{{"move-up", ParsedAccelerator{kModControl, *shortcut_key_code("KeyW")}, false}};
  EXPECT_EQ(build_held_direction("move-up", false, letter).error(), "overlay motion bindings must use arrow keys");
  // This binding does use an arrow key and passes that check; its name is not a motion and gives
  // an error of its own, different from the one for an unknown requested direction.
  std::vector<MotionBinding> odd{{"monitor-next", ParsedAccelerator{kModControl, *shortcut_key_code("ArrowUp")}, false}};
  EXPECT_EQ(build_held_direction("move-up", false, odd).error(), "unknown overlay motion binding");
}

TEST_F(ShortcutWorkerTest, ReplacementChecksInOrder) {
  start();
  GlobalShortcutSettings invalid;
  invalid.quick_help.accelerator = "KeyH";
  // Both the accelerator and the revision 99 are wrong here, so the returned code shows which
  // check runs first.
  EXPECT_EQ(replace(invalid, 99).error(), "shortcut_modifier_required") << "the validation code before the revision";
  GlobalShortcutSettings next;
  next.quick_help.accelerator = "Alt+KeyH";
  // The revision must be equal to the current one: 2 is refused while the worker is at 1, although
  // it is the higher number.
  EXPECT_EQ(replace(next, 2).error(), "shortcut_settings_changed");
  EXPECT_FALSE(config_file_exists("quick_settings.json"));
  EXPECT_EQ(worker().revision(), 1u);

  // Equal settings end the replacement early with success: no file is written, no event is sent
  // and the revision does not move.
  const auto events = port.events.size();
  auto same = replace(default_global_shortcuts(), 1);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->revision, 1u) << "equal settings keep the revision";
  EXPECT_EQ(port.count("shortcut-settings-changed"), 0);
  EXPECT_EQ(port.events.size(), events);
  EXPECT_FALSE(config_file_exists("quick_settings.json"));

  auto saved = replace(next, 1);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->revision, 2u);
  const auto names = port.event_names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "shortcut-status-changed");
  EXPECT_EQ(names.back(), "shortcut-settings-changed") << "status first, then settings, then the answer";
  // The status event already carries 2, so the revision is raised before the first event goes out
  // and listeners never see the new registrations under the old number.
  EXPECT_EQ(port.events[port.events.size() - 2].payload["revision"], 2);
  auto stored = read_quick_settings(read_config_file("quick_settings.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->global_shortcuts.quick_help.accelerator, "Alt+KeyH");
  EXPECT_EQ(stored->global_shortcuts_schema_version, 2u);
  EXPECT_EQ(replace(default_global_shortcuts(), 1).error(), "shortcut_settings_changed");
  EXPECT_TRUE(replace(default_global_shortcuts()).has_value()) << "no revision: no check";
}

TEST_F(ShortcutWorkerTest, PreflightFailureStoresNothingAndKeepsOldGrabs) {
  testing::LogCapture logs;
  start();
  show_overlay(true);
  const auto before = port.keys.registered();
  // Stands for another program owning the chord: the fake refuses to register it, while the
  // worker's own keys are untouched.
  port.keys.hold_elsewhere("control+Digit7");
  GlobalShortcutSettings next;
  next.quick_help.accelerator = "CommandOrControl+Digit7";
  // The code consists of reason, action and accelerator. The accelerator is in the normalised
  // spelling, so "CommandOrControl" from the settings comes back as "control".
  EXPECT_EQ(replace(next, 1).error(), "shortcut_unavailable:quick_help:control+Digit7");
  EXPECT_EQ(port.keys.registered(), before) << "the old accelerators are still registered";
  EXPECT_EQ(worker().revision(), 1u);
  EXPECT_FALSE(config_file_exists("quick_settings.json"));
  EXPECT_EQ(logs.count(log::Level::warn, "shortcut preflight failed"), 1);

  port.keys.clear_failures();
  // A refusal for another reason than a chord already taken gets a different code, and the text of
  // the X error is not part of the answer.
  port.keys.fail_register(id_of(kModControl, "Digit8"), "X error 2");
  next.quick_help.accelerator = "Control+Digit8";
  EXPECT_EQ(replace(next).error(), "shortcut_registration_failed:quick_help:control+Digit8");
}

TEST_F(ShortcutWorkerTest, UnchangedAcceleratorsAreNotRegisteredAgain) {
  start();
  show_overlay(true);
  // Start and show have already registered keys, so the counters are compared by difference.
  const auto calls = port.keys.register_calls();
  const auto unregisters = port.keys.unregister_calls();
  GlobalShortcutSettings next;
  next.quick_help.accelerator = "Control+Digit7";
  ASSERT_TRUE(replace(next));
  EXPECT_EQ(port.keys.register_calls() - calls, 2u) << "control+Digit7 and its keypad twin only";
  EXPECT_EQ(port.keys.unregister_calls() - unregisters, 2u) << "control+Digit1 and its twin";
  EXPECT_EQ(port.keys.registered().size(), 30u);
  // A registered accelerator that moved to another action takes its new meaning without a new grab.
  GlobalShortcutSettings swapped = next;
  // The two actions trade chords and the set of keys stays the same, so there is nothing to
  // register; only the meaning of the ids changes. Control+Digit2 belonged to quick_say and now
  // triggers recap.
  std::swap(swapped.quick_say.accelerator, swapped.quick_recap.accelerator);
  const auto calls2 = port.keys.register_calls();
  ASSERT_TRUE(replace(swapped));
  EXPECT_EQ(port.keys.register_calls(), calls2);
  worker().handle(press_now(id_of(kModControl, "Digit2")));
  EXPECT_EQ(port.events.back().payload.dump(), R"({"accelerated":false,"action":"recap"})");
}

TEST_F(ShortcutWorkerTest, FailedRegistrationsAndUnregistrationsInTheStatus) {
  testing::LogCapture logs;
  port.keys.hold_elsewhere("control+Digit1");
  start();
  // quick_help is tried when the overlay appears and not at start, so this is where the refusal
  // happens.
  show_overlay(true);
  auto snap = worker().snapshot();
  EXPECT_EQ(snap.registrations["quick_help"].error, "shortcut_unavailable");
  // One refused accelerator is enough to make the action inactive. The keypad twin is not listed
  // as failed.
  EXPECT_FALSE(snap.registrations["quick_help"].active);
  EXPECT_EQ(snap.registrations["quick_help"].failed_accelerators, std::vector<std::string>{"control+Digit1"});
  EXPECT_EQ(logs.count(log::Level::warn, "shortcut registration failed"), 1);
  // A failed key is not given up: the next synchronisation tries it again and clears the error
  // once it succeeds.
  port.keys.release_elsewhere("control+Digit1");
  worker().handle(Resync{});
  EXPECT_FALSE(worker().snapshot().registrations["quick_help"].error.has_value()) << "registered on the next sync";

  // The worker wants to drop this key when the overlay hides but cannot. It keeps it in its
  // registered set, still lists it among the action's accelerators and reports it as failed, so
  // its records match what is really grabbed.
  port.keys.fail_unregister(kHelp, "BadValue");
  show_overlay(false);
  snap = worker().snapshot();
  const auto& help = snap.registrations["quick_help"];
  EXPECT_EQ(help.error, "shortcut_restore_failed");
  EXPECT_NE(std::find(help.accelerators.begin(), help.accelerators.end(), "control+Digit1"), help.accelerators.end());
  EXPECT_EQ(help.failed_accelerators, std::vector<std::string>{"control+Digit1"});
  EXPECT_TRUE(worker().registered().contains(kHelp));

  // Entering capture while that hot key cannot be let go.
  port.windows["home"].in_front = true;
  // Capture needs zero registered keys. The stuck control+Digit1 prevents that, and the caller
  // gets an error instead of believing that the keyboard is free.
  EXPECT_EQ(set_context("home", ShortcutContext::capture).error(), "shortcut_suspend_failed");
}

TEST_F(ShortcutWorkerTest, StoreRefusesUnreadableFilesAndSetsAsideDamagedOnes) {
  start();
  GlobalShortcutSettings next;
  next.quick_help.accelerator = "Alt+KeyH";

  // A folder in the file's place exists but cannot be read as a file, whatever rights the user
  // running the test has.
  std::filesystem::create_directories(config_file("quick_settings.json"));
  auto answer = replace(next);
  ASSERT_FALSE(answer);
  // Only the prefix is compared, since the rest of the text comes from the failed read.
  EXPECT_TRUE(answer.error().starts_with("настройки не прочитались: ")) << answer.error();
  EXPECT_EQ(worker().revision(), 1u);
  EXPECT_EQ(port.keys.registered(), std::set<std::uint32_t>{kToggle}) << "pre-registrations undone";
  std::filesystem::remove(config_file("quick_settings.json"));

  // The byte 0xFF cannot occur in UTF-8. Such a file counts as unreadable and not as damaged: the
  // replacement stops and the bytes stay as they were.
  write_config_file("quick_settings.json", "{\"smart\": true, \"user_mode\": \"\xff\"}");
  answer = replace(next);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "настройки не прочитались: stream did not contain valid UTF-8");
  EXPECT_EQ(read_config_file("quick_settings.json"), "{\"smart\": true, \"user_mode\": \"\xff\"}");

  // Readable text that is not JSON is treated differently: the old content is moved to a .corrupt
  // file beside it and the save goes ahead.
  write_config_file("quick_settings.json", "{not json");
  answer = replace(next);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(read_config_file("quick_settings.json.corrupt"), "{not json");
  EXPECT_EQ(read_quick_settings(read_config_file("quick_settings.json"))->global_shortcuts.quick_help.accelerator,
            "Alt+KeyH");
}

TEST_F(ShortcutWorkerTest, MigrationWriteBackAtStart) {
  // The record names no shortcuts, yet it counts as current because of its version number, so
  // start leaves it alone byte for byte.
  const std::string current = R"({"smart":true,"global_shortcuts_schema_version":2})";
  write_config_file("quick_settings.json", current);
  start();
  EXPECT_EQ(read_config_file("quick_settings.json"), current) << "a current file is never touched";
  EXPECT_EQ(worker().migration_warning(), std::nullopt);

  write_config_file("quick_settings.json", R"({"smart":true,"global_shortcuts_schema_version":1})");
  // Called directly, since the worker has already started and made its own attempt then.
  ASSERT_TRUE(write_back_migrated_settings());
  const std::string rewritten = read_config_file("quick_settings.json");
  auto record = read_quick_settings(rewritten);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->global_shortcuts_schema_version, 2u);
  EXPECT_TRUE(record->smart);
  // The first call raised the stored version to 2, so the second finds nothing to migrate and
  // succeeds without changing the text.
  ASSERT_TRUE(write_back_migrated_settings());
  EXPECT_EQ(read_config_file("quick_settings.json"), rewritten) << "rewritten once";
}

TEST_F(ShortcutWorkerTest, InvalidHandedOverSettingsFallBackToDefaults) {
  GlobalShortcutSettings broken;
  // Text that does not parse makes the worker start with the defaults. The validation code is kept
  // as the migration warning, which is how the front end learns that its settings were not used.
  broken.toggle_overlay.accelerator = "nonsense";
  start(broken);
  EXPECT_EQ(worker().settings(), default_global_shortcuts());
  EXPECT_EQ(worker().migration_warning(), "shortcut_invalid");
  EXPECT_EQ(worker().snapshot().migration_warning, "shortcut_invalid");
}

TEST_F(ShortcutWorkerTest, MigrationFailureIsAWarningInEverySnapshot) {
  testing::LogCapture logs;
  // Version 1 asks for a write-back, but "smart" is text instead of a boolean, so the record
  // cannot be read and the write-back fails. The worker still starts and keeps the failure as a
  // warning.
  write_config_file("quick_settings.json", R"({"global_shortcuts_schema_version":1,"smart":"yes"})");
  start();
  EXPECT_EQ(worker().migration_warning(), "shortcut_migration_save_failed");
  EXPECT_EQ(worker().snapshot().migration_warning, "shortcut_migration_save_failed");
  EXPECT_EQ(logs.count(log::Level::warn, "shortcut migration could not be saved"), 1);
  // A saved replacement clears it.
  GlobalShortcutSettings next;
  next.quick_help.accelerator = "Alt+KeyH";
  // The same faulty file does not stop a replacement from being saved.
  auto saved = replace(next);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->migration_warning, std::nullopt);
}

TEST_F(ShortcutWorkerTest, SnapshotJsonKeyOrder) {
  start();
  auto json = shortcut_snapshot_json(worker().snapshot());
  std::vector<std::string> keys;
  // The object keeps the order of insertion, which this loop makes visible; sorted keys would
  // begin with "migration_warning".
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"settings", "toggle_overlay", "registrations", "revision", "migration_warning"}));
  EXPECT_EQ(json["toggle_overlay"].dump(),
            R"({"active":true,"error":null,"accelerators":["control+Enter"],"failed_accelerators":[],"suspended":false})");
  // The two actions have 16 accelerators together, the same number as the chords in a held motion
  // request.
  EXPECT_EQ(json["registrations"]["move_window"]["accelerators"].size(), 8u);
  EXPECT_EQ(json["registrations"]["accelerate_window"]["accelerators"].size(), 8u);
}

// Shift is written before control and alt before super, no matter in which order the flags were
// combined. Without modifiers the key name stands alone, with no plus sign.
TEST(AcceleratorText, ModifierOrderAndKeyNames) {
  EXPECT_EQ(accelerator_text(ParsedAccelerator{kModControl, *shortcut_key_code("Enter")}), "control+Enter");
  EXPECT_EQ(accelerator_text(ParsedAccelerator{kModControl | kModShift, *shortcut_key_code("ArrowUp")}),
            "shift+control+ArrowUp");
  EXPECT_EQ(accelerator_text(ParsedAccelerator{kModSuper | kModAlt, *shortcut_key_code("KeyK")}), "alt+super+KeyK");
  EXPECT_EQ(accelerator_text(ParsedAccelerator{0, *shortcut_key_code("Escape")}), "Escape");
}

}  // namespace
}  // namespace virel::settings
