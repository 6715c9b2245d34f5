// Multi-source waits: one-shots, permit signals and channels wake a shared Waker; deadlines run on
// the manual clock.
#include <gtest/gtest.h>

#include <thread>

#include "runtime/channel.hpp"
#include "runtime/waker.hpp"

using namespace virel::runtime;
using namespace std::chrono_literals;

TEST(OneShot, ValueDropAndReceiverGone) {
  {
    auto [tx, rx] = oneshot_channel<int>();
    EXPECT_EQ(rx.state(), OneShotState::pending);
    EXPECT_TRUE(tx.send(7));
    EXPECT_EQ(rx.state(), OneShotState::value);
    EXPECT_EQ(rx.take(), 7);
    EXPECT_EQ(rx.take(), std::nullopt);  // taken once
  }
  {
    auto [tx, rx] = oneshot_channel<int>();
    { auto gone = std::move(tx); }
    // The inner scope destroyed the sender with nothing sent, so the state is dropped, not
    // pending, and wait() returns nullopt at once instead of blocking.
    EXPECT_EQ(rx.state(), OneShotState::dropped);
    EXPECT_EQ(rx.wait(), std::nullopt);
  }
  {
    auto [tx, rx] = oneshot_channel<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.receiver_alive());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(OneShot, WaitUntilHonoursTheManualClock) {
  ManualClock clock;
  auto [tx, rx] = oneshot_channel<Unit>();
  // tx stays alive in the test body, so the receiver ends as pending. Destroying it earlier would
  // give dropped and hide the timeout.
  std::thread waiter([&, r = std::move(rx)]() mutable {
    EXPECT_EQ(r.wait_until(clock, clock.now_steady() + 50ms), OneShotState::pending);
  });
  // The deadline is computed inside the thread, so the clock may move only once the waiter is
  // registered. Advancing first would give a deadline of 100ms that nothing reaches, and join()
  // would hang.
  ASSERT_TRUE(clock.wait_for_waiters(1, 2000ms));
  clock.advance(50ms);
  waiter.join();
}

TEST(Waker, EverySourceWakesTheConsumer) {
  ManualClock clock;
  auto waker = std::make_shared<Waker>();
  auto [tx, rx] = oneshot_channel<int>();
  PermitSignal permit;
  auto [ctx, crx] = bounded_channel<int>(2);
  rx.set_waker(waker);
  permit.set_waker(waker);
  crx.set_waker(waker);

  struct Case {
    const char* name;
    std::function<void()> act;
  };
  std::vector<Case> cases = {
      {"permit", [&] { permit.notify(); }},
      {"channel send", [&] { ctx.try_send(1); }},
      {"one-shot send", [&] { tx.send(3); }},
      {"channel close", [&] { ctx.close(); }},
  };
  for (auto& c : cases) {
    // The epoch is read before the action, so the wait can see a change that came before it
    // started. The deadline is the current time, so a source that fails to wake fails the check
    // instead of blocking.
    const auto epoch = waker->epoch();
    c.act();
    EXPECT_TRUE(waker->wait_until(clock, clock.now_steady(), epoch)) << c.name;
  }
  // Without a change the wait ends at the deadline.
  const auto epoch = waker->epoch();
  std::thread waiter([&] { EXPECT_FALSE(waker->wait_until(clock, clock.now_steady() + 10ms, epoch)); });
  ASSERT_TRUE(clock.wait_for_waiters(1, 2000ms));
  clock.advance(10ms);
  waiter.join();
  // The notify() from the first case is still stored: waking the consumer does not use up the
  // permit.
  EXPECT_TRUE(permit.try_take());
  EXPECT_FALSE(permit.try_take());  // one permit only
}

TEST(Waker, LastSenderGoneWakesTheConsumer) {
  ManualClock clock;
  auto waker = std::make_shared<Waker>();
  auto [tx, rx] = bounded_channel<int>(1);
  rx.set_waker(waker);
  const auto epoch = waker->epoch();
  { auto gone = std::move(tx); }
  EXPECT_TRUE(waker->wait_until(clock, clock.now_steady(), epoch));
  bool closed = false;
  EXPECT_EQ(rx.try_recv(&closed), std::nullopt);
  EXPECT_TRUE(closed);
}
