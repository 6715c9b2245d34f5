// Recovery journal benchmarks. The journals are written under the system's temporary folder (set
// TMPDIR to measure another disk); flushes there are real flushes unless that folder is in memory.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "meeting/recovery_journal.hpp"
#include "meeting/recovery_owner.hpp"

namespace {

using virel::meeting::Json;
using namespace virel::meeting;

constexpr const char* kMeeting = "123e4567-e89b-12d3-a456-426614174000";
constexpr const char* kStream = "0123456789abcdef0123456789abcdef";

std::filesystem::path make_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "virel-journal-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// A transcript frame like the ones speech-to-text produces: a handful of final tokens and a draft.
Json typical_frame(std::uint64_t n, int tokens) {
  Json list = Json::array();
  for (int i = 0; i < tokens; ++i) {
    const std::uint64_t id = n * 100 + static_cast<std::uint64_t>(i);
    list.push_back(Json{{"text", " word" + std::to_string(id)},
                        {"event_id", std::string(kStream) + ":" + std::to_string(n) + ":" + std::to_string(id)},
                        {"segment_id", std::string(kStream) + ":" + std::to_string(n)},
                        {"recording_ms", id * 40},
                        {"is_final", true},
                        {"confidence", 0.93},
                        {"speaker", "1"},
                        {"speaker_number", 1}});
  }
  list.push_back(Json{{"text", " draft"}, {"recording_ms", n * 4000}, {"is_final", false}});
  return Json{{"channel", "K"}, {"clear_revision", nullptr}, {"stream_id", kStream},
              {"tokens", std::move(list)}, {"type", "frame"}};
}

RecoveryJournal open_journal(const std::filesystem::path& folder) {
  virel::crypto::Bytes key(32, 7);
  auto journal = read_recovery_journal(folder / (std::string(kMeeting) + ".journal"), key,
                                       recovery_associated_data(recovery_owner_hash("bench"), kMeeting));
  return std::move(*journal);
}

void append_frame(benchmark::State& state, bool flush) {
  const auto folder = make_folder();
  auto journal = open_journal(folder);
  journal.flush_each_record = flush;
  // Compaction is measured on its own (BM_Compact16MiB); here it stays out of the way.
  journal.compact_threshold = kJournalFileLimit;
  // Built beforehand so that only the append is timed; after one pass the same frames come again,
  // which the replay rules accept as repeats (they are written again all the same).
  const int tokens = static_cast<int>(state.range(0));
  std::vector<Json> records;
  std::int64_t pass_bytes = 0;
  for (std::uint64_t n = 0; n < 1024; ++n) {
    records.push_back(typical_frame(n, tokens));
    pass_bytes += static_cast<std::int64_t>(records.back().dump().size());
  }
  std::size_t next = 0;
  for (auto _ : state) {
    if (auto ok = append_recovery_record(journal, records[next]); !ok) {
      state.SkipWithError(ok.error().c_str());
      break;
    }
    next = (next + 1) % records.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * pass_bytes / 1024);
  std::filesystem::remove_all(folder);
}

void BM_AppendFrameFlushed(benchmark::State& state) { append_frame(state, true); }
void BM_AppendFrameUnflushed(benchmark::State& state) { append_frame(state, false); }

// Fills a journal with typical frames up to 16 MiB (the size at which the first compaction runs).
bool fill_16mib(benchmark::State& state, RecoveryJournal& journal, std::uint64_t& n) {
  journal.flush_each_record = false;
  journal.compact_threshold = kUnlimitedCompactThreshold;
  while (std::filesystem::file_size(journal.path) < kDefaultCompactThreshold) {
    if (auto ok = append_recovery_record(journal, typical_frame(n++, 12)); !ok) {
      state.SkipWithError(ok.error().c_str());
      return false;
    }
  }
  return true;
}

void BM_Replay16MiB(benchmark::State& state) {
  const auto folder = make_folder();
  auto journal = open_journal(folder);
  std::uint64_t n = 0;
  if (!fill_16mib(state, journal, n)) return;
  const auto size = std::filesystem::file_size(journal.path);
  std::size_t events = 0;
  for (auto _ : state) {
    auto replayed = read_recovery_journal(journal.path, journal.key, journal.associated_data);
    if (!replayed) {
      state.SkipWithError(replayed.error().c_str());
      break;
    }
    events = replayed->meeting_state.events.size();
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["records"] = static_cast<double>(n);
  state.counters["events"] = static_cast<double>(events);
  state.counters["file_MiB"] = static_cast<double>(size) / (1024.0 * 1024.0);
  std::filesystem::remove_all(folder);
}

// One compaction of a 16 MiB journal (it runs inside the append that passes the threshold, holding
// the journal's lock), with the one flush of the snapshot before it replaces the journal.
void BM_Compact16MiB(benchmark::State& state) {
  const auto folder = make_folder();
  auto journal = open_journal(folder);
  std::uint64_t n = 0;
  if (!fill_16mib(state, journal, n)) return;
  journal.flush_each_record = true;
  for (auto _ : state) {
    if (auto ok = compact_recovery_journal(journal); !ok) {
      state.SkipWithError(ok.error().c_str());
      break;
    }
  }
  state.counters["snapshot_MiB"] = static_cast<double>(std::filesystem::file_size(journal.path)) / (1024.0 * 1024.0);
  std::filesystem::remove_all(folder);
}

}  // namespace

BENCHMARK(BM_AppendFrameFlushed)->Arg(1)->Arg(12)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_AppendFrameUnflushed)->Arg(1)->Arg(12)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Replay16MiB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Compact16MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
