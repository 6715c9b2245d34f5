// The capture session's costs.
//
//   BM_TwoChannelCaptureCpu/S/V   process CPU (all threads) of a running two-channel capture on a
//                                 private PulseAudio, in silence (S=0) or with speech on the output
//                                 and a tone in the microphone (S=1), without (V=0) or with (V=1)
//                                 the voice model: counter cpu_pct (100 = one core), 5 s windows.
//   BM_PipelineFrame/0|1          one 10 ms frame (48 kHz stereo) through a channel's pipeline task,
//                                 from the hand-over to the task waiting again (its wake-up and wait
//                                 included), without (0) and with (1) the voice model.
//   BM_WatermarkRoundTrip         the watermark command with two capturing channels whose sessions
//                                 acknowledge at once (scripted sound system and consumer).
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <thread>

#include "audio/audio_test.hpp"
#include "audio/capture_session.hpp"
#include "audio/stt_scripted.hpp"
#include "platform/audio_fake.hpp"
#include "pulse_harness.hpp"
#include "runtime/log_stack.hpp"

using namespace virel;
using namespace virel::audio;
using namespace std::chrono_literals;

namespace {

const char* kMeeting = "0b6f7c1e-3a9d-4c55-9e0a-7d1f2b3c4d5e";

void quiet_logs() {
  // The initializer of a function-local static runs once per process, so the log stack is
  // installed a single time although the benchmark functions call this on each entry. If the
  // filter text does not parse, the default filter stays in place.
  static bool done = [] {
    log::StackOptions options;
    if (auto filter = log::Filter::parse("error")) options.filter = *filter;
    (void)log::install(std::move(options));
    return true;
  }();
  (void)done;
}

// An empty path or a missing file gives nullopt. BM_PipelineFrame turns that into a skip for its
// model case, while BM_TwoChannelCaptureCpu passes it on as the model candidate, just as it does
// for V=0.
std::optional<std::filesystem::path> model_path() {
  std::filesystem::path p(VIREL_VAD_MODEL_PATH);
  if (p.empty() || !std::filesystem::exists(p)) return std::nullopt;
  return p;
}

double process_cpu_seconds() {
  // This clock sums the CPU time of the threads of this process only, so work done in other
  // processes, such as a separate player, is not in the figure.
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A capture context on the given sound system with the scripted consumer (acknowledges at once).
struct CaptureRig {
  std::shared_ptr<core::AppState> state = std::make_shared<core::AppState>();
  std::shared_ptr<ScriptedSttService> stt = std::make_shared<ScriptedSttService>();
  CaptureContext ctx;

  CaptureRig(std::shared_ptr<platform::AudioSystem> system, std::shared_ptr<platform::FallbackAudio> fallback,
             std::optional<std::filesystem::path> model) {
    // Services and state are shared pointers held by both the rig and the context, so a benchmark
    // can still read `stt` after the capture has started. The meeting id is set here, before a
    // benchmark can call start_capture.
    auto services = std::make_shared<CaptureServices>();
    services->audio = AudioBackends{system, std::move(fallback), runtime::real_clock()};
    services->stt = stt;
    ctx.state = state;
    ctx.emit = [](const std::string&, const nlohmann::ordered_json&) {};
    ctx.services = services;
    ctx.gate = std::make_shared<core::UpdateGate>();
    ctx.load_settings = [] { return CaptureSettings{true, {"en"}}; };
    // The candidate list has one entry, which may itself be nullopt; that is how a rig without a
    // voice model is expressed.
    ctx.model_candidates = [model] { return std::vector<std::optional<std::filesystem::path>>{model}; };
    ctx.warmup = 5ms;
    ctx.play_silent_warmup = [](std::optional<std::string>) { return Status{}; };
    state->with([](core::AppStateFields& f) { f.current_meeting_id = kMeeting; });
  }
};

void BM_TwoChannelCaptureCpu(benchmark::State& state) {
  quiet_logs();
  const bool speech = state.range(0) != 0;
  // The library enters this function anew for each argument pair. The statics keep one server and
  // one pair of sound files for the whole run; after a failed start `server` is still null, so the
  // next entry tries again.
  static std::unique_ptr<testing::PulseHarness> server;
  static std::string speech_file, tone_file;
  if (!server) {
    if (!testing::PulseHarness::installed(testing::SoundServer::pulseaudio)) {
      state.SkipWithError("pulseaudio is not installed");
      return;
    }
    auto started = testing::PulseHarness::start(testing::SoundServer::pulseaudio);
    if (!started) {
      state.SkipWithError(started.error().c_str());
      return;
    }
    server = std::move(*started);
    const auto dir = std::filesystem::temp_directory_path();
    speech_file = testing::PulseHarness::make_speech(
        (dir / "virel-bench-speech.wav").string(),
        "The quick brown fox jumps over the lazy dog while we measure how much the capture costs.");
    tone_file = testing::PulseHarness::make_tone((dir / "virel-bench-tone.wav").string(), 6.0, 440);
  }
  CaptureRig rig(platform::make_pulse_audio_system(), platform::make_portaudio_fallback(),
                 state.range(1) != 0 ? model_path() : std::nullopt);
  auto started = start_capture(rig.ctx, std::string("Test Mic"), std::string("Test Speaker"), std::nullopt, std::nullopt);
  if (!started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  std::this_thread::sleep_for(2s);  // the model loads and both streams flow
  // Called after the settling time and before the first window, so that start-up chunks stay out
  // of the chunk counters read at the end.
  rig.stt->reset_report();
  for (auto _ : state) {
    std::vector<pid_t> players;
    if (speech) {
      if (auto p = server->play_async("spk", speech_file)) players.push_back(*p);
      if (auto p = server->play_async("micfeed", tone_file)) players.push_back(*p);
    }
    // The players are started before both clocks are read and finished after both have been read
    // again, so launching and ending them is outside the measured span.
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = process_cpu_seconds();
    std::this_thread::sleep_for(5s);
    const double cpu = process_cpu_seconds() - cpu0;
    // The wall time is measured, not taken as 5 s, because sleep_for may return late; the CPU time
    // has to be divided by the span it really covers.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    for (pid_t p : players) server->finish(p, true);
    // Required by UseManualTime: the library takes the iteration's time from this call and does
    // not time the loop body itself.
    state.SetIterationTime(wall);
    state.counters["cpu_pct"] = benchmark::Counter(100.0 * cpu / wall, benchmark::Counter::kAvgIterations);
  }
  auto report = rig.stt->report();
  state.counters["chunks_M"] = double(report["M"].chunks);
  state.counters["chunks_K"] = double(report["K"].chunks);
  state.counters["speech_chunks_K"] = double(report["K"].speech_chunks);
  (void)stop_capture(rig.ctx, false);
}
BENCHMARK(BM_TwoChannelCaptureCpu)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The session side of one channel for BM_PipelineFrame: takes the audio queue and discards it.
class DiscardingStt final : public SttService {
 public:
  // The consumer ends only when the audio queue reports closed, so the sending side must be gone
  // before this runs or the join blocks.
  ~DiscardingStt() override {
    if (consumer_.joinable()) consumer_.join();
  }
  void start_transport(SttTransportStart) override {}
  SttChannelTask attach_channel(SttChannelAttach attach) override {
    auto [tx, rx] = runtime::oneshot_channel<SttTaskEnd>();
    // One attach per object: assigning to `consumer_` while it still holds a joinable thread would
    // terminate the process. The 1 s deadline is no end condition; a timeout just starts the next
    // wait. The thread does not watch the stop signal returned below, and it reports success once
    // the queue has closed.
    consumer_ = std::thread([audio = std::move(attach.audio), done = std::move(tx)]() mutable {
      auto& clock = *runtime::real_clock();
      while (audio.recv_until(clock, clock.now_steady() + 1s).status != runtime::RecvStatus::closed) {
      }
      done.send(SttTaskEnd(Status{}));
    });
    return SttChannelTask{std::move(rx), std::make_shared<runtime::StopSignal>()};
  }

 private:
  std::thread consumer_;
};

void BM_PipelineFrame(benchmark::State& state) {
  quiet_logs();
  const bool with_model = state.range(0) != 0;
  if (with_model && !model_path()) {
    state.SkipWithError("no voice model");
    return;
  }
  // On a manual clock the task registers as a waiter whenever it is idle: that marks the end of
  // one frame's work.
  auto clock = std::make_shared<runtime::ManualClock>();
  auto stt = std::make_shared<DiscardingStt>();
  auto app_state = std::make_shared<core::AppState>();
  // No start_capture runs here, so the flags of a running capture are set by hand before the
  // pipeline task starts.
  app_state->with([](core::AppStateFields& f) { f.running = f.mic_ok = f.loopback_ok = true; });
  auto [frames_tx, frames_rx] = runtime::bounded_channel<AudioFrame>(kFrameChannelCapacity);
  auto [marks_tx, marks_rx] = core::new_watermark_request_queue(4);
  auto [stop_tx, stop_rx] = runtime::oneshot_channel<runtime::Unit>();
  // Starts out true without a model, so the wait after the thread's start falls straight through.
  std::atomic<bool> model_loaded{!with_model};
  PipelineInputs in;
  in.speaker = Speaker::K;
  in.frames = std::move(frames_rx);
  in.overflow = std::make_shared<runtime::PermitSignal>();
  in.device_failed = std::make_shared<runtime::PermitSignal>();
  in.state = app_state;
  in.mute = std::make_shared<core::MuteCell>();
  in.meeting_id = std::make_shared<MeetingIdCell>();
  in.transport = std::make_shared<TransportWatch>();
  in.watermarks = std::move(marks_rx);
  in.pipeline_ready = std::make_shared<std::atomic<std::uint8_t>>(0);
  in.stop = std::move(stop_rx);
  in.rate = 48000;
  in.channels = 2;
  in.agc_requested = true;
  in.stt = stt;
  in.clock = clock;
  if (with_model) {
    in.model_path = model_path();
    // The flag is raised whatever the load returned, so a failed load cannot leave the wait below
    // spinning. Capturing it by reference holds because the task is joined before this function
    // returns.
    in.load_model = [&model_loaded](const std::filesystem::path& p) {
      auto model = load_vad_blocking(p, 1);
      model_loaded = true;
      return model;
    };
  }
  std::thread task([in = std::move(in)]() mutable { (void)capture_pipeline(std::move(in)); });
  while (!model_loaded) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);  // the task takes the loaded model
  // Speech-like input: a tone with a syllable-rate envelope.
  std::vector<float> samples(480 * 2);
  std::uint64_t n = 0;
  const auto t0 = std::chrono::steady_clock::now();
  auto wait_idle = [&] {
    // The queue must be seen empty first. Right after a hand-over the task may still be registered
    // as a waiter from its previous wait, and checking the waiters alone could then end the
    // frame's timing before the task has taken it.
    while (frames_tx.size() != 0) {
    }
    while (clock->waiters() == 0) {
    }
  };
  // Start-up is waited out here so that it does not count towards the first frame.
  wait_idle();
  const auto loop_start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // `n` runs on across frames, which keeps the tone's phase continuous. It has already passed
    // the frame when the timestamp is built, hence the 10000 µs taken off: after the first frame n
    // = 480 gives 10000 - 10000 = 0, after the second n = 960 gives 10000 µs.
    for (std::size_t i = 0; i < 480; ++i, ++n) {
      const double t = double(n) / 48000.0;
      const float v = float(0.3 * std::sin(2 * M_PI * 180 * t) * (0.5 + 0.5 * std::sin(2 * M_PI * 4 * t)));
      samples[2 * i] = samples[2 * i + 1] = v;
    }
    (void)frames_tx.try_send(AudioFrame{samples, t0 + std::chrono::microseconds(n * 1000000 / 48000 - 10000), 0});
    // Waiting after each hand-over keeps at most one frame in flight, so the queue has room for
    // the next try_send, whose result is ignored.
    wait_idle();
  }
  // Share of real time the task is busy: its time per frame against the frame's 10 ms.
  const double per_frame = std::chrono::duration<double>(std::chrono::steady_clock::now() - loop_start).count() /
                           double(std::max<std::int64_t>(1, state.iterations()));
  // For example, 50 µs per frame is 100 * 0.00005 / 0.010 = 0.5 %. The span also contains the
  // making of the samples in this thread.
  state.counters["realtime_pct"] = 100.0 * per_frame / 0.010;
  // `frames_tx` is still open here, so this message is what tells the task to end; it must come
  // before the join.
  stop_tx.send(runtime::Unit{});
  task.join();
}
BENCHMARK(BM_PipelineFrame)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_WatermarkRoundTrip(benchmark::State& state) {
  quiet_logs();
  auto system = std::make_shared<platform::FakeAudioSystem>();
  system->set_endpoints(platform::AudioDirection::capture, {{"Mic", "mic"}}, "mic");
  system->set_endpoints(platform::AudioDirection::render, {{"Speakers", "spk"}}, "spk");
  system->set_format("mic", {48000, 1});
  system->set_format("spk", {48000, 2});
  system->set_outputs({"Speakers"}, "Speakers");
  CaptureRig rig(system, std::make_shared<platform::FakeFallbackAudio>(), std::nullopt);
  if (auto started = start_capture(rig.ctx, std::nullopt, std::nullopt, std::nullopt, std::nullopt); !started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  for (auto _ : state) {
    // One iteration is one complete watermark command. After SkipWithError the loop has to be left
    // explicitly, and break, unlike return, still reaches the stop_capture below.
    if (!wait_for_stt_watermark(rig.ctx)) {
      state.SkipWithError("a watermark was not acknowledged");
      break;
    }
  }
  (void)stop_capture(rig.ctx, false);
}
BENCHMARK(BM_WatermarkRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
