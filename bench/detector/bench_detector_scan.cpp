// One detector scan: the decision over a process table of ~300 entries (names as /proc gives them,
// with host chains) and 20 streams, and the real system reads of a pass.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "detector/detection.hpp"

namespace {

using virel::platform::AudioSessionInfo;
using virel::platform::ProcessRecord;
using virel::platform::SessionFlow;

struct FixedSources : virel::detector::ScanSources {
  std::vector<ProcessRecord> procs;
  std::vector<AudioSessionInfo> streams;
  virel::Result<std::vector<ProcessRecord>> processes() override { return procs; }
  virel::Result<std::vector<AudioSessionInfo>> sessions() override { return streams; }
};

// 300 processes: daemons and shells, a browser with renderer children, an Electron messenger with
// hosts, a meeting application; 20 streams, a few of them corked or without a process.
FixedSources typical_desktop() {
  FixedSources s;
  const char* names[] = {"systemd", "bash", "Xorg", "pipewire", "gnome-shell", "nautilus", "code", "python3",
                         "sshd", "cron", "dbus-daemon", "НаборТекста", "kworker"};
  for (std::uint32_t pid = 1; pid <= 270; ++pid) s.procs.push_back({pid, pid > 1 ? 1u : 0u, names[pid % 13]});
  s.procs.push_back({300, 1, "chrome"});
  for (std::uint32_t pid = 301; pid < 315; ++pid) s.procs.push_back({pid, 300, "chrome"});
  s.procs.push_back({400, 1, "Slack"});
  for (std::uint32_t pid = 401; pid < 410; ++pid) s.procs.push_back({pid, pid == 401 ? 400u : pid - 1, "electron"});
  s.procs.push_back({500, 1, "zoom"});
  s.procs.push_back({501, 500, "ZoomWebviewHost"});
  for (int i = 0; i < 6; ++i) s.streams.push_back({SessionFlow::render, "spk", 301u + i, i % 2 == 0});
  for (int i = 0; i < 6; ++i) s.streams.push_back({SessionFlow::render, "spk", std::uint32_t(10 + i), true});
  s.streams.push_back({SessionFlow::capture, "mic", 409u, true});
  s.streams.push_back({SessionFlow::render, "spk", 405u, true});
  s.streams.push_back({SessionFlow::capture, "mic", 500u, true});
  s.streams.push_back({SessionFlow::capture, "usb", 500u, false});
  s.streams.push_back({SessionFlow::render, "micfeed.monitor", std::nullopt, true});
  s.streams.push_back({SessionFlow::capture, "mic", 302u, true});
  s.streams.push_back({SessionFlow::render, "spk.monitor", 20u, true});
  s.streams.push_back({SessionFlow::capture, "mic", 0u, true});
  return s;
}

void BM_ScanDecision(benchmark::State& state) {
  auto sources = typical_desktop();
  for (auto _ : state) {
    auto r = virel::detector::scan_meeting_audio(sources);
    benchmark::DoNotOptimize(r);
  }
  state.counters["processes"] = double(sources.procs.size());
  state.counters["streams"] = double(sources.streams.size());
}
BENCHMARK(BM_ScanDecision)->Unit(benchmark::kMicrosecond);

void BM_ProcSnapshot(benchmark::State& state) {
  std::size_t count = 0;
  for (auto _ : state) {
    auto r = virel::platform::snapshot_processes();
    if (r) count = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["processes"] = double(count);
}
BENCHMARK(BM_ProcSnapshot)->Unit(benchmark::kMicrosecond);

// What a pass reads instead when sessions are active: only their processes and ancestors (here the
// benchmark's own chain, twice, as two sessions of one program).
void BM_ProcChains(benchmark::State& state) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::size_t count = 0;
  for (auto _ : state) {
    auto r = virel::platform::process_chains({self, self}, virel::detector::kChainLength);
    if (r) count = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["processes"] = double(count);
}
BENCHMARK(BM_ProcChains)->Unit(benchmark::kMicrosecond);

// The sound-server read of a pass on a kept connection (skipped when no server answers).
void BM_SessionList(benchmark::State& state) {
  auto source = virel::platform::make_pulse_session_source();
  if (!source->list_sessions()) {
    state.SkipWithError("no sound server");
    return;
  }
  std::size_t count = 0;
  for (auto _ : state) {
    auto r = source->list_sessions();
    if (r) count = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["streams"] = double(count);
}
BENCHMARK(BM_SessionList)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
