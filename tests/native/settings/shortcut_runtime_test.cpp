// The shortcut runtime: the queue's one way in, the commands' waits for the worker (served by a
// real worker thread here), and what every caller sees when the worker is missing or gone.
#include <gtest/gtest.h>

#include <thread>

#include "settings/quick_settings.hpp"
#include "shortcut_fakes.hpp"
#include "test_support.hpp"

namespace virel::settings {
namespace {

using Unavailable = std::string;
// One text is expected for a null runtime, a runtime without a sender, a closed queue and a
// dropped reply alike, so a caller cannot tell these causes apart by the error.
const Unavailable kUnavailable{"shortcut_runtime_unavailable"};

TEST(ShortcutRuntime, NoWorkerMeansUnavailableEverywhere) {
  testing::LogCapture logs;
  ShortcutRuntime runtime;
  EXPECT_EQ(get_global_shortcuts(&runtime).error(), kUnavailable) << "before set-up started the worker";
  EXPECT_EQ(get_global_shortcuts(nullptr).error(), kUnavailable) << "before set-up registered the runtime";
  EXPECT_EQ(set_shortcut_context(&runtime, "home", ShortcutContext::normal, false).error(), kUnavailable);
  EXPECT_EQ(set_overlay_shortcut_cancel_enabled(&runtime, true).error(), kUnavailable);
  EXPECT_EQ(set_global_shortcuts(&runtime, default_global_shortcuts(), std::nullopt).error(), kUnavailable);
  // The two calls below are checked through the log alone: a lost key event is logged as an error,
  // a lost sync request as a warning.
  on_global_shortcut(&runtime, 7, KeyState::pressed);
  EXPECT_EQ(logs.count(log::Level::error, "shortcut event enqueue failed"), 1);
  enqueue_shortcut_sync(&runtime);
  EXPECT_EQ(logs.count(log::Level::warn, "shortcut sync enqueue failed"), 1);

  // The worker's end is gone: the surface job is dropped without running.
  auto [tx, rx] = runtime::unbounded_channel<ShortcutWorkerMessage>();
  // The sender is copied, so tx and the runtime both still hold a sending end. The queue counts as
  // closed all the same once the receiver is destroyed in the next block.
  runtime.set_sender(tx);
  { auto gone = std::move(rx); }
  bool ran = false;
  EXPECT_EQ(runtime.enqueue(SurfaceJob{[&] { ran = true; }}).error(), kUnavailable);
  EXPECT_FALSE(ran);
}

TEST(ShortcutRuntime, ADroppedMessageClosesItsReply) {
  ShortcutRuntime runtime;
  auto [tx, rx] = runtime::unbounded_channel<ShortcutWorkerMessage>();
  runtime.set_sender(std::move(tx));
  // A "worker" that takes every message and drops it unanswered.
  std::thread dropper([queue = std::move(rx)]() mutable {
    // The message dies at the end of its loop pass, together with the reply sender inside it. That
    // closes the reply channel and wakes the waiting command with an error instead of leaving it
    // blocked.
    while (auto message = queue.recv()) {
      // Resync serves as the stop signal. The runtime keeps its sender for the whole test, so recv
      // would never report a closed queue and the join below would hang.
      if (std::holds_alternative<Resync>(*message)) return;
    }
  });
  EXPECT_EQ(get_global_shortcuts(&runtime).error(), kUnavailable);
  EXPECT_EQ(set_shortcut_context(&runtime, "main", ShortcutContext::modal, true).error(), kUnavailable);
  ASSERT_TRUE(runtime.enqueue(Resync{}));
  dropper.join();
}

TEST(ShortcutRuntime, PressAndReleaseAreTwoEventsWithTheEpochsOfTheirMoment) {
  ShortcutRuntime runtime;
  auto [tx, rx] = runtime::unbounded_channel<ShortcutWorkerMessage>();
  runtime.set_sender(std::move(tx));
  // Both epochs are copied into the event when it is queued, not when it is read. Raising
  // action_epoch from 4 to 5 between the calls therefore leaves 4 in the press and puts 5 in the
  // release.
  runtime.action_epoch = 4;
  runtime.registration_epoch = 9;
  on_global_shortcut(&runtime, 42, KeyState::pressed);
  runtime.action_epoch = 5;
  on_global_shortcut(&runtime, 42, KeyState::released);
  auto first = rx.try_recv();
  auto second = rx.try_recv();
  ASSERT_TRUE(first && second);
  auto& a = std::get<ShortcutEvent>(*first);
  auto& b = std::get<ShortcutEvent>(*second);
  EXPECT_EQ(a.state, KeyState::pressed);
  EXPECT_EQ(a.action_epoch, 4u);
  EXPECT_EQ(a.registration_epoch, 9u);
  EXPECT_EQ(a.hot_key_id, 42u);
  EXPECT_EQ(b.state, KeyState::released);
  EXPECT_EQ(b.action_epoch, 5u);
}

TEST(ShortcutRuntime, ContextNamesAreExact) {
  EXPECT_EQ(parse_shortcut_context("capture").value(), ShortcutContext::capture);
  // Matching is case sensitive and has no default: a capital letter or an empty name is an error,
  // and the text lists the accepted spellings.
  EXPECT_EQ(parse_shortcut_context("Normal").error(),
            "unknown variant `Normal`, expected one of `normal`, `editing`, `modal`, `capture`");
  EXPECT_FALSE(parse_shortcut_context(""));
}

// The commands block until the worker replies, so this fixture runs one on a second thread. That
// thread uses runtime and port by reference and must be joined before the fixture is destroyed.
class ShortcutCommands : public testing::ConfigFolderTest {
 protected:
  void SetUp() override {
    ConfigFolderTest::SetUp();
    reset_quick_settings_lock_for_tests();
    auto [tx, rx] = runtime::unbounded_channel<ShortcutWorkerMessage>();
    runtime.set_sender(std::move(tx));
    thread = std::thread([this, queue = std::move(rx)]() mutable {
      ShortcutWorker worker(runtime, port, default_global_shortcuts());
      worker.run(queue);
    });
  }
  void TearDown() override {
    // This has to come before the join: while a sending end exists, the worker's run loop keeps
    // waiting for messages and the thread does not finish.
    runtime.set_sender({});  // the last sending end: the worker ends
    thread.join();
    ConfigFolderTest::TearDown();
  }
  ShortcutRuntime runtime;
  testing::FakeShortcutPort port;
  std::thread thread;
};

TEST_F(ShortcutCommands, EachCommandWaitsForTheWorkersAnswer) {
  auto snap = get_global_shortcuts(&runtime);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->revision, 1u);
  EXPECT_TRUE(set_overlay_shortcut_cancel_enabled(&runtime, true));
  EXPECT_TRUE(set_shortcut_context(&runtime, "main", ShortcutContext::editing, true));
  GlobalShortcutSettings next;
  next.quick_say.accelerator = "Alt+KeyS";
  auto saved = set_global_shortcuts(&runtime, next, 1);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->revision, 2u);
  // The save above raised the revision from 1 to 2, so a caller still naming 1 has seen outdated
  // settings and is refused.
  EXPECT_EQ(set_global_shortcuts(&runtime, default_global_shortcuts(), 1).error(), "shortcut_settings_changed");
  EXPECT_EQ(get_global_shortcuts(&runtime)->settings.quick_say.accelerator, "Alt+KeyS");
  EXPECT_EQ(port.reduced_motion, true) << "the context carries the reduced-motion preference";
  // Surface jobs run on the worker, in queue order, before what was queued after them.
  std::vector<int> order;
  ASSERT_TRUE(runtime.enqueue(SurfaceJob{[&] { order.push_back(1); }}));
  ASSERT_TRUE(runtime.enqueue(SurfaceJob{[&] { order.push_back(2); }}));
  // This command works as a barrier. Its answer comes after both jobs have run, so order can be
  // read on this thread and is still alive when the jobs write to it.
  ASSERT_TRUE(get_global_shortcuts(&runtime));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace virel::settings
