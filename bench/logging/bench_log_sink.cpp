// Logging never waits for the log sink. Each benchmark logs from 1–8 threads through the full
// stack (default filter, log-sink layer; no console, which would measure the terminal):
//  - StalledSink: the sink's first upload hangs for the whole run, as against a server that
//    accepts the connection and never answers. The channel fills (8192 records) and every later
//    record is dropped; the figure to watch is the per-call time and the slowest single call.
//  - KeepingUp: uploads return at once, so the sink drains the channel while threads log.
// Counters: dropped/iter (share of records dropped), max_call_us (slowest call seen; on a busy
// machine this is the scheduler preempting a thread) and over_100us/iter (share of such calls).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "logging/log_sink.hpp"
#include "runtime/log_stack.hpp"

namespace {

using virel::logging::LogRecordChannel;
using virel::logging::LogSinkLayer;

struct Hang {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
};

struct Setup {
  std::shared_ptr<LogRecordChannel> channel;
  std::optional<LogSinkLayer> layer;
  std::shared_ptr<Hang> hang = std::make_shared<Hang>();
};

Setup install(bool stalled) {
  Setup s;
  s.channel = std::make_shared<LogRecordChannel>(virel::logging::kLogChannelCapacity);
  virel::logging::LogSinkConfig config;
  config.session_id = "1767225600-1";
  config.backend_origin = "http://127.0.0.1:9";
  auto hang = s.hang;
  config.poster = [hang, stalled](const virel::http::Request&) {
    if (!stalled) return;
    std::unique_lock lock(hang->mutex);
    hang->cv.wait(lock, [&] { return hang->released; });
  };
  auto sink = virel::logging::LogSinkRuntime::start(s.channel, std::move(config));
  sink->detach();
  s.layer.emplace(s.channel);
  virel::log::StackOptions stack;
  stack.layers.push_back(*s.layer);
  virel::log::replace_stack_for_tests(std::move(stack));
  return s;
}

Setup g_setup;
std::atomic<std::uint64_t> g_max_ns{0};
std::atomic<std::uint64_t> g_slow{0};

void run(benchmark::State& state, bool stalled) {
  if (state.thread_index() == 0) {
    g_setup = install(stalled);
    g_max_ns = 0;
    g_slow = 0;
  }
  std::uint64_t local_max = 0;
  std::uint64_t local_slow = 0;
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    virel::log::info("virel_assistant_lib::bench", "capture: frame {} from thread {} status={}", i++, state.thread_index(), 200);
    auto ns = static_cast<std::uint64_t>((std::chrono::steady_clock::now() - t0).count());
    local_max = std::max(local_max, ns);
    if (ns > 100000) ++local_slow;
  }
  g_slow += local_slow;
  std::uint64_t seen = g_max_ns.load();
  while (local_max > seen && !g_max_ns.compare_exchange_weak(seen, local_max)) {
  }
  if (state.thread_index() == 0) {
    double dropped = static_cast<double>(g_setup.layer->dropped());
    state.counters["dropped/iter"] =
        benchmark::Counter(dropped, benchmark::Counter::kAvgIterations);
    state.counters["max_call_us"] = static_cast<double>(g_max_ns.load()) / 1000.0;
    state.counters["over_100us/iter"] =
        benchmark::Counter(static_cast<double>(g_slow.load()), benchmark::Counter::kAvgIterations);
    {
      std::lock_guard lock(g_setup.hang->mutex);
      g_setup.hang->released = true;
      g_setup.hang->cv.notify_all();
    }
    g_setup.channel->close();
  }
}

void StalledSink(benchmark::State& state) { run(state, true); }
void KeepingUp(benchmark::State& state) { run(state, false); }

// One record as the layer builds it (text, fields, redaction scan), without the channel.
void MakeLogRecord(benchmark::State& state) {
  std::vector<virel::log::Field> fields{virel::log::field("status", 200), virel::log::field("path", "/api/coach")};
  virel::log::Record record{virel::log::Level::info, "virel_assistant_lib::coach", "coach: stream opened", fields,
                            std::chrono::system_clock::now()};
  for (auto _ : state) benchmark::DoNotOptimize(virel::logging::make_log_record(record));
}

}  // namespace

BENCHMARK(StalledSink)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(KeepingUp)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(MakeLogRecord);
BENCHMARK_MAIN();
