// The shortcut worker: a synchronisation that finds nothing to change (it runs on every focus
// change and after every surface job), and a key press from the plugin's handler to the emitted
// `shortcut-overlay-action` on a running worker thread. Fake windows and registrar; the settings
// file lives in a temporary configuration folder.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "settings/global_shortcuts.hpp"
#include "shortcut_fakes.hpp"

namespace {

using namespace virel;
using namespace virel::settings;

struct ConfigFolder {
  ConfigFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "virel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data())) root = pattern;
    ::setenv("XDG_CONFIG_HOME", root.c_str(), 1);
  }
  ~ConfigFolder() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path root;
};

void BM_NoChangeSync(benchmark::State& state) {
  ConfigFolder folder;
  ShortcutRuntime runtime;
  testing::FakeShortcutPort port;
  port.overlay_shown = true;
  ShortcutWorker worker(runtime, port, default_global_shortcuts());
  worker.start();
  for (auto _ : state) worker.sync();
  state.counters["registered"] = static_cast<double>(port.keys.registered().size());
  state.counters["plugin_calls"] = static_cast<double>(port.keys.register_calls() + port.keys.unregister_calls());
}
BENCHMARK(BM_NoChangeSync);

// A port whose emit wakes the benchmark thread.
class SignallingPort : public testing::FakeShortcutPort {
 public:
  Status emit(std::string_view event, const json::OrderedJson&) override {
    if (event == "shortcut-overlay-action") {
      std::lock_guard lock(mutex);
      ++seen;
      cv.notify_all();
    }
    return {};
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t seen = 0;
};

void BM_KeyPressToEvent(benchmark::State& state) {
  ConfigFolder folder;
  ShortcutRuntime runtime;
  SignallingPort port;
  port.overlay_shown = true;
  auto [tx, rx] = runtime::unbounded_channel<ShortcutWorkerMessage>();
  runtime.set_sender(std::move(tx));
  std::thread thread([&runtime, &port, queue = std::move(rx)]() mutable {
    ShortcutWorker worker(runtime, port, default_global_shortcuts());
    worker.run(queue);
  });
  (void)get_global_shortcuts(&runtime);  // started and synchronised
  const std::uint32_t help = ParsedAccelerator{kModControl, *shortcut_key_code("Digit1")}.hot_key_id();
  std::uint64_t expected = 0;
  for (auto _ : state) {
    on_global_shortcut(&runtime, help, KeyState::pressed);
    ++expected;
    std::unique_lock lock(port.mutex);
    port.cv.wait(lock, [&] { return port.seen >= expected; });
  }
  runtime.set_sender({});
  thread.join();
}
BENCHMARK(BM_KeyPressToEvent)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
