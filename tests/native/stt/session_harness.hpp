// A channel session against the stand-in's relay on a manual clock: the test feeds chunks into
// the channel's queue, a driver moves virtual time while the session waits, and everything the
// session reports (events, reconnecting notices, journal frames, usage reports) is recorded.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "standin.hpp"
#include "stt/audio_buffers.hpp"
#include "stt/session.hpp"
#include "ws_test_support.hpp"

namespace virel::testing {

using namespace std::chrono_literals;

// Stands in for the transcript journal and keeps each accepted message in order. The session calls
// it from its own thread, so a test that reads frames or sets fail_with during a run must hold the
// mutex.
class RecordingJournal final : public stt::TranscriptJournal {
 public:
  Status journal_frame(stt::ChannelIndex, const stt::Json& message) override {
    std::lock_guard lock(mutex);
    // A failing journal returns before storing, so frames holds only messages that were reported
    // as written.
    if (fail_with) return virel::fail(*fail_with);
    frames.push_back(message);
    return {};
  }
  bool durable_with_capture_v2() override { return durable; }
  std::mutex mutex;
  std::vector<stt::Json> frames;
  std::optional<std::string> fail_with;
  std::atomic<bool> durable{true};
};

class SessionHarness {
 public:
  explicit SessionHarness(stt::ChannelIndex channel = stt::kMicChannel) : channel_(channel) {
    auto started = StandIn::start();
    // A constructor cannot use gtest's fatal assertions, which return from the function, so a
    // failed start is thrown instead.
    if (!started) throw std::runtime_error(started.error());
    service = std::move(*started);
    auto [tx, rx] = audio::new_stt_audio_queue();
    sender = std::move(tx);
    receiver_ = std::move(rx);
    // Chunk timestamps and the session's capture time base both count from this instant, so
    // positions line up however far the clock has moved since.
    start_instant = clock->now_steady();
  }
  ~SessionHarness() {
    // The driver is joined first, so virtual time no longer moves during shutdown. The session is
    // then cancelled and woken, and is joined only if wait_result has not already done so.
    stop_driver();
    if (session_.joinable()) {
      cancel->store(true);
      waker->wake();
      session_.join();
    }
  }

  stt::SessionServices services() {
    stt::SessionServices s;
    s.clock = clock;
    // The fixed seed gives the session the same random sequence on each run. The generator is
    // shared so that copies of the callback continue one sequence instead of each restarting it.
    auto rng = std::make_shared<stt::SessionRng>(7);
    s.random = [rng] { return (*rng)(); };
    // Copied into the callback, which then does not reach back into the harness for the address.
    std::string base = service->base_url();
    s.backend.backend_url = [base] { return base + "/"; };
    s.backend.app_secret = [] { return std::optional<std::string>("app-secret"); };
    s.backend.access_token = [] { return std::optional<std::string>("access-token"); };
    s.backend.send = [](const http::Request& r) { return http::send(r); };
    s.emit = [this](std::string_view event, const stt::OrderedJson& payload) {
      // Callbacks run outside the test's thread, so what they record is guarded by the same mutex
      // that the reading helpers take.
      std::lock_guard lock(mutex_);
      events.push_back({std::string(event), payload});
    };
    s.open_journal = [this](const std::string&) -> Result<std::shared_ptr<stt::TranscriptJournal>> {
      // Read when the session opens its journal, whereas connect below is copied while the
      // services are built and so must be set before start().
      if (journal_open_error) return virel::fail(*journal_open_error);
      return std::shared_ptr<stt::TranscriptJournal>(journal);
    };
    s.report_reconnecting = [this](stt::ChannelIndex, bool flag) {
      std::lock_guard lock(mutex_);
      reconnecting.push_back(flag);
    };
    auto start = start_instant;
    s.capture_time_base = [start] { return std::optional<stt::CaptureTimeBase>(stt::CaptureTimeBase{start, 0}); };
    s.report_usage = [this](stt::UsageReport r) {
      std::lock_guard lock(mutex_);
      usage.push_back(r);
    };
    if (connect) s.connect = connect;
    return s;
  }

  // Can be called once per harness: it moves the receiver away, and the promise accepts a single
  // result.
  void start(std::deque<audio::SttAudioMessage> startup = {}) {
    stt::SessionInputs inputs;
    inputs.channel = channel_;
    inputs.audio = std::move(receiver_);
    inputs.startup_audio = std::move(startup);
    inputs.meeting_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    inputs.languages = "en,ru";
    inputs.connected_channels = connected;
    inputs.waker = waker;
    inputs.cancel = cancel;
    // Built on the calling thread, before the session thread exists, so the harness settings are
    // read without a race.
    auto svc = services();
    session_ = std::thread([this, inputs = std::move(inputs), svc = std::move(svc)]() mutable {
      auto status = stt::run_stt_session(std::move(inputs), std::move(svc));
      result_.set_value(status);
    });
    // Taking the future after the thread has started loses nothing, because the promise keeps a
    // result that was set earlier.
    future_ = result_.get_future();
  }

  // Moves virtual time by `step` whenever the session waits on the clock (about 5× real time).
  void start_driver(std::chrono::milliseconds step = 10ms) {
    // A running driver must be stopped before another is started, since assigning over a joinable
    // thread terminates the program.
    driving_ = true;
    driver_ = std::thread([this, step] {
      while (driving_) {
        // Time stands still while the session is busy, so slow real work such as network traffic
        // does not use up its virtual timeouts.
        if (clock->waiters() > 0) clock->advance(step);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  void stop_driver() {
    driving_ = false;
    // The joinable check allows repeated calls, so a test may stop the driver early and the
    // destructor can still call this.
    if (driver_.joinable()) driver_.join();
  }

  audio::SttAudioChunk chunk(std::uint8_t speech = audio::kSpeechNo, bool silent = false) {
    audio::SttAudioChunk c;
    c.pcm.assign(1600, silent ? 0 : 0x22);
    // Stamps come from the number of chunks made, not from the clock: the first is at 0 ms and the
    // fourth at 150 ms. A burst pushed at once still looks like continuous audio.
    c.captured_at = start_instant + std::chrono::milliseconds(50 * pushed_);
    c.peak = silent ? 0 : 1000;
    c.speech = speech;
    ++pushed_;
    return c;
  }
  void push(int count, std::uint8_t speech = audio::kSpeechNo, bool silent = false) {
    // A full or closed queue fails the test here instead of silently losing a chunk and shifting
    // what the relay should receive.
    for (int i = 0; i < count; ++i) ASSERT_EQ(sender.try_send(chunk(speech, silent)), runtime::SendResult::sent);
  }
  // Drops the harness's sending end by replacing it with a default-constructed one.
  void close_queue() { sender = audio::SttAudioSender(); }

  std::optional<Status> wait_result(std::chrono::seconds limit = 60s) {
    // The limit is real time. On a timeout the session keeps running and the call may be repeated,
    // but after a result the future is used up, so neither this nor finished_within may be called
    // again.
    if (future_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    auto status = future_.get();
    session_.join();
    return status;
  }
  bool finished_within(std::chrono::milliseconds limit) { return future_.wait_for(limit) == std::future_status::ready; }

  // Real-time wait for a condition on what was recorded.
  template <class F>
  bool eventually(F&& f, std::chrono::milliseconds limit = 20000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        // The condition runs with the mutex held, so it should read events, reconnecting or usage
        // directly. Calling events_named or reconnect_reports from it would lock the same
        // non-recursive mutex twice.
        std::lock_guard lock(mutex_);
        if (f()) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    // One last check after the limit catches a condition that came true during the final sleep.
    std::lock_guard lock(mutex_);
    return f();
  }
  std::vector<std::pair<std::string, stt::OrderedJson>> events_named(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, stt::OrderedJson>> out;
    for (auto& e : events)
      if (e.first == name) out.push_back(e);
    return out;
  }
  std::vector<bool> reconnect_reports() {
    std::lock_guard lock(mutex_);
    return reconnecting;
  }

  // Capture positions the relay received over all attempts, in arrival order.
  std::vector<std::uint64_t> positions(const nlohmann::json& attempts) {
    // Repeats are kept, so audio sent again on a later attempt shows up: attempts with 0, 50 and
    // 50, 100 give 0, 50, 50, 100. Attempts without frames and frames without a position are
    // skipped.
    std::vector<std::uint64_t> out;
    for (const auto& a : attempts)
      if (a.contains("frames"))
        for (const auto& f : a["frames"])
          if (f.contains("position_ms")) out.push_back(f["position_ms"]);
    return out;
  }

  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::unique_ptr<StandIn> service;
  audio::SttAudioSender sender;
  std::shared_ptr<RecordingJournal> journal = std::make_shared<RecordingJournal>();
  std::optional<std::string> journal_open_error;
  // Replaces the stand-in's relay when set (scripted sockets).
  std::function<Result<std::shared_ptr<ws::WebSocket>>(ws::ConnectRequest, std::function<void()>)> connect;
  audio::SharedChannelSet connected = std::make_shared<std::atomic<std::uint8_t>>(0);
  std::shared_ptr<runtime::Waker> waker = std::make_shared<runtime::Waker>();
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  runtime::SteadyTime start_instant;

  // These three are filled by session callbacks under mutex_. While a session runs, read them
  // through the helpers or inside an eventually condition.
  std::vector<std::pair<std::string, stt::OrderedJson>> events;
  std::vector<bool> reconnecting;
  std::vector<stt::UsageReport> usage;

 private:
  stt::ChannelIndex channel_;
  audio::SttAudioReceiver receiver_;
  std::thread session_;
  std::thread driver_;
  std::atomic<bool> driving_{false};
  std::promise<Status> result_;
  std::future<Status> future_;
  int pushed_ = 0;
  std::mutex mutex_;
};

}  // namespace virel::testing
