// Serving the program's pages from the embedded table: every request decompresses its file, and
// every page gets its own security policy. Pages load on every window creation and reload.
#include <benchmark/benchmark.h>

#include "config/app_config.hpp"
#include "shell/asset_protocol.hpp"

namespace {

void BM_ServePage(benchmark::State& state, const char* path) {
  const auto& assets = virel::config::embedded_assets();
  for (auto _ : state) {
    auto response = virel::shell::serve(assets, virel::config::kContentSecurityPolicy, path);
    benchmark::DoNotOptimize(response.body.data());
  }
}
BENCHMARK_CAPTURE(BM_ServePage, overlay, "/index.html");
BENCHMARK_CAPTURE(BM_ServePage, home, "/home.html");
BENCHMARK_CAPTURE(BM_ServePage, center_guide, "/center-guide.html");

// The whole front end once, as a cold start of all pages would request it at most.
void BM_ServeEveryAsset(benchmark::State& state) {
  const auto& assets = virel::config::embedded_assets();
  std::vector<std::string> paths;
  assets.iterate([&](const virel::config::StoredAsset& a) { paths.push_back(a.path); });
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& p : paths) {
      auto response = virel::shell::serve(assets, virel::config::kContentSecurityPolicy, p);
      bytes += response.body.size();
      benchmark::DoNotOptimize(response.body.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ServeEveryAsset)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
