// Memory of a capture that is restarted after audio_overflow again and again.
//
// Each cycle starts a two-channel capture on the scripted sound system with the real voice model,
// feeds both channels a tone while the scripted speech-to-text consumer stalls, until the audio
// queue overflows and the capture stops with audio_overflow; then the consumer resumes and the
// capture is started again, as the overlay does after that issue. After each cycle, once the
// cycle's pipelines have ended, it prints the process RSS, the live voice-model sessions and
// glibc's heap totals (bytes in use versus bytes held free by the allocator), so growth shows as
// either a leak (in use grows) or memory the allocator keeps (free grows).
//
//   capture_restart_rss [cycles=20] [seconds of audio per channel before the overflow, 0 = until it]
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <string>
#include <thread>

#include "audio/audio_test.hpp"
#include "audio/capture_session.hpp"
#include "audio/stt_scripted.hpp"
#include "platform/audio_fake.hpp"
#include "runtime/log_stack.hpp"

using namespace virel;
using namespace virel::audio;
using namespace std::chrono_literals;
using platform::AudioDirection;

namespace {

const char* kMeeting = "0b6f7c1e-3a9d-4c55-9e0a-7d1f2b3c4d5e";

std::atomic<int> live_models{0};
std::atomic<int> loads_done{0};
// The pipelines' "capture heap trimmed" record: what the trim gave back and how long it took.
std::atomic<long> trims{0}, trimmed_kb{0}, trim_us{0};

// Counts the model sessions alive, so a session kept past its capture shows.
class CountedModel final : public VadModel {
 public:
  explicit CountedModel(std::unique_ptr<VadModel> inner) : inner_(std::move(inner)) { live_models.fetch_add(1); }
  ~CountedModel() override { live_models.fetch_sub(1); }
  Result<float> predict(std::span<const float> window) override { return inner_->predict(window); }
  void reset() override { inner_->reset(); }

 private:
  std::unique_ptr<VadModel> inner_;
};

long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// The malloc arenas (main included) that hold memory now, from glibc's malloc_info report.
int arena_count() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return -1;
  malloc_info(0, out);
  std::fclose(out);
  int count = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++count;
  std::free(text);
  return count;
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

void feed(const std::shared_ptr<platform::FakeCaptureControl>& c, int packets, std::uint64_t& position, float value) {
  const std::size_t n = c->format.rate / 100;
  for (int i = 0; i < packets; ++i) {
    platform::CapturePacket p;
    p.samples.assign(n * c->format.channels, value);
    p.device_position = position;
    if (position == 0) p.device_instant = std::chrono::steady_clock::now();
    position += n;
    c->push(std::move(p));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 20;
  const int seconds_cap = argc > 2 ? std::atoi(argv[2]) : 0;
  {
    log::StackOptions options;
    if (auto filter = log::Filter::parse("off,virel_assistant_lib::commands=debug")) options.filter = *filter;
    options.layers.push_back([](const log::Record& r) {
      if (r.message != "capture heap trimmed") return;
      long before = 0, after = 0, us = 0;
      for (const auto& f : r.fields) {
        if (f.name == "rss_before_kb") before = std::atol(f.value.c_str());
        if (f.name == "rss_after_kb") after = std::atol(f.value.c_str());
        if (f.name == "elapsed_us") us = std::atol(f.value.c_str());
      }
      trimmed_kb.store(before - after);
      trim_us.store(us);
      trims.fetch_add(1);
    });
    (void)log::install(std::move(options));
  }
  ::setenv("VIREL_ASSISTANT_TONE_SHADOW", "1", 1);

  auto state = std::make_shared<core::AppState>();
  auto system = std::make_shared<platform::FakeAudioSystem>();
  auto fallback = std::make_shared<platform::FakeFallbackAudio>();
  auto stt = std::make_shared<ScriptedSttService>();
  auto services = std::make_shared<CaptureServices>();
  system->set_endpoints(AudioDirection::capture, {{"Mic", "mic"}}, "mic");
  system->set_endpoints(AudioDirection::render, {{"Speakers", "spk"}}, "spk");
  system->set_format("mic", {48000, 1});
  system->set_format("spk", {48000, 2});
  system->set_outputs({"Speakers"}, "Speakers");
  services->audio = AudioBackends{system, fallback, runtime::real_clock()};
  services->stt = stt;
  CaptureContext ctx;
  ctx.state = state;
  ctx.emit = [](const std::string&, const nlohmann::ordered_json&) {};
  ctx.services = services;
  ctx.gate = std::make_shared<core::UpdateGate>();
  ctx.load_settings = [] { return CaptureSettings{true, {"ru", "en"}}; };
  const std::filesystem::path model = VIREL_VAD_MODEL_PATH;
  ctx.model_candidates = [model] { return std::vector<std::optional<std::filesystem::path>>{model}; };
  ctx.load_model = [](const std::filesystem::path& path) -> Result<std::unique_ptr<VadModel>> {
    auto loaded = load_vad_blocking(path);
    if (loaded && *loaded) loaded = std::unique_ptr<VadModel>(std::make_unique<CountedModel>(std::move(*loaded)));
    loads_done.fetch_add(1);
    return loaded;
  };
  ctx.warmup = 5ms;
  ctx.play_silent_warmup = [&](std::optional<std::string> device) {
    return play_test_chime_body(ChimeContext{state, system, runtime::real_clock()}, std::move(device), true, false);
  };
  state->with([](core::AppStateFields& f) { f.current_meeting_id = kMeeting; });

  const long base = rss_kb();
  std::printf("cycle  rss_mb  delta_mb  live_sessions  heap_in_use_mb  heap_free_mb  arenas  audio_s  trims  trimmed_mb  trim_ms\n");
  std::printf("%5d  %6.1f  %8s  %13d  %14s  %12s\n", 0, base / 1024.0, "", live_models.load(), "", "");
  std::size_t opened = 0;
  long previous = base;
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    stt->set_script(SttScript{.stall = true});
    stt->reset_report();
    const int loads_before = loads_done.load();
    const long trims_before = trims.load();
    auto started = start_capture(ctx, std::string("Mic"), std::string("Speakers"), std::nullopt, std::nullopt);
    if (!started) {
      std::fprintf(stderr, "cycle %d: start failed: %s\n", cycle, started.error().c_str());
      return 1;
    }
    auto mic = system->wait_capture(opened + 1);
    auto lb = system->wait_capture(opened + 2);
    opened += 2;
    if (!mic || !lb || !wait_for([&] { return loads_done.load() >= loads_before + 2; })) {
      std::fprintf(stderr, "cycle %d: capture or model did not come up\n", cycle);
      return 1;
    }
    // Feed in steps the pipelines keep up with, so the overflow is the speech-to-text queue's.
    std::uint64_t pm = 0, pk = 0;
    int fed = 0;
    while (state->capture_status().running && (seconds_cap == 0 || fed < seconds_cap * 100)) {
      feed(mic, 20, pm, 0.2f);
      feed(lb, 20, pk, 0.1f);
      fed += 20;
      wait_for([&] { return !state->capture_status().running || (mic->taken() >= std::size_t(fed) && lb->taken() >= std::size_t(fed)); }, 10s);
    }
    if (seconds_cap == 0 && state->capture_status().issue_code != std::optional<std::string>(kIssueAudioOverflow)) {
      std::fprintf(stderr, "cycle %d: expected audio_overflow\n", cycle);
      return 1;
    }
    // The consumer resumes: the stopped pipelines drain and end, and the next start may proceed.
    stt->set_script(SttScript{});
    if (seconds_cap != 0) (void)stop_capture(ctx, false);
    if (!wait_for([&] {
          auto r = stt->report();
          return r["M"].ended && r["K"].ended && mic->closed() && lb->closed() && live_models.load() == 0;
        })) {
      std::fprintf(stderr, "cycle %d: pipelines did not end (live sessions %d)\n", cycle, live_models.load());
    }
    // The last pipeline trims the heap after its verdict (a build without the trim waits 2 s here).
    (void)wait_for([&] { return trims.load() > trims_before; }, 2s);
    const long now = rss_kb();
    const struct mallinfo2 mi = mallinfo2();
    std::printf("%5d  %6.1f  %+8.1f  %13d  %14.1f  %12.1f  %6d  %7.1f  %5ld  %10.1f  %7.2f\n", cycle,
                now / 1024.0, (now - previous) / 1024.0, live_models.load(), mi.uordblks / 1048576.0,
                mi.fordblks / 1048576.0, arena_count(), fed / 100.0, trims.load(), trimmed_kb.load() / 1024.0,
                trim_us.load() / 1000.0);
    std::fflush(stdout);
    previous = now;
  }
  // Leave the last capture's verdict settled before the process ends.
  auto stopped = stop_capture(ctx, false);
  (void)stopped;
  const long end = rss_kb();
  std::printf("total growth %.1f MB over %d cycles (%.2f MB per restart)\n", (end - base) / 1024.0, cycles,
              (end - base) / 1024.0 / cycles);
  return 0;
}
