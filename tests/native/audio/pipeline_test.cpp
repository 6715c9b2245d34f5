// One channel's pipeline task on its own, with every source in the test's hands: the fixed order
// in which ready sources are taken, the gap flush, what a mute hands on, the voice model's load
// outcomes and the wait for the speech-to-text session when the task ends.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "eventually.hpp"
#include "audio/pipeline.hpp"
#include "log_capture.hpp"
#include "scoped_env.hpp"

using namespace virel;
using namespace virel::audio;
using namespace std::chrono_literals;

namespace {

using virel::testing::eventually;

// One message as the session side took it: 'C' chunk, 'W' watermark, 'B' mute boundary.
struct Taken {
  char kind;
  std::size_t bytes = 0;
  Instant at{};
  std::uint8_t speech = 0;
};

// The speech-to-text side of one channel: a consumer that records the channel's audio queue,
// acknowledges watermarks at once and, once the queue has closed, ends as told (or waits for the
// pipeline's abort). With `end_at_once` the task has already ended when it is attached.
class RecordingStt final : public SttService {
 public:
  enum class End { clean, error, never };
  explicit RecordingStt(End end = End::clean, std::optional<SttTaskEnd> end_at_once = std::nullopt)
      : end_(end), end_at_once_(std::move(end_at_once)) {}
  ~RecordingStt() override {
    if (consumer_.joinable()) consumer_.join();
  }

  void start_transport(SttTransportStart) override {}

  SttChannelTask attach_channel(SttChannelAttach attach) override {
    auto [tx, rx] = runtime::oneshot_channel<SttTaskEnd>();
    if (end_at_once_) {
      tx.send(*end_at_once_);
      return SttChannelTask{std::move(rx), abort_};
    }
    consumer_ = std::thread([this, audio = std::move(attach.audio), done = std::move(tx)]() mutable {
      auto& clock = *runtime::real_clock();
      for (;;) {
        auto got = audio.recv_until(clock, clock.now_steady() + 50ms);
        if (got.status == runtime::RecvStatus::closed) break;
        if (got.status != runtime::RecvStatus::item) continue;
        std::lock_guard lock(mutex_);
        if (auto* chunk = std::get_if<SttAudioChunk>(&*got.value)) {
          taken_.push_back({'C', chunk->pcm.size(), chunk->captured_at, chunk->speech});
        } else if (auto* mark = std::get_if<SttWatermark>(&*got.value)) {
          taken_.push_back({'W'});
          mark->ack.send(runtime::Unit{});
        } else {
          taken_.push_back({'B'});
        }
      }
      {
        std::lock_guard lock(mutex_);
        closed_ = true;
      }
      switch (end_) {
        case End::clean: done.send(SttTaskEnd(Status{})); break;
        case End::error: done.send(SttTaskEnd(Status(fail("relay refused the last frames")))); break;
        case End::never:
          abort_->wait_for(clock, 60s);
          done.send(SttTaskEnd(fail("STT session cancelled")));
          break;
      }
    });
    return SttChannelTask{std::move(rx), abort_};
  }

  std::vector<Taken> taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
  }
  std::string kinds() const {
    std::string out;
    for (const auto& t : taken()) out += t.kind;
    return out;
  }
  std::size_t chunk_bytes() const {
    std::size_t n = 0;
    for (const auto& t : taken()) n += t.bytes;
    return n;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  bool aborted() const { return abort_->stopped(); }

 private:
  End end_;
  std::optional<SttTaskEnd> end_at_once_;
  std::shared_ptr<runtime::StopSignal> abort_ = std::make_shared<runtime::StopSignal>();
  mutable std::mutex mutex_;
  std::vector<Taken> taken_;
  bool closed_ = false;
  std::thread consumer_;
};

// A channel's inputs at 16 kHz mono (the resampler passes frames through), with the test holding
// the other end of every source.
struct PipeRig {
  virel::testing::ScopedEnv env;
  std::shared_ptr<core::AppState> state = std::make_shared<core::AppState>();
  std::shared_ptr<RecordingStt> stt;
  FrameSender frames;
  core::WatermarkSender watermarks;
  runtime::OneShotSender<runtime::Unit> stop;
  PipelineInputs in;
  const Instant t0 = std::chrono::steady_clock::now();

  explicit PipeRig(std::shared_ptr<RecordingStt> service = std::make_shared<RecordingStt>(),
                   std::shared_ptr<runtime::Clock> clock = runtime::real_clock())
      : stt(std::move(service)) {
    env.set("VIREL_ASSISTANT_TONE_SHADOW", std::nullopt);
    env.set("VIREL_ASSISTANT_AGC", std::nullopt);
    state->with([](core::AppStateFields& f) { f.running = f.mic_ok = f.loopback_ok = true; });
    auto [ftx, frx] = runtime::bounded_channel<AudioFrame>(kFrameChannelCapacity);
    frames = std::move(ftx);
    auto [wtx, wrx] = core::new_watermark_request_queue(4);
    watermarks = std::move(wtx);
    auto [stx, srx] = runtime::oneshot_channel<runtime::Unit>();
    stop = std::move(stx);
    in.speaker = Speaker::M;
    in.frames = std::move(frx);
    in.overflow = std::make_shared<runtime::PermitSignal>();
    in.device_failed = std::make_shared<runtime::PermitSignal>();
    in.state = state;
    in.mute = std::make_shared<core::MuteCell>();
    in.meeting_id = std::make_shared<MeetingIdCell>();
    in.transport = std::make_shared<TransportWatch>();
    in.watermarks = std::move(wrx);
    in.pipeline_ready = std::make_shared<std::atomic<std::uint8_t>>(0);
    in.stop = std::move(srx);
    in.rate = 16000;
    in.channels = 1;
    in.stt = stt;
    in.clock = std::move(clock);
  }

  // A frame of `ms` milliseconds starting `offset` after t0.
  void frame(Nanos offset, int ms = 10, std::uint8_t discontinuity = 0, float value = 0.2f) {
    ASSERT_EQ(frames.try_send(AudioFrame{std::vector<float>(static_cast<std::size_t>(ms) * 16, value),
                                         t0 + offset, discontinuity}),
              runtime::SendResult::sent);
  }

  std::optional<std::string> issue() const { return state->capture_status().issue_code; }
};

// Runs its action when the scope ends, so a task the test started also ends when an assertion
// returns early.
struct Finally {
  std::function<void()> action;
  ~Finally() { action(); }
};

std::chrono::microseconds us(double v) { return std::chrono::microseconds(static_cast<std::int64_t>(v)); }

}  // namespace

TEST(CapturePipeline, ReadySourcesAreTakenInTheirFixedOrder) {
  struct Case {
    const char* name;
    std::optional<SttTaskEnd> stt_ended;
    std::function<void(PipeRig&)> load;  // everything here is ready before the first pass
    std::optional<std::string> issue;
    std::string kinds;  // what the session received, in order
    std::size_t bytes;
    bool verdict;
  };
  const std::vector<Case> cases = {
      {"the session's end comes before a device failure",
       SttTaskEnd(Status{}),
       [](PipeRig& r) {
         r.in.device_failed->notify();
         r.frame(0ms);
       },
       std::string(kIssueSttPersistenceFailed), "", 0, false},
      {"a device failure comes before queued frames",
       std::nullopt,
       [](PipeRig& r) {
         r.frame(0ms);
         r.frame(10ms);
         r.in.device_failed->notify();
         r.stop.send(runtime::Unit{});
       },
       std::string(kIssueMicDisconnected), "", 0, true},
      {"a raw overflow comes before the stop signal and queued frames",
       std::nullopt,
       [](PipeRig& r) {
         r.frame(0ms);
         r.in.overflow->notify();
         r.stop.send(runtime::Unit{});
       },
       std::string(kIssueAudioOverflow), "", 0, true},
      {"the stop signal still takes every queued frame",
       std::nullopt,
       [](PipeRig& r) {
         r.frame(0ms);
         r.frame(10ms);
         r.frame(20ms);
         r.stop.send(runtime::Unit{});
       },
       std::nullopt, "C", 960, true},
      {"queued frames come before a watermark request",
       std::nullopt,
       [](PipeRig& r) {
         auto [s, sr] = runtime::oneshot_channel<bool>();
         auto [a, ar] = runtime::oneshot_channel<runtime::Unit>();
         ASSERT_EQ(r.watermarks.try_send(core::WatermarkRequest{std::move(s), std::move(a)}), runtime::SendResult::sent);
         r.frame(0ms);
         r.frame(10ms);
         r.frame(20ms);
         r.watermarks = core::WatermarkSender();  // the end of the requests ends the loop
       },
       std::nullopt, "CW", 960, true},
  };
  for (const auto& c : cases) {
    PipeRig rig(std::make_shared<RecordingStt>(RecordingStt::End::clean, c.stt_ended));
    c.load(rig);
    const bool verdict = capture_pipeline(std::move(rig.in));
    EXPECT_EQ(rig.issue(), c.issue) << c.name;
    EXPECT_EQ(rig.stt->kinds(), c.kinds) << c.name;
    EXPECT_EQ(rig.stt->chunk_bytes(), c.bytes) << c.name;
    EXPECT_EQ(verdict, c.verdict) << c.name;
  }
}

TEST(CapturePipeline, GapsBeyondOneMillisecondOrADiscontinuityFlushFirst) {
  // Three 10 ms frames: A at 0, B at 10 ms + b_late, C 10 ms after B's effective start + c_late.
  struct Case {
    const char* name;
    std::chrono::microseconds b_late;
    std::uint8_t b_discontinuity;
    std::chrono::microseconds c_late;
    std::vector<std::size_t> chunks;  // bytes of each chunk the session got
    std::vector<Nanos> starts;        // each chunk's capture instant after t0
  };
  const std::vector<Case> cases = {
      {"0.8 ms late is contiguous", us(800), 0, us(0), {960}, {0ms}},
      {"1.5 ms late flushes", us(1500), 0, us(0), {320, 640}, {0ms, 11500us}},
      {"a discontinuity flushes at 0.5 ms", us(500), 1, us(0), {320, 640}, {0ms, 10500us}},
      // B starts 3 ms early at its own instant: the expected start of C moves back with it, so a C
      // 1.5 ms after that is a gap.
      {"3 ms early moves the timeline back", us(-3000), 0, us(1500), {640, 320}, {0ms, 18500us}},
  };
  for (const auto& c : cases) {
    PipeRig rig;
    rig.frame(0ms);
    const Nanos b = 10ms + c.b_late;
    const Nanos b_effective = (c.b_discontinuity == 0 && c.b_late <= 1ms && c.b_late >= -1ms) ? Nanos(10ms) : b;
    rig.frame(b, 10, c.b_discontinuity);
    rig.frame(b_effective + 10ms + c.c_late);
    rig.stop.send(runtime::Unit{});
    EXPECT_TRUE(capture_pipeline(std::move(rig.in))) << c.name;
    EXPECT_FALSE(rig.issue()) << c.name;
    std::vector<std::size_t> sizes;
    std::vector<Nanos> starts;
    for (const auto& t : rig.stt->taken()) {
      ASSERT_EQ(t.kind, 'C') << c.name;
      EXPECT_EQ(t.speech, kSpeechNoVerdict) << c.name;
      sizes.push_back(t.bytes);
      starts.push_back(t.at - rig.t0);
    }
    EXPECT_EQ(sizes, c.chunks) << c.name;
    EXPECT_EQ(starts, c.starts) << c.name;
  }
}

TEST(CapturePipeline, AMuteHandsOnWhatCameBeforeItAndDropsWhatCameDuring) {
  // On a manual clock the task waits on the clock whenever it is idle, so the test can tell when a
  // frame has been dealt with.
  auto clock = std::make_shared<runtime::ManualClock>();
  PipeRig rig(std::make_shared<RecordingStt>(), clock);
  auto mute = rig.in.mute;
  auto settle = [&] {
    ASSERT_TRUE(eventually([&] { return rig.frames.size() == 0; }));
    ASSERT_TRUE(clock->wait_for_waiters(1, 3000ms));
  };
  auto task = std::async(std::launch::async, [in = std::move(rig.in)]() mutable { return capture_pipeline(std::move(in)); });
  Finally end{[&] { rig.stop.send(runtime::Unit{}); }};
  rig.frame(0ms, 30);  // 960 bytes: less than a chunk, held by the task
  settle();
  mute->set(true);
  ASSERT_TRUE(eventually([&] { return rig.stt->kinds() == "CB"; })) << rig.stt->kinds();
  EXPECT_EQ(rig.stt->taken()[0].bytes, 960u);
  EXPECT_EQ(rig.stt->taken()[0].at, rig.t0);
  settle();
  rig.frame(30ms, 20);  // muted: dropped
  settle();
  mute->set(false);  // unmuting alone marks nothing
  rig.frame(200ms, 20);
  rig.stop.send(runtime::Unit{});
  EXPECT_TRUE(task.get());
  auto taken = rig.stt->taken();
  ASSERT_EQ(rig.stt->kinds(), "CBC");
  EXPECT_EQ(taken[2].bytes, 640u);
  EXPECT_EQ(taken[2].at, rig.t0 + 200ms);
}

TEST(CapturePipeline, VoiceModelLoadOutcomes) {
  struct AlwaysSpeech final : VadModel {
    Result<float> predict(std::span<const float>) override { return 0.9f; }
    void reset() override {}
  };
  struct Case {
    const char* name;
    ModelLoader loader;
    const char* log_message;
    std::string error_field;
    std::uint8_t speech;
  };
  const std::vector<Case> cases = {
      {"a load error leaves the gate in passthrough",
       [](const std::filesystem::path&) -> Result<std::unique_ptr<VadModel>> { return fail("model file is corrupt"); },
       "Vad::try_load failed; passthrough", "model file is corrupt", kSpeechNoVerdict},
      {"no model leaves the gate in passthrough",
       [](const std::filesystem::path&) -> Result<std::unique_ptr<VadModel>> { return std::unique_ptr<VadModel>(); },
       "VAD model unavailable; passthrough", "<absent>", kSpeechNoVerdict},
      {"a model makes the gate label speech",
       [](const std::filesystem::path&) -> Result<std::unique_ptr<VadModel>> {
         return std::unique_ptr<VadModel>(std::make_unique<AlwaysSpeech>());
       },
       "VAD ready", "<absent>", kSpeechYes},
  };
  for (const auto& c : cases) {
    virel::testing::LogCapture logs;
    PipeRig rig;
    rig.in.model_path = "/nonexistent/silero_vad.onnx";
    rig.in.load_model = c.loader;
    auto task =
        std::async(std::launch::async, [in = std::move(rig.in)]() mutable { return capture_pipeline(std::move(in)); });
    Finally end{[&] { rig.stop.send(runtime::Unit{}); }};
    ASSERT_TRUE(eventually([&] { return logs.with_message(c.log_message).size() == 1; })) << c.name;
    EXPECT_EQ(logs.with_message(c.log_message)[0].field("error"), c.error_field) << c.name;
    rig.frame(0ms, 100);
    rig.stop.send(runtime::Unit{});
    EXPECT_TRUE(task.get()) << c.name;
    EXPECT_FALSE(rig.issue()) << c.name << ": a model that does not load never stops the capture";
    auto taken = rig.stt->taken();
    ASSERT_FALSE(taken.empty()) << c.name;
    for (const auto& t : taken) EXPECT_EQ(t.speech, c.speech) << c.name;
  }
}

TEST(CapturePipeline, WaitsAtMost150SecondsForTheSession) {
  struct Case {
    const char* name;
    RecordingStt::End end;
    bool verdict;
    const char* warning;  // nullptr: none
  };
  const std::vector<Case> cases = {
      {"a clean end", RecordingStt::End::clean, true, nullptr},
      {"an error", RecordingStt::End::error, false, "tone-shadow session exited with error"},
      {"no end: aborted after 150 s", RecordingStt::End::never, false, "tone-shadow shutdown timed out"},
  };
  for (const auto& c : cases) {
    virel::testing::LogCapture logs;
    auto clock = std::make_shared<runtime::ManualClock>();
    PipeRig rig(std::make_shared<RecordingStt>(c.end), clock);
    rig.frame(0ms);
    rig.stop.send(runtime::Unit{});
    auto task =
        std::async(std::launch::async, [in = std::move(rig.in)]() mutable { return capture_pipeline(std::move(in)); });
    Finally end{[&] { clock->advance(1h); }};
    ASSERT_TRUE(eventually([&] { return rig.stt->closed(); })) << c.name;
    if (c.end == RecordingStt::End::never) {
      ASSERT_TRUE(clock->wait_for_waiters(1, 3000ms)) << c.name;
      clock->advance(149s);
      EXPECT_EQ(task.wait_for(20ms), std::future_status::timeout) << c.name;
      EXPECT_FALSE(rig.stt->aborted()) << c.name;
      clock->advance(1s);
    }
    EXPECT_EQ(task.get(), c.verdict) << c.name;
    EXPECT_EQ(rig.stt->aborted(), c.end == RecordingStt::End::never) << c.name;
    EXPECT_EQ(rig.stt->chunk_bytes(), 320u) << c.name;
    for (const char* w : {"tone-shadow session exited with error", "tone-shadow shutdown timed out"})
      EXPECT_EQ(logs.with_message(w).size(), c.warning && std::string(c.warning) == w ? 1u : 0u) << c.name << ": " << w;
    EXPECT_EQ(logs.with_message("pipeline exited").size(), 1u) << c.name;
  }
}
