// Overlay motion figures: posting into the mailbox from 1 and 4 threads (slots coalesce, so the
// cost is the lock and the reply channel), one held-motion tick of the worker on a fake desktop,
// and the round trip of a geometry request through a main-thread stand-in thread.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "motion_fakes.hpp"

using namespace virel::overlay;

static void BM_PostFromThreads(benchmark::State& state) {
  static OverlayMotionRuntime* rt = nullptr;
  if (state.thread_index() == 0) rt = new OverlayMotionRuntime();
  for (auto _ : state) {
    auto r = post_overlay_motion_request(*rt, SetGeometry{{1, 2, 400, 400}}, rt->current_generation());
    benchmark::DoNotOptimize(r);
  }
  if (state.thread_index() == 0) {
    delete rt;
    rt = nullptr;
  }
}
BENCHMARK(BM_PostFromThreads)->Threads(1)->Threads(4)->UseRealTime();

static void BM_HeldMotionTick(benchmark::State& state) {
  auto rt = std::make_shared<OverlayMotionRuntime>();
  testing::FakeEnv env;
  MotionWorker worker(rt, env);
  env.window.rect = {100, 100, 400, 500};
  env.window.keys = {0, 2};
  std::vector<HeldChord> chords = {{0, 1, 0, 0, 0, 2}};
  cancel_overlay_motion_generation(*rt, false, 0);
  auto [tx, rx] = virel::runtime::bounded_channel<OverlayMotionReply>(1);
  OverlayMotionRequest press{std::move(tx), HeldDirection{{MotionMode::move, 1, 0}, false, chords}, rt->current_generation()};
  worker.handle(press);
  env.advance_ms(200);
  for (auto _ : state) {
    env.advance_ms(16);
    if (env.window.rect.x > 1200) env.window.rect.x = 100;  // keep it inside the work area
    benchmark::DoNotOptimize(worker.tick());
  }
}
BENCHMARK(BM_HeldMotionTick);

// A stand-in for the event loop: a thread that runs posted jobs in order.
class Loop {
 public:
  Loop() : thread_([this] { run(); }) {}
  ~Loop() {
    {
      std::lock_guard lock(m_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(m_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return done_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool done_ = false;
  std::thread thread_;
};

static void BM_ApplyRoundTrip(benchmark::State& state) {
  auto rt = std::make_shared<OverlayMotionRuntime>();
  testing::FakeWindow window;
  Loop loop;
  MonitorInfo monitor{"m", {0, 0, 1920, 1040}, 1, {0, 0, 1920, 1080}, true};
  double x = 100;
  for (auto _ : state) {
    x = x > 1000 ? 100 : x + 1;
    GeometryJob job{rt, rt->current_generation(), monitor, {x, 100, 400, 500}, true, false, std::nullopt};
    auto [tx, rx] = virel::runtime::bounded_channel<GeometryOutcome>(1);
    loop.post([&window, job, tx = std::move(tx)]() mutable {
      apply_overlay_geometry(job, window, [tx](GeometryOutcome o) mutable { (void)tx.try_send(std::move(o)); });
    });
    benchmark::DoNotOptimize(rx.recv());
  }
}
BENCHMARK(BM_ApplyRoundTrip)->UseRealTime();
BENCHMARK_MAIN();
