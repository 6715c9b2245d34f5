// Building the upload of a four-hour meeting's journal: 60,000 final events (two channels, one
// segment per four words, realistic token sizes) plus a stream's drafts, sorted by the transcript
// sort key, filtered for closed streams and cut into batches of at most 500 events / 750,000 bytes.
// This runs under the finalisation lock before the first batch is sent.
#include <benchmark/benchmark.h>

#include "meeting/recovery_upload.hpp"

namespace {

using virel::meeting::Json;

virel::meeting::RecoveryMeetingState four_hour_journal() {
  virel::meeting::RecoveryMeetingState state;
  const std::string streams[2] = {"0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210"};
  for (int i = 0; i < 60'000; ++i) {
    const std::string& stream = streams[i % 2];
    const std::string segment = stream + ":" + std::to_string(i / 8);
    const std::string id = segment + ":" + std::to_string(i);
    state.events[id] = Json{{"channel", i % 2 ? "K" : "M"}, {"event_id", id}, {"segment_id", segment},
                            {"recording_ms", (i * 240) % 14'400'000}, {"text", "слово" + std::to_string(i)},
                            {"is_final", true}, {"speaker", "1"}, {"speaker_number", 1}, {"confidence", 0.93}};
  }
  for (int i = 0; i < 20; ++i)
    state.streams[streams[0]].push_back(Json{{"segment_id", streams[0] + ":9000"}, {"text", "draft"}});
  return state;
}

void BM_BuildRecoveryBatches(benchmark::State& s) {
  const auto journal = four_hour_journal();
  const std::set<std::string, std::less<>> closed = {"fedcba9876543210fedcba9876543210"};
  std::size_t batches = 0;
  for (auto _ : s) {
    auto sorted = virel::meeting::sort_transcript_events(journal);
    auto events = virel::meeting::upload_events(sorted, closed);
    auto built = virel::meeting::build_recovery_batches(events);
    batches = built.size();
    benchmark::DoNotOptimize(built);
  }
  s.counters["batches"] = static_cast<double>(batches);
}
BENCHMARK(BM_BuildRecoveryBatches)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
