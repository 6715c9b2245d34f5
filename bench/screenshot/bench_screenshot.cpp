/*
 * Times a screen capture stage by stage (scaling, JPEG encoding, base64) and then as a whole, so
 * that a change in the total can be traced to a stage. The frames are synthetic and repeatable,
 * and they are built before the timed loops. The larger benchmarks reach the capture code through
 * its screen interface, with an in-memory screen in place of a display. With VIREL_BENCH_X11
 * defined, a real X11 display can serve as the source and its grab is timed alone.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "coach/screenshot.hpp"
#include "runtime/crypto.hpp"
#ifdef VIREL_BENCH_X11
#include "coach/screen_x11.hpp"
#endif

namespace {

namespace coach = virel::coach;

// Something like a desktop: flat panels, gradients and a band of fine detail (text-like noise).
coach::RgbImage desktop_like(std::uint32_t w, std::uint32_t h) {
  // The width is widened before multiplying, so the byte count is computed in size_t: 1920 x 1080
  // x 3 gives 6,220,800.
  coach::RgbImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
  // The fixed seed gives the same noise on each run, which keeps timings and JPEG sizes
  // comparable.
  std::mt19937 rng(7);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &img.pixels[(static_cast<std::size_t>(y) * w + x) * 3];
      if (y < h / 3) {
        // x stays below w, so the scaled value fits a byte: at w = 1920 the last column gives 1919
        // * 255 / 1920 = 254.
        p[0] = static_cast<std::uint8_t>(x * 255 / w), p[1] = static_cast<std::uint8_t>(y * 255 / h), p[2] = 128;
      } else if (y < 2 * h / 3) {
        // About one pixel in eight is dark, when the low three bits of the draw are all zero.
        const std::uint8_t v = (rng() & 7) == 0 ? 20 : 240;
        p[0] = p[1] = p[2] = v;
      } else {
        p[0] = 40, p[1] = 60, p[2] = 90;
      }
    }
  return img;
}

// Reports one monitor at the origin with the image's size, so grab can ignore its rectangle and
// return the full image. Set image before use, since both answers come from it.
struct FixedScreen final : coach::ScreenSource {
  coach::RgbImage image;
  virel::Result<std::vector<coach::ScreenMonitor>> monitors() override {
    return std::vector<coach::ScreenMonitor>{{{0, 0, image.width, image.height}, true}};
  }
  virel::Result<coach::RgbImage> grab(const coach::ScreenRect&) override { return image; }
};

void resize(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  auto img = desktop_like(w, h);
  auto [ow, oh] = coach::screenshot_size(w, h);
  for (auto _ : state) benchmark::DoNotOptimize(coach::resize_lanczos3(img, ow, oh));
}
BENCHMARK(resize)->Args({1920, 1080})->Args({2560, 1440})->Unit(benchmark::kMillisecond);

void encode(benchmark::State& state) {
  auto img = desktop_like(1536, static_cast<std::uint32_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto j = coach::encode_jpeg(img);
    bytes = j->size();
    benchmark::DoNotOptimize(j);
  }
  // The input is the same in each iteration, so the last size stands for the run.
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(encode)->Arg(864)->Unit(benchmark::kMillisecond);

void base64(benchmark::State& state) {
  auto j = coach::encode_jpeg(desktop_like(1536, 864));
  for (auto _ : state) benchmark::DoNotOptimize(virel::crypto::base64_encode(std::span<const std::uint8_t>(*j)));
}
BENCHMARK(base64)->Unit(benchmark::kMillisecond);

// The blocking body without the grab (the frame is a ready image).
void blocking_body(benchmark::State& state) {
  FixedScreen screen;
  screen.image = desktop_like(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
  const std::vector<coach::ScreenRect> frames{{680, 16, 560, 400}};
  // Each grab returns a copy of the frame, so the time includes that copy, about 11 MB at 2560 x
  // 1440.
  for (auto _ : state) benchmark::DoNotOptimize(coach::capture_screen_blocking(screen, frames));
}
BENCHMARK(blocking_body)->Args({1920, 1080})->Args({2560, 1440})->Unit(benchmark::kMillisecond);

// The whole command with its 50 ms settle, a blocking thread, and instant hold jobs.
void whole_command(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  auto image = desktop_like(w, h);
  coach::ScreenshotEnv env;
  env.exclude = [] { return virel::Result<coach::CaptureHold>(coach::CaptureHold{1, {{680, 16, 560, 400}}}); };
  env.restore = [](std::uint64_t) { return virel::Status{}; };
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  env.spawn_blocking = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  // The lambda refers to image, which must outlive its calls.
  env.open_screen = [&image]() -> virel::Result<std::unique_ptr<coach::ScreenSource>> {
#ifdef VIREL_BENCH_X11
    // With a display present, the frame comes from it and the benchmark's size arguments no longer
    // set its dimensions.
    if (std::getenv("DISPLAY")) return coach::open_x11_screen();
#endif
    auto s = std::make_unique<FixedScreen>();
    s->image = image;
    return std::unique_ptr<coach::ScreenSource>(std::move(s));
  };
  for (auto _ : state) benchmark::DoNotOptimize(coach::capture_screen_base64(env));
}
// Real time is needed because the settle sleep and the work on the spawned thread do not count
// towards this thread's CPU time.
BENCHMARK(whole_command)->Args({1920, 1080})->Args({2560, 1440})->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef VIREL_BENCH_X11
// The grab alone on the display in DISPLAY (an Xvfb of the wanted size).
void x11_grab(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("no DISPLAY");
    return;
  }
  auto screen = coach::open_x11_screen();
  if (!screen) {
    state.SkipWithError(screen.error().c_str());
    return;
  }
  auto monitors = (*screen)->monitors();
  if (!monitors || monitors->empty()) {
    state.SkipWithError("no monitor");
    return;
  }
  const auto area = monitors->front().bounds;
  for (auto _ : state) benchmark::DoNotOptimize((*screen)->grab(area));
  // Reported so that a timing can be matched to the display size it was taken on.
  state.counters["width"] = static_cast<double>(area.width);
}
BENCHMARK(x11_grab)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
