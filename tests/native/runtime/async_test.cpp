// Channels, the injectable clock and the async runtime.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async_runtime.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"

using namespace virel::runtime;
using namespace std::chrono_literals;

namespace {

// The refused 3 is not queued. Reading 1 frees one of the two slots, 4 takes it, and the queue
// then holds 2 and 4.
TEST(Channel, TrySendTellsFullFromClosed) {
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), SendResult::sent);
  EXPECT_EQ(tx.try_send(2), SendResult::sent);
  EXPECT_EQ(tx.try_send(3), SendResult::full);
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(tx.try_send(4), SendResult::sent);
  rx.close();
  EXPECT_EQ(tx.try_send(5), SendResult::closed);
  // Values queued before the close are still delivered, then the end.
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 4);
  // The end comes back as nullopt at once, because the channel is both closed and drained.
  EXPECT_EQ(rx.recv(), std::nullopt);
}

// Moving a handle into a local inside its own braces destroys it at the closing brace, which is
// how these tests drop one end.
TEST(Channel, DroppingEitherEndCloses) {
  {
    auto [tx, rx] = bounded_channel<int>(4);
    { auto gone = std::move(rx); }
    // All four slots are free here, so the answer must be closed and not full.
    EXPECT_EQ(tx.try_send(1), SendResult::closed);
    EXPECT_TRUE(tx.is_closed());
  }
  {
    auto [tx, rx] = bounded_channel<std::string>(4);
    auto copy = tx;
    EXPECT_EQ(copy.try_send("a"), SendResult::sent);
    { auto gone = std::move(tx); }
    EXPECT_EQ(copy.try_send("b"), SendResult::sent) << "one sender left keeps the channel open";
    { auto gone = std::move(copy); }
    EXPECT_EQ(rx.recv(), "a");
    EXPECT_EQ(rx.recv(), "b");
    EXPECT_EQ(rx.recv(), std::nullopt);
    // An empty result from try_recv does not say whether the queue is just empty or has ended; the
    // flag does. It starts false so that true can come from the call alone.
    bool closed = false;
    EXPECT_EQ(rx.try_recv(&closed), std::nullopt);
    EXPECT_TRUE(closed);
  }
}

TEST(Channel, ManyProducersLoseNothingWhenRoomRemains) {
  constexpr int kProducers = 8, kEach = 2000;
  // The capacity is 8 × 2000 = 16000, the total number of sends, so full cannot occur however late
  // the reader starts.
  auto [tx, rx] = bounded_channel<int>(kProducers * kEach);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([sender = tx, p]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_EQ(sender.try_send(p * kEach + i), SendResult::sent);
    });
  }
  { auto drop = std::move(tx); }
  // The main thread has given up its own sender, so the loop ends once the last producer's copy is
  // gone; with tx still held, recv would block for good. Values are unique (producer 3, i = 5
  // sends 6005), so one missing value shows in the set's size.
  std::set<int> seen;
  while (auto value = rx.recv()) seen.insert(*value);
  for (auto& t : producers) t.join();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kProducers * kEach));
}

// How many of the 30000 sends meet a full queue depends on scheduling, so the test checks that the
// totals agree and not a fixed number.
TEST(Channel, ManyProducersAgainstASmallChannelCountFullDrops) {
  constexpr int kProducers = 6, kEach = 5000;
  auto [tx, rx] = bounded_channel<int>(16);
  std::atomic<int> sent{0}, full{0};
  std::atomic<bool> done{false};
  std::thread consumer([&, receiver = std::move(rx)]() mutable {
    int got = 0;
    while (receiver.recv()) ++got;
    // sent is raised after try_send returns, so the consumer may briefly be ahead of it. The
    // comparison holds here because recv ends only when the senders are gone, after their last
    // increments.
    EXPECT_EQ(got, sent.load());
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, sender = tx]() mutable {
      for (int i = 0; i < kEach; ++i) {
        auto r = sender.try_send(i);
        ASSERT_NE(r, SendResult::closed);
        (r == SendResult::sent ? sent : full)++;
      }
    });
  }
  // The order matters: the producers finish, the last sender is dropped, then the consumer is
  // joined. Joining the consumer before the drop would hang in recv.
  for (auto& t : producers) t.join();
  { auto drop = std::move(tx); }
  consumer.join();
  EXPECT_EQ(sent + full, kProducers * kEach);
}

TEST(Channel, BlockingSendWaitsForRoom) {
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_EQ(tx.try_send(1), SendResult::sent);
  // std::launch::async forces a real thread; a deferred call would not start until get() and could
  // not be seen waiting.
  auto second = std::async(std::launch::async, [&, sender = tx]() mutable { return sender.send(2); });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(second.get(), SendResult::sent);
  EXPECT_EQ(rx.recv(), 2);
}

TEST(Channel, ReceiveDeadlineFollowsTheManualClock) {
  ManualClock clock;
  auto [tx, rx] = bounded_channel<int>(4);
  auto deadline = clock.now_steady() + 1s;
  auto waiting = std::async(std::launch::async, [&] { return rx.recv_until(clock, deadline); });
  // Moving the clock before the receiver is waiting would make the early wake-up check below
  // meaningless.
  ASSERT_TRUE(clock.wait_for_waiters(1, 5s));
  clock.advance(999ms);
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout) << "woke before its deadline";
  // This brings the clock to exactly 1 s: a deadline counts as reached when the time equals it.
  clock.advance(1ms);
  auto got = waiting.get();
  EXPECT_EQ(got.status, RecvStatus::timeout);

  // A value that arrives before the deadline wins; a closed channel reports closed.
  auto second = std::async(std::launch::async, [&] { return rx.recv_until(clock, clock.now_steady() + 1s); });
  ASSERT_TRUE(clock.wait_for_waiters(1, 5s));
  // The clock stands still during this wait, so only the value can end it.
  ASSERT_EQ(tx.try_send(7), SendResult::sent);
  auto value = second.get();
  EXPECT_EQ(value.status, RecvStatus::item);
  EXPECT_EQ(value.value, 7);
  tx.close();
  EXPECT_EQ(rx.recv_until(clock, clock.now_steady() + 1s).status, RecvStatus::closed);
}

TEST(ManualClock, AdvanceWakesEverySleeperAtItsDeadline) {
  ManualClock clock;
  const auto start = clock.now_steady();
  std::atomic<int> woke_short{0}, woke_long{0};
  std::thread short_sleeper([&] {
    clock.sleep_until(start + 100ms);
    woke_short = 1;
  });
  std::thread long_sleeper([&] {
    clock.sleep_for(300ms);
    woke_long = 1;
  });
  // sleep_for counts from the clock's time when it is called. If the clock moved first, the long
  // sleeper would aim for 450 ms instead of 300 and the last join would hang.
  ASSERT_TRUE(clock.wait_for_waiters(2, 5s));
  // At 150 ms the 100 ms sleeper is due and the 300 ms one is not.
  clock.advance(150ms);
  short_sleeper.join();
  EXPECT_EQ(woke_short, 1);
  EXPECT_EQ(woke_long, 0);
  EXPECT_EQ(clock.waiters(), 1u);
  clock.advance(150ms);
  long_sleeper.join();
  EXPECT_EQ(woke_long, 1);
  EXPECT_EQ(clock.now_steady() - start, 300ms);
}

TEST(ManualClock, WallClockMovesWithAdvanceAndCanBeSet) {
  ManualClock clock(SystemTime(std::chrono::seconds(1000)));
  clock.advance(2500ms);
  EXPECT_EQ(clock.now_system(), SystemTime(std::chrono::milliseconds(1002500)));
  // The wall clock may also be set backwards, here from 1002.5 s to 5 s.
  clock.set_system(SystemTime(std::chrono::seconds(5)));
  EXPECT_EQ(clock.now_system(), SystemTime(std::chrono::seconds(5)));
}

TEST(StopSignal, StopsAWaiterBeforeItsDeadline) {
  ManualClock clock;
  StopSignal signal;
  auto waiting = std::async(std::launch::async, [&] { return signal.wait_for(clock, 10s); });
  ASSERT_TRUE(clock.wait_for_waiters(1, 5s));
  // No time passes on the clock, so the true result means stopped; false below means the time ran
  // out.
  signal.stop();
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(signal.stopped());

  // A new signal is needed because the first one stays stopped.
  StopSignal idle;
  auto timed = std::async(std::launch::async, [&] { return idle.wait_for(clock, 3s); });
  ASSERT_TRUE(clock.wait_for_waiters(1, 5s));
  clock.advance(3s);
  EXPECT_FALSE(timed.get());
}

TEST(RealClock, WaitHonoursItsDeadline) {
  StopSignal signal;
  auto& clock = *real_clock();
  auto started = clock.now_steady();
  EXPECT_FALSE(signal.wait_for(clock, 20ms));
  EXPECT_GE(clock.now_steady() - started, 20ms);
}

std::string current_thread_name() {
  // Linux thread names take at most 16 bytes with the terminator, so 32 is enough; the zero fill
  // gives an empty name if the call fails.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(Runtime, SpawnRunsTasksOnWorkersAndBlockingPool) {
  auto runtime = Runtime::create({.name = "test-worker", .workers = 2});
  ASSERT_TRUE(runtime) << runtime.error();
  std::promise<std::string> worker_name, blocking_name;
  (*runtime)->spawn([&] { worker_name.set_value(current_thread_name()); });
  (*runtime)->spawn_blocking([&] { blocking_name.set_value(current_thread_name()); });
  EXPECT_EQ(worker_name.get_future().get(), "test-worker");
  EXPECT_EQ(blocking_name.get_future().get(), "virel-blocking");

  auto result = (*runtime)->submit_blocking([] { return 6 * 7; });
  EXPECT_EQ(result.get(), 42);
}

TEST(Runtime, BlockingTasksDoNotStarveEachOther) {
  auto runtime = Runtime::create({.workers = 1, .max_blocking_threads = 8});
  ASSERT_TRUE(runtime);
  // Four tasks that each wait for all four to have started: they need four threads at once.
  std::atomic<int> started{0};
  std::vector<std::future<bool>> done;
  for (int i = 0; i < 4; ++i) {
    done.push_back((*runtime)->submit_blocking([&] {
      ++started;
      // The limit turns a pool with too few threads into a false result instead of a hang.
      auto deadline = std::chrono::steady_clock::now() + 5s;
      while (started.load() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      return started.load() == 4;
    }));
  }
  for (auto& f : done) EXPECT_TRUE(f.get());
}

TEST(Runtime, ThrowingTaskDoesNotKillItsThread) {
  // With a single worker, the second task can run only if the throw did not cost the runtime that
  // thread.
  auto runtime = Runtime::create_single_worker("log-sink");
  ASSERT_TRUE(runtime);
  (*runtime)->spawn([] { throw std::runtime_error("boom"); });
  std::promise<std::string> after;
  (*runtime)->spawn([&] { after.set_value(current_thread_name()); });
  EXPECT_EQ(after.get_future().get(), "log-sink");
  EXPECT_EQ((*runtime)->worker_count(), 1u);
}

TEST(Runtime, ShutdownJoinsAndDropsLaterTasks) {
  auto runtime = Runtime::create({.workers = 2});
  ASSERT_TRUE(runtime);
  std::atomic<int> ran{0};
  std::promise<void> running;
  (*runtime)->spawn_blocking([&] {
    running.set_value();
    std::this_thread::sleep_for(20ms);
    ++ran;
  });
  // Shutdown must meet a task that is already running, so the test waits for its signal first.
  running.get_future().wait();
  (*runtime)->shutdown();
  EXPECT_EQ(ran, 1) << "a running task finishes before shutdown returns";
  (*runtime)->spawn([&] { ++ran; });
  (*runtime)->spawn_blocking([&] { ++ran; });
  (*runtime)->shutdown();
  // Both later tasks were dropped, or the count would be 3; a second shutdown is allowed.
  EXPECT_EQ(ran, 1);
}

TEST(ThreadName, LongNamesAreCutForTheOsOnly) {
  EXPECT_EQ(os_thread_name("log-sink"), "log-sink");
  EXPECT_EQ(os_thread_name("assistant-shortcuts"), "assistant-short");
  EXPECT_EQ(os_thread_name("mic-capture-wasapi"), "mic-capture-was");
  // Never splits a UTF-8 character: "ё" is two bytes at positions 14 and 15.
  EXPECT_EQ(os_thread_name("abcdefghijklmnё"), "abcdefghijklmn");
  // A separate thread keeps the test runner's own name unchanged. The 16-character name loses its
  // last letter.
  std::thread named([] {
    set_current_thread_name("meeting-detector");
    EXPECT_EQ(current_thread_name(), "meeting-detecto");
  });
  named.join();
}

}  // namespace
