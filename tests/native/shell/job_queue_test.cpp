// Main-thread jobs of the window-system back end: when the loop ends, jobs still queued and jobs
// posted later are dropped at once, which answers whoever waits on them.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "shell/job_queue.hpp"

namespace virel::shell {
namespace {

// Counts its own destruction, as a waiting caller's reply slot does.
struct Guard {
  explicit Guard(std::atomic<int>* counter) : dropped(counter) {}
  ~Guard() { dropped->fetch_add(1); }
  std::atomic<int>* dropped;
};

TEST(JobQueue, JobsNotRunWhenTheLoopEndsAreDroppedAndLaterPostsFail) {
  JobQueue queue;
  std::atomic<int> dropped{0}, ran{0}, wakes{0};
  auto job = [&] {
    auto guard = std::make_shared<Guard>(&dropped);
    return [&ran, guard] { ran.fetch_add(1); };
  };
  auto wake = [&] { wakes.fetch_add(1); };
  ASSERT_TRUE(queue.post(job(), wake));
  ASSERT_TRUE(queue.post(job(), wake));
  EXPECT_EQ(wakes.load(), 1) << "one wake per batch";
  for (auto& j : queue.take_all()) j();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(dropped.load(), 2);

  // Posted while the loop runs, never taken: the loop ends.
  ASSERT_TRUE(queue.post(job(), wake));
  ASSERT_TRUE(queue.post(job(), wake));
  queue.close();
  EXPECT_TRUE(queue.closed());
  EXPECT_EQ(dropped.load(), 4);
  // Posted after the end, from another thread.
  Status late;
  std::thread([&] { late = queue.post(job(), wake); }).join();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "event loop has ended");
  EXPECT_EQ(dropped.load(), 5);
  EXPECT_EQ(ran.load(), 2);
  EXPECT_TRUE(queue.take_all().empty());
}

}  // namespace
}  // namespace virel::shell
