// Chunk-to-delta latency of a channel session: a 50 ms chunk is pushed into the channel's queue,
// the session frames and sends it to the stand-in relay (echo mode: one result per frame), and
// the time until the result's delta reaches the event emitter is measured. Reports p50 and p99.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "standin.hpp"
#include "stt/session.hpp"

namespace {

using namespace std::chrono_literals;
using namespace virel;

// The push, the emitter and the timing share one mutex and one counter. The relay is scripted and
// the services are filled in before the session thread starts, because that thread takes both
// inputs and services by move.
void BM_ChunkToDelta(benchmark::State& state) {
  auto service = testing::StandIn::start();
  if (!service) {
    state.SkipWithError(service.error().c_str());
    return;
  }
  nlohmann::json script = {{"mode", "echo"}};
  (*service)->control("POST", "/__control/stt/script", &script);

  // Guards deltas and last_delta, which the emitter writes and the measuring thread reads. The
  // emitter captures these locals by reference, so the session thread has to be joined before this
  // function returns.
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t deltas = 0;
  std::chrono::steady_clock::time_point last_delta;

  stt::SessionServices services;
  std::string base = (*service)->base_url();
  services.backend.backend_url = [base] { return base; };
  services.backend.app_secret = [] { return std::optional<std::string>(); };
  services.backend.access_token = [] { return std::optional<std::string>(); };
  services.backend.send = [](const http::Request& r) { return http::send(r); };
  services.emit = [&](std::string_view event, const stt::OrderedJson& payload) {
    // Only a transcript delta with at least one token counts; another event or an empty token list
    // would end the wait before the measured result is there.
    if (event != stt::kTranscriptDeltaEvent || payload["tokens"].empty()) return;
    std::lock_guard lock(mutex);
    ++deltas;
    last_delta = std::chrono::steady_clock::now();
    cv.notify_all();
  };
  auto start = std::chrono::steady_clock::now();
  services.capture_time_base = [start] { return std::optional<stt::CaptureTimeBase>(stt::CaptureTimeBase{start, 0}); };
  services.report_usage = [](stt::UsageReport) {};

  auto [sender, receiver] = audio::new_stt_audio_queue();
  stt::SessionInputs inputs;
  inputs.audio = std::move(receiver);
  inputs.meeting_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  inputs.languages = "en";
  inputs.connected_channels = std::make_shared<std::atomic<std::uint8_t>>(0);
  std::thread session([inputs = std::move(inputs), services = std::move(services)]() mutable {
    (void)stt::run_stt_session(std::move(inputs), std::move(services));
  });

  auto push_and_wait = [&]() -> std::chrono::nanoseconds {
    audio::SttAudioChunk chunk;
    chunk.pcm.assign(1600, 0x11);
    chunk.captured_at = std::chrono::steady_clock::now();
    // The lock is held from before the count is read until wait_for releases it, so a very fast
    // delta blocks in the emitter instead of slipping by. With deltas at 7, before is 7 and the
    // wait ends at 8.
    std::unique_lock lock(mutex);
    const std::uint64_t before = deltas;
    const auto pushed = std::chrono::steady_clock::now();
    sender.try_send(std::move(chunk));
    cv.wait_for(lock, 5s, [&] { return deltas > before; });
    return last_delta - pushed;
  };
  for (int i = 0; i < 50; ++i) push_and_wait();  // connect and warm up

  std::vector<double> samples;
  for (auto _ : state) {
    auto took = push_and_wait();
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    samples.push_back(std::chrono::duration<double, std::micro>(took).count());
  }
  // Gives up the producing end of the queue before the join; otherwise this thread would wait for
  // the session while still holding its input open.
  sender = audio::SttAudioSender();
  session.join();
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["p50_us"] = samples[samples.size() / 2];
    // The samples are sorted, so a percentile is an index: 2000 samples give p50 at index 1000 and
    // p99 at index 1980.
    state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  }
}
BENCHMARK(BM_ChunkToDelta)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
