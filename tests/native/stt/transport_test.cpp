// The transport selection (bind wait on a manual clock) and the channel attach task.
#include <gtest/gtest.h>

#include <thread>

#include "core/app_state.hpp"
#include "log_capture.hpp"
#include "session_harness.hpp"
#include "stt/transport.hpp"

namespace {

using namespace std::chrono_literals;
using namespace virel;

// Checks how a recording that has already begun gets its transport, first the selection and then
// the attachment of one audio queue. The selection waits up to 45 s on a manual clock for a
// meeting id, publishes the transport and afterwards combines the outcomes of both pipelines into
// one acknowledgement. The attachment buffers audio until a transport is published, then runs the
// session with it. Both sides share the watch and the meeting id cell, and the cell must be filled
// before the transport is published. Each helper runs the code under test on its own thread and
// joins it when destroyed.
struct Selection {
  std::shared_ptr<core::AppState> state = std::make_shared<core::AppState>();
  std::shared_ptr<audio::TransportWatch> watch = std::make_shared<audio::TransportWatch>();
  std::shared_ptr<audio::MeetingIdCell> cell = std::make_shared<audio::MeetingIdCell>();
  runtime::OneShotSender<audio::PipelineOutcome> mic, loopback;
  std::future<Status> ack;
  runtime::ManualClock clock;
  std::thread task;

  void start(std::optional<std::string> meeting_id, std::optional<std::uint64_t> pending) {
    audio::SttTransportStart start;
    auto [mic_tx, mic_rx] = runtime::oneshot_channel<audio::PipelineOutcome>();
    auto [k_tx, k_rx] = runtime::oneshot_channel<audio::PipelineOutcome>();
    mic = std::move(mic_tx);
    loopback = std::move(k_tx);
    start.mic_pipeline = std::move(mic_rx);
    start.loopback_pipeline = std::move(k_rx);
    start.meeting_id = meeting_id;
    start.pending_start = pending;
    // The start time comes from the manual clock, so the logged elapsed time is exactly 0 as long
    // as a test does not advance it.
    start.started = clock.now_steady();
    start.state = state;
    start.bind_notifier = state->with([](core::AppStateFields& f) { return f.meeting_change; });
    start.transport = audio::TransportPublisher(watch);
    start.meeting_id_cell = cell;
    // The future has to be taken before the start data moves into the thread.
    ack = start.transcript_ack.get_future();
    task = std::thread([this, start = std::move(start)]() mutable { stt::select_stt_transport(std::move(start), clock); });
  }
  // The thread uses this object's clock, so it must have finished before the members go away.
  ~Selection() {
    if (task.joinable()) task.join();
  }
  // The publisher disappears whether the selection succeeded or gave up, so this waits for a
  // decision, not for success. The watch and the cell are read only after that. The wait is real
  // time, about 2 s at most.
  bool settled() {
    for (int i = 0; i < 2000 && !watch->publisher_gone(); ++i) std::this_thread::sleep_for(1ms);
    return watch->publisher_gone();
  }
  // Clears the pending start and sets the meeting in one step, then wakes the waiters. Notifying
  // first could wake the selection while it still saw the old state.
  void bind(std::optional<std::string> meeting) {
    auto notifier = state->with([&](core::AppStateFields& f) {
      f.pending_start.reset();
      f.current_meeting_id = meeting;
      return f.meeting_change;
    });
    notifier->notify_waiters();
  }
};

const std::string kMeeting = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(TransportSelection, KnownMeetingPublishesAtOnceAndJoinsThePipelines) {
  virel::testing::LogCapture logs;
  Selection s;
  s.cell->set("already-there");
  s.start(kMeeting, std::nullopt);
  ASSERT_TRUE(s.settled());
  EXPECT_TRUE(s.watch->value());
  EXPECT_EQ(s.cell->get(), "already-there") << "a value already in the cell stays";
  auto ready = logs.with_message("STT transport ready after local capture");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].field("mode"), "relay");
  EXPECT_EQ(ready[0].field("elapsed_ms"), "0");
  // The acknowledgement arrives only after both pipelines have reported, and it is positive only
  // if both are.
  s.mic.send(audio::PipelineOutcome(true));
  s.loopback.send(audio::PipelineOutcome(true));
  EXPECT_TRUE(s.ack.get());
}

TEST(TransportSelection, BindWithinTheWaitAndFailures) {
  {
    Selection s;
    s.state->with([](core::AppStateFields& f) { f.pending_start = 4; });
    s.start(std::nullopt, 4);
    // The selection must already be waiting on the clock before it is moved. At 44 s the 45 s
    // limit has not been reached, so the bind still counts.
    ASSERT_TRUE(s.clock.wait_for_waiters(1, 5000ms));
    s.clock.advance(44s);
    s.bind(kMeeting);
    ASSERT_TRUE(s.settled());
    EXPECT_TRUE(s.watch->value());
    EXPECT_EQ(s.cell->get(), kMeeting);
    s.mic.send(audio::PipelineOutcome(true));
    s.loopback.send(audio::PipelineOutcome(false));
    EXPECT_FALSE(s.ack.get()) << "a channel without acknowledgement";
  }
  {
    virel::testing::LogCapture logs;
    Selection s;
    s.state->with([](core::AppStateFields& f) {
      f.pending_start = 4;
      f.pending_autostart = core::PendingAutostart{};
    });
    s.start(std::nullopt, 4);
    ASSERT_TRUE(s.clock.wait_for_waiters(1, 5000ms));
    // Exactly 45 s is already too late. The selection then clears the pending start and the
    // pending autostart, publishes nothing and leaves the cell empty.
    s.clock.advance(45s);
    ASSERT_TRUE(s.settled());
    EXPECT_FALSE(s.watch->value());
    EXPECT_FALSE(s.cell->get());
    s.state->with([](core::AppStateFields& f) {
      EXPECT_FALSE(f.pending_start);
      EXPECT_FALSE(f.pending_autostart);
    });
    auto ended = logs.with_message("pending meeting start ended before bind");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].field("error"), "pending meeting bind timed out");
    s.mic.send(audio::PipelineOutcome(true));
    s.loopback.send(audio::PipelineOutcome(true));
    // Both pipelines report success, but without a transport there was nowhere to send the
    // transcript, so the acknowledgement is still negative.
    EXPECT_FALSE(s.ack.get());
  }
  // These cases are decided without moving the clock. No generation handed over is an error, and a
  // generation that has left the state with no meeting set means an abort. When the state has
  // moved from 4 to 9 and a meeting is set, that meeting is used.
  struct Case {
    std::optional<std::uint64_t> pending_in_state;
    std::optional<std::string> current;
    std::optional<std::uint64_t> handed_over;
    std::string outcome;  // meeting id, or the error
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "missing pending generation"},
      {std::nullopt, std::nullopt, 4, "pending meeting was aborted"},
      {9, std::string("other-meeting"), 4, "other-meeting"},
  };
  for (const auto& c : cases) {
    virel::testing::LogCapture logs;
    Selection s;
    s.state->with([&](core::AppStateFields& f) {
      f.pending_start = c.pending_in_state;
      f.current_meeting_id = c.current;
    });
    s.start(std::nullopt, c.handed_over);
    ASSERT_TRUE(s.settled());
    if (c.outcome == "other-meeting") {
      EXPECT_EQ(s.cell->get(), "other-meeting");
    } else {
      auto ended = logs.with_message("pending meeting start ended before bind");
      ASSERT_EQ(ended.size(), 1u);
      EXPECT_EQ(ended[0].field("error"), c.outcome);
    }
    s.mic = {};
    s.loopback = {};
    EXPECT_FALSE(s.ack.get()) << "pipelines dropped without a result";
  }
}

struct Attach {
  std::shared_ptr<audio::TransportWatch> watch = std::make_shared<audio::TransportWatch>();
  std::shared_ptr<audio::MeetingIdCell> cell = std::make_shared<audio::MeetingIdCell>();
  // Built from the watch, which must therefore be declared above it.
  audio::TransportPublisher publisher{watch};
  audio::SttAudioSender sender;
  std::future<Status> result;
  std::thread task;

  void start(stt::SessionServices services) {
    auto [tx, rx] = audio::new_stt_audio_queue();
    sender = std::move(tx);
    audio::SttChannelAttach attach;
    attach.audio = std::move(rx);
    attach.transport = watch;
    attach.meeting_id_cell = cell;
    attach.languages = "en";
    attach.speaker = audio::Speaker::K;
    std::promise<Status> promise;
    result = promise.get_future();
    task = std::thread([attach = std::move(attach), services = std::move(services), promise = std::move(promise)]() mutable {
      promise.set_value(stt::attach_stt_transport(std::move(attach), std::move(services), std::make_shared<runtime::Waker>(),
                                                  std::make_shared<std::atomic<bool>>(false)));
    });
  }
  // The publisher is released before the join, because a task still waiting for a transport ends
  // only when the publisher goes away. Joining first would block forever in that case.
  ~Attach() {
    sender = {};
    publisher.reset();
    if (task.joinable()) task.join();
  }
  // Blocks until the task has finished. The future gives its value once, so call this once per
  // object.
  std::string error() {
    auto status = result.get();
    return status ? "ok" : status.error();
  }
};

// A chunk of 1600 bytes counts as 50 ms, so 900 chunks fill the 45 s startup buffer.
audio::SttAudioChunk chunk(std::size_t bytes = 1600) {
  audio::SttAudioChunk c;
  c.pcm.assign(bytes, 1);
  return c;
}

// No case gets as far as a connection, so default services are enough.
TEST(TransportAttach, WaitingFailures) {
  stt::SessionServices services;
  {
    Attach a;
    a.start(services);
    a.publisher.reset();
    EXPECT_EQ(a.error(), "STT transport ended before buffered startup audio was acknowledged");
  }
  {
    Attach a;
    a.start(services);
    // 900 chunks are exactly 45 s, and the 901st goes over the limit.
    for (int i = 0; i < 901; ++i) a.sender.send(chunk());
    EXPECT_EQ(a.error(), "STT startup buffer reached 45 seconds before meeting bind");
  }
  {
    Attach a;
    a.start(services);
    // Mute boundaries add no playing time, so a limit on duration alone would let them pile up.
    // Their number is limited too, and the error is the same.
    for (int i = 0; i < 1025; ++i) a.sender.send(audio::SttMuteBoundary{});
    EXPECT_EQ(a.error(), "STT startup buffer reached 45 seconds before meeting bind");
  }
  {
    Attach a;
    a.start(services);
    a.sender = {};  // the capture stopped before the bind: the task keeps waiting
    std::this_thread::sleep_for(50ms);
    // The transport is published while the cell is still empty. The attachment refuses this order,
    // since a session needs the meeting id for its query.
    a.publisher.publish(std::make_shared<stt::RelayTransport>());
    EXPECT_EQ(a.error(), "STT transport attached before meeting bind");
  }
}

// The harness only supplies the relay, the clock and the services, and its own session is not
// started. The attachment is declared after it, so its thread is joined while those are still
// there.
TEST(TransportAttach, LateBindLosesNothing) {
  virel::testing::SessionHarness h(stt::kSystemChannel);
  h.start_driver();
  Attach a;
  a.start(h.services());
  for (int i = 0; i < 40; ++i) ASSERT_EQ(a.sender.try_send(h.chunk()), runtime::SendResult::sent);
  // Capture ends before the bind, with 2 s of audio waiting. The attachment must still deliver
  // positions 0 to 1950 once a transport appears.
  a.sender = {};
  std::this_thread::sleep_for(50ms);
  a.cell->set(kMeeting);
  a.publisher.publish(std::make_shared<stt::RelayTransport>());
  a.publisher.reset();
  EXPECT_EQ(a.error(), "ok");
  auto attempts = virel::testing::wait_relay_attempts(*h.service, 1, true);
  ASSERT_TRUE(attempts) << attempts.error();
  std::vector<std::uint64_t> expected;
  for (int i = 0; i < 40; ++i) expected.push_back(static_cast<std::uint64_t>(i) * 50);
  EXPECT_EQ(h.positions(*attempts), expected);
  EXPECT_EQ((*attempts)[0]["query"]["meeting_id"], kMeeting);
  EXPECT_EQ((*attempts)[0]["query"]["speaker"], "K");
}

}  // namespace
