// The capture session on the scripted sound system and the scripted speech-to-text consumer:
// status and its JSON, start refusals and failures, stop verdicts, device loss, overflow, session
// failures, mute, watermark, the duration cap, and the pipeline's chunking.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "eventually.hpp"
#include "audio/audio_test.hpp"
#include "audio/capture_session.hpp"
#include "audio/stt_scripted.hpp"
#include "log_capture.hpp"
#include "platform/audio_fake.hpp"
#include "scoped_env.hpp"

using namespace virel;
using namespace virel::audio;
using platform::AudioDirection;
using namespace std::chrono_literals;

namespace {

const char* kMeeting = "0b6f7c1e-3a9d-4c55-9e0a-7d1f2b3c4d5e";

using virel::testing::eventually;

// A complete capture context on scripted parts. The context's callbacks hold a pointer to the rig,
// so captures must not outlive it. Tests change the scripts and the services through the shared
// pointers, and the context sees those changes without being rebuilt.
struct Rig {
  std::shared_ptr<core::AppState> state = std::make_shared<core::AppState>();
  std::shared_ptr<platform::FakeAudioSystem> system = std::make_shared<platform::FakeAudioSystem>();
  std::shared_ptr<platform::FakeFallbackAudio> fallback = std::make_shared<platform::FakeFallbackAudio>();
  std::shared_ptr<ScriptedSttService> stt = std::make_shared<ScriptedSttService>();
  std::shared_ptr<CaptureServices> services = std::make_shared<CaptureServices>();
  CaptureContext ctx;
  virel::testing::ScopedEnv env;
  std::mutex mutex;
  std::vector<std::string> events;  // capture-status payloads, compact

  Rig() {
    // These variables are cleared so that values inherited from the shell that runs the tests
    // cannot change what a capture does.
    env.set("VIREL_ASSISTANT_NATIVE_WINDOWS_AUDIO", std::nullopt);
    env.set("VIREL_ASSISTANT_TONE_SHADOW", std::nullopt);
    env.set("VIREL_ASSISTANT_AGC", std::nullopt);
    system->set_endpoints(AudioDirection::capture, {{"Mic", "mic"}}, "mic");
    system->set_endpoints(AudioDirection::render, {{"Speakers", "spk"}}, "spk");
    system->set_format("mic", {48000, 1});
    system->set_format("spk", {48000, 2});
    system->set_outputs({"Speakers"}, "Speakers");
    services->audio = AudioBackends{system, fallback, runtime::real_clock()};
    services->stt = stt;
    ctx.state = state;
    ctx.emit = [this](const std::string& event, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(mutex);
      // Payloads are kept as text, so a test can compare whole events, key order included. Other
      // event names are dropped.
      if (event == "capture-status") events.push_back(payload.dump());
    };
    ctx.services = services;
    ctx.gate = std::make_shared<core::UpdateGate>();
    ctx.load_settings = [] { return CaptureSettings{true, {"ru", "en"}}; };
    // The only candidate is an absent path, so by default no voice model is found and the
    // pipelines run without speech verdicts. A test that wants a model replaces this callback.
    ctx.model_candidates = [] { return std::vector<std::optional<std::filesystem::path>>{std::nullopt}; };
    // Kept short because every successful start in these tests runs on the real clock and waits
    // this long.
    ctx.warmup = 5ms;
    ctx.play_silent_warmup = [this](std::optional<std::string> device) {
      // The flags ask for the silent variant, which is not refused while a capture is running.
      return play_test_chime_body(ChimeContext{state, system, runtime::real_clock()}, std::move(device), true, false);
    };
    // A start is refused without a current meeting, so the rig provides one. Tests of that refusal
    // reset it.
    state->with([](core::AppStateFields& f) { f.current_meeting_id = kMeeting; });
  }

  std::vector<std::string> emitted() {
    std::lock_guard lock(mutex);
    return events;
  }

  core::CaptureStatus status() { return state->capture_status(); }

  // Feeds `frames` 10 ms packets of a steady tone into a capture stream (positions follow on).
  static void feed(const std::shared_ptr<platform::FakeCaptureControl>& c, int packets, std::uint64_t& position,
                   float value = 0.2f) {
    // Frames in 10 ms: 480 at 48 kHz. The sample count is that times the channels, so a stereo
    // packet holds 960 values, while the position advances by frames, 480 per packet. The caller
    // keeps the position, which makes later calls continue without a gap.
    const std::size_t n = c->format.rate / 100;
    for (int i = 0; i < packets; ++i) {
      platform::CapturePacket p;
      p.samples.assign(n * c->format.channels, value);
      p.device_position = position;
      // Only the very first packet carries a time. The following ones carry just their position,
      // counted on from it.
      if (position == 0) p.device_instant = std::chrono::steady_clock::now();
      position += n;
      c->push(std::move(p));
    }
  }
};

}  // namespace

TEST(CaptureSession, ClampsAndTexts) {
  // The cap is held between 1 second and 14400 seconds (4 hours), and an absent one means 10800 (3
  // hours). The recording offset is in milliseconds and stops at 86,400,000, which is 24 hours, so
  // 25 hours is cut to that.
  EXPECT_EQ(clamp_cap_seconds(std::nullopt), 10800u);
  EXPECT_EQ(clamp_cap_seconds(0), 1u);
  EXPECT_EQ(clamp_cap_seconds(20000), 14400u);
  EXPECT_EQ(clamp_recording_offset(90'000'000), 86'400'000u);
  EXPECT_EQ(clamp_recording_offset(std::nullopt), 0u);
  EXPECT_EQ(duration_limit_text(60), "Достигнут лимит длительности (1 мин). Запись остановлена.");
  // Minutes are whole and rounded down: 59 / 60 gives 0, 60 / 60 gives 1 and 14400 / 60 gives 240.
  EXPECT_EQ(duration_limit_text(59), "Достигнут лимит длительности (0 мин). Запись остановлена.");
  EXPECT_EQ(duration_limit_text(14400), "Достигнут лимит длительности (240 мин). Запись остановлена.");
  EXPECT_EQ(capture_status_json({}),
            R"({"running":false,"mic_ok":false,"loopback_ok":false,"error":null,"issue_code":null})");
}

TEST(CaptureStatusRecord, StopKeepsTheFirstReasonAndVerdictsGoStale) {
  core::AppState state;
  std::vector<std::string> events;
  EventEmitter emit = [&](const std::string&, const nlohmann::ordered_json& p) { events.push_back(p.dump()); };
  state.with([](core::AppStateFields& f) { f.running = f.mic_ok = f.loopback_ok = true; });
  stop_capture_with_reason(state, emit, duration_limit_text(60), std::string(kIssueDurationLimit));
  // A later stop without a reason must not wipe the one already recorded. It still emits, and the
  // payload has to be identical to the first.
  stop_capture_with_reason(state, emit, std::nullopt, std::nullopt);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], events[1]);
  EXPECT_EQ(state.capture_status().issue_code, kIssueDurationLimit);
  state.with([](core::AppStateFields& f) {
    // A verdict is accepted only for the generation that is current. With 4 set here, a late
    // verdict from capture 3 is ignored and yields no status, so it cannot mark a newer capture as
    // failed.
    f.capture_generation = 4;
    EXPECT_FALSE(mark_transcript_persistence(f, 3, false));  // stale
    auto failed = mark_transcript_persistence(f, 4, true);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->issue_code, kIssueSttPersistenceFailed);
    EXPECT_EQ(failed->error, kTextPersistenceFailed);
    // The owner names the meeting and the generation whose transcript is still draining. A good
    // verdict for that generation releases it and also clears the failure recorded just above.
    f.drain_owner = std::make_pair(std::string(kMeeting), 4u);
    auto good = mark_transcript_persistence(f, 4, false);
    EXPECT_EQ(*good, core::CaptureStatus{});
    EXPECT_FALSE(f.drain_owner);
  });
}

TEST(CaptureStatusRecord, ReconnectingOnlyWhileRunningAndWithoutAnotherIssue) {
  struct Case {
    const char* name;
    bool running, stopping;
    std::optional<std::string> issue;
    // Whether the first report is expected to put the reconnecting issue into the status.
    bool sets;
  };
  const std::vector<Case> cases = {
      {"running", true, false, std::nullopt, true},
      {"not running", false, false, std::nullopt, false},
      {"stopping", true, true, std::nullopt, false},
      {"other issue kept", true, false, std::string(kIssueAudioOverflow), false},
  };
  for (const auto& c : cases) {
    core::AppState state;
    int emitted = 0;
    EventEmitter emit = [&](const std::string&, const nlohmann::ordered_json&) { ++emitted; };
    state.with([&](core::AppStateFields& f) {
      f.running = c.running;
      f.capture_stopping = c.stopping;
      f.issue_code = c.issue;
    });
    report_stt_reconnecting(state, emit, Speaker::M, true);
    EXPECT_EQ(state.capture_status().issue_code == std::optional<std::string>(kIssueSttReconnecting), c.sets) << c.name;
    // The rows refused for not running or for stopping end here. The other two go on to check
    // recovery with both channels out.
    if (c.running && !c.stopping) {
      report_stt_reconnecting(state, emit, Speaker::K, true);
      report_stt_reconnecting(state, emit, Speaker::M, false);
      EXPECT_EQ(state.capture_status().issue_code.has_value(), true) << c.name;  // K still reconnecting, or other issue
      report_stt_reconnecting(state, emit, Speaker::K, false);
      // Once both channels are back, the issue returns to what it was before: none in the plain
      // row, the overflow in the row that already had one.
      EXPECT_EQ(state.capture_status().issue_code, c.issue) << c.name;
    }
  }
}

TEST(CaptureStatusRecord, ReconnectingNoticeOncePerOutageAcrossTwoChannels) {
  core::AppState state;
  state.with([](core::AppStateFields& f) { f.running = true; });
  std::vector<nlohmann::ordered_json> emitted;
  EventEmitter emit = [&](const std::string& event, const nlohmann::ordered_json& payload) {
    EXPECT_EQ(event, "capture-status");
    emitted.push_back(payload);
  };
  report_stt_reconnecting(state, emit, Speaker::M, true);
  report_stt_reconnecting(state, emit, Speaker::M, true);  // one notice per outage
  report_stt_reconnecting(state, emit, Speaker::K, true);
  // Three reports give two events. The repeated one for M changes nothing, while the first one for
  // K is a new outage on the other channel.
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0]["issue_code"], kIssueSttReconnecting);
  EXPECT_EQ(emitted[0]["error"], kTextSttReconnecting);
  // Position 1 is directly after the opening brace, so this pins the key order: running comes
  // first, followed by mic_ok.
  EXPECT_EQ(emitted[0].dump().find("\"running\":true,\"mic_ok\""), 1u);
  report_stt_reconnecting(state, emit, Speaker::M, false);
  EXPECT_EQ(emitted.back()["issue_code"], kIssueSttReconnecting) << "the other channel still reconnects";
  report_stt_reconnecting(state, emit, Speaker::K, false);
  EXPECT_TRUE(emitted.back()["issue_code"].is_null());
  EXPECT_TRUE(emitted.back()["error"].is_null());
  // Both channels have recovered, so no channel may be left marked. A leftover mark would keep the
  // notice alive in later reports.
  EXPECT_EQ(state.with([](core::AppStateFields& f) { return f.stt_reconnecting; }), 0);
  const std::size_t before = emitted.size();
  report_stt_reconnecting(state, emit, Speaker::K, false);  // recovered twice: nothing new
  EXPECT_EQ(emitted.size(), before);
}

TEST(CaptureSession, RefusedStartsChangeNothing) {
  Rig rig;
  rig.state->with([](core::AppStateFields& f) {
    // Old values are planted here so that a refused start that touches any of them is noticed
    // below.
    f.capture_generation = 7;
    f.drain_owner = std::make_pair(std::string(kMeeting), 7u);
    f.error = "kept";
    f.current_meeting_id.reset();
  });
  auto no_meeting = start_capture(rig.ctx, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(no_meeting);
  EXPECT_EQ(no_meeting.error(), kNoMeetingYet);
  rig.state->with([](core::AppStateFields& f) {
    EXPECT_EQ(f.capture_generation, 7u);
    EXPECT_TRUE(f.drain_owner);
    EXPECT_EQ(f.error, "kept");
    EXPECT_FALSE(f.capture_transition);
    f.current_meeting_id = kMeeting;
    // The meeting is back, so the next refusal can only come from the transition flag.
    f.capture_transition = true;
  });
  auto finishing = start_capture(rig.ctx, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(finishing);
  EXPECT_EQ(finishing.error(), kFinishingNotDone);
  rig.state->with([](core::AppStateFields& f) {
    f.capture_transition = false;
    f.running = true;
  });
  // Starting while already running is not an error. The caller gets the current status, the
  // generation stays at 7 and no device is opened.
  auto running = start_capture(rig.ctx, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->running);
  EXPECT_EQ(rig.state->with([](core::AppStateFields& f) { return f.capture_generation; }), 7u);
  EXPECT_TRUE(rig.system->captures().empty());
  EXPECT_TRUE(rig.emitted().empty());
}

TEST(CaptureSession, StartRunsBothChannelsAndAGoodStopResetsTheStatus) {
  Rig rig;
  virel::testing::LogCapture logs;
  auto started = start_capture(rig.ctx, std::string("Mic"), std::string("Speakers"), std::nullopt, 90'000'000);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, (core::CaptureStatus{true, true, true, std::nullopt, std::nullopt}));
  EXPECT_TRUE(rig.emitted().empty());  // a good start emits nothing
  rig.state->with([](core::AppStateFields& f) {
    EXPECT_EQ(f.capture_generation, 1u);
    // Both channel bits are set: 1 and 2 make 3.
    EXPECT_EQ(f.started_channels, 3);
    // The 90,000,000 ms passed to the start come out clamped to 24 hours.
    EXPECT_EQ(f.capture_clock->recording_offset_ms, 86'400'000u);
    // One wait covers the whole capture, although two channels feed it.
    EXPECT_EQ(f.persistence_waits.size(), 1u);
    EXPECT_FALSE(f.capture_transition);
    EXPECT_FALSE(f.chime);  // the warm-up was stopped and taken
  });
  EXPECT_EQ(logs.with_message("vad model candidate").size(), 0u);
  EXPECT_EQ(logs.with_message("no Silero VAD model found on any candidate path — VAD disabled").size(), 1u);
  // The microphone is opened before the loopback, so it is capture 1 and the loopback is capture
  // 2. The tests below rely on this order.
  auto mic = rig.system->wait_capture(1);
  auto lb = rig.system->wait_capture(2);
  ASSERT_TRUE(mic && lb);
  std::uint64_t pm = 0, pk = 0;
  // Thirty packets are 300 ms, enough for six chunks of 50 ms. The wait below asks for five and so
  // leaves room for a remainder that goes out only at the stop.
  Rig::feed(mic, 30, pm);
  Rig::feed(lb, 30, pk);
  ASSERT_TRUE(eventually([&] {
    auto r = rig.stt->report();
    return r["M"].chunks >= 5 && r["K"].chunks >= 5;
  }));
  // A coach question in flight is cancelled by the stop: its slot is emptied.
  int coach_cancelled = 0;
  rig.state->with([&](core::AppStateFields& f) {
    // The callback runs when the request object is destroyed, so the counter shows that the stop
    // really emptied the slot and did so once.
    f.coach_request = core::CoachRequest{"q", core::CancelOnDrop([&] { ++coach_cancelled; })};
  });
  // A stop with false is the waiting kind: it returns after the transcript verdict, so the status
  // it hands back is already the final one.
  auto stopped = stop_capture(rig.ctx, false);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, core::CaptureStatus{});
  EXPECT_EQ(coach_cancelled, 1);
  rig.state->with([](core::AppStateFields& f) { EXPECT_FALSE(f.coach_request); });
  EXPECT_TRUE(eventually([&] { return mic->closed() && lb->closed(); }));
  auto report = rig.stt->report();
  for (const char* ch : {"M", "K"}) {
    EXPECT_TRUE(report[ch].ended) << ch;
    EXPECT_EQ(report[ch].no_verdict_chunks, report[ch].chunks) << ch;  // no model: no verdict
    // Chunks of at least 50 ms (the last one may be shorter), each starting where the one before
    // ended: 31.25 µs per byte.
    const auto& sizes = report[ch].chunk_sizes;
    const auto& gaps = report[ch].chunk_gaps_us;
    // A gap is measured between neighbouring chunks, so there is one fewer than there are chunks.
    ASSERT_EQ(gaps.size() + 1, sizes.size()) << ch;
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i) {
      // The smallest full chunk is 1600 bytes, and 1600 × 31.25 µs = 50,000 µs. The loop leaves
      // out the last chunk, which may be shorter.
      EXPECT_GE(sizes[i], 1600u) << ch;
      EXPECT_NEAR(static_cast<double>(gaps[i]), sizes[i] * 31.25, 1.0) << ch;
    }
  }
  auto events = rig.emitted();
  ASSERT_EQ(events.size(), 2u);  // the stop, then the verdict
  EXPECT_EQ(events[1], capture_status_json({}));
}

TEST(CaptureSession, UnacknowledgedTranscriptFailsTheStop) {
  Rig rig;
  // The scripted consumer ends without confirming that the transcript was stored.
  rig.stt->set_script(SttScript{.transcript_acknowledged = false});
  ASSERT_TRUE(start_capture(rig.ctx, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  auto stopped = stop_capture(rig.ctx, false);
  ASSERT_FALSE(stopped);
  // The stop reports an error although the devices are shut down: running is false, and only the
  // verdict on the transcript is bad.
  EXPECT_EQ(stopped.error(), "transcript persistence was not acknowledged");
  auto status = rig.status();
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.issue_code, kIssueSttPersistenceFailed);
  rig.state->with([](core::AppStateFields& f) {
    // The drain keeps its owner because its transcript was never confirmed, but the transition
    // flag is released. If it stayed set, every later start would be refused as still finishing.
    EXPECT_TRUE(f.drain_owner);
    EXPECT_FALSE(f.capture_transition);
  });
  // The next start acknowledges the failed drain and goes on.
  virel::testing::LogCapture logs;
  rig.stt->set_script(SttScript{});
  ASSERT_TRUE(start_capture(rig.ctx, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(logs.with_message("start_capture: explicit restart acknowledges the previous failed transcript drain").size(), 0u);
  ASSERT_TRUE(stop_capture(rig.ctx, false));
}

TEST(CaptureSession, DeferredStopNeedsAMeetingAndTheJournal) {
  Rig rig;
  rig.state->with([](core::AppStateFields& f) { f.current_meeting_id.reset(); });
  // The checks of a deferred stop run in this order: meeting, journal hook, finish intent. Each
  // step below supplies what the one before lacked, so the next error comes to light.
  EXPECT_EQ(stop_capture(rig.ctx, true).error(), "active meeting unavailable");
  rig.state->with([](core::AppStateFields& f) { f.current_meeting_id = kMeeting; });
  EXPECT_EQ(stop_capture(rig.ctx, true).error(), "durable meeting journal unavailable");
  rig.services->deferred.validate_finish_intent = [](const std::string&) -> Status {
    return fail("durable finish intent is unavailable");
  };
  EXPECT_EQ(stop_capture(rig.ctx, true).error(), "durable finish intent is unavailable");
  // Stays empty unless the finish task is handed over, so it also proves that the hook was called.
  std::optional<std::uint64_t> handed_generation;
  rig.services->deferred.validate_finish_intent = [](const std::string&) -> Status { return {}; };
  // The hook takes the acknowledgement but never settles the verdict, which leaves the capture in
  // its finishing state for the refusals at the end.
  rig.services->deferred.spawn_finish_task = [&](shell::App*, std::vector<std::shared_future<Status>> acks, bool,
                                                 std::uint64_t gen, const std::string& id) {
    EXPECT_EQ(id, kMeeting);
    EXPECT_EQ(acks.size(), 1u);
    handed_generation = gen;
  };
  ASSERT_TRUE(start_capture(rig.ctx, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  auto stopped = stop_capture(rig.ctx, true);
  ASSERT_TRUE(stopped);
  // The deferred stop returns without waiting for the verdict; the hand-over carries the
  // generation so that the later verdict can be matched to this capture.
  EXPECT_FALSE(stopped->running);
  EXPECT_EQ(handed_generation, 1u);
  // The verdict is outstanding: starts and stops are refused.
  EXPECT_EQ(start_capture(rig.ctx, std::nullopt, std::nullopt, std::nullopt, std::nullopt).error(), kFinishingNotDone);
  EXPECT_EQ(stop_capture(rig.ctx, false).error(), kFinishingNotDone);
}

TEST(CaptureSession, DeviceStartFailures) {
  {
    Rig rig;
    rig.system->fail_connect("Connection refused");  // native mic, loopback; no fallback device either
    auto started = start_capture(rig.ctx, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(started);
    // The native microphone fails first and the fallback is tried next. Its failure comes last, so
    // its text is the one the user sees.
    EXPECT_EQ(started.error(),
              "микрофон не запустился: no input devices on system (проверьте настройки ввода звука в системе)");
    EXPECT_EQ(rig.status().issue_code, kIssueMicDisconnected);
    EXPECT_EQ(rig.emitted().size(), 1u);
    rig.state->with([](core::AppStateFields& f) { EXPECT_FALSE(f.capture_transition); });
  }
  {
    Rig rig;
    // With no render endpoint the microphone starts but the loopback cannot. One channel alone is
    // not accepted: the start fails as a whole.
    rig.system->set_endpoints(AudioDirection::render, {}, std::nullopt);
    auto started = start_capture(rig.ctx, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), kTextLoopbackUnavailable);
    EXPECT_EQ(rig.status(), (core::CaptureStatus{false, false, false, kTextLoopbackUnavailable, kIssueLoopbackUnavailable}));
    rig.state->with([](core::AppStateFields& f) { EXPECT_EQ(f.started_channels, 0); });
    // The microphone was already open when the loopback failed, so the failed start has to close
    // it again.
    auto mic = rig.system->wait_capture(1);
    EXPECT_TRUE(eventually([&] { return mic->closed(); }));
  }
}

TEST(CaptureSession, DeviceLossStopsWithItsCodeAndTheOtherChannelIsFlushed) {
  for (auto lost : {Speaker::M, Speaker::K}) {
    Rig rig;
    ASSERT_TRUE(start_capture(rig.ctx, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    auto mic = rig.system->wait_capture(1);
    auto lb = rig.system->wait_capture(2);
    std::uint64_t pm = 0, pk = 0;
    Rig::feed(mic, 7, pm);
    Rig::feed(lb, 7, pk);
    ASSERT_TRUE(eventually([&] {
      auto r = rig.stt->report();
      // Both devices must have handed over all seven packets before one fails. Otherwise the byte
      // counts below would depend on how far the threads had got.
      return r["M"].chunks >= 1 && r["K"].chunks >= 1 && mic->taken() == 7 && lb->taken() == 7;
    }));
    (lost == Speaker::M ? mic : lb)->fail("Entity killed");
    // Losing either device stops the whole capture, not just its own channel.
    ASSERT_TRUE(eventually([&] { return !rig.status().running; }));
    auto status = rig.status();
    EXPECT_EQ(status.issue_code, lost == Speaker::M ? kIssueMicDisconnected : kIssueLoopbackDisconnected);
    EXPECT_EQ(status.error, lost == Speaker::M ? kTextMicDisconnected : kTextLoopbackDisconnected);
    // The other channel drains and flushes its partial chunk (7 × 10 ms = 70 ms: one full chunk
    // plus 20 ms). The lost channel's failure goes ahead of frames still queued behind it, so it
    // ends with whole 10 ms frames, at least its first chunk and at most all seven.
    ASSERT_TRUE(eventually([&] {
      auto r = rig.stt->report();
      return r["M"].ended && r["K"].ended;
    }));
    auto r = rig.stt->report();
    const auto lost_bytes = r[lost == Speaker::M ? "M" : "K"].bytes;
    const auto other_bytes = r[lost == Speaker::M ? "K" : "M"].bytes;
    if (lost == Speaker::M) {
      // The loopback thread fills silence once its device has sent nothing for 100 ms, so on a
      // slow run the surviving loopback channel may carry synthesised silence behind its frames.
      EXPECT_GE(other_bytes, 2240u);
    } else {
      // 70 ms at 32 bytes per ms make 2240 bytes: a full chunk of 1600 and a flushed rest of 640.
      EXPECT_EQ(other_bytes, 2240u);
    }
    // The wait above has already seen one full chunk of this channel, hence the lower bound.
    EXPECT_GE(lost_bytes, 1600u);
    EXPECT_LE(lost_bytes, 2240u);
    // A frame of 10 ms is 320 bytes, so the lost channel may end early but never inside a frame.
    EXPECT_EQ(lost_bytes % 320u, 0u);
    // The capture has already ended by itself, yet an explicit stop still succeeds, collects the
    // good verdict and clears the device issue.
    ASSERT_TRUE(stop_capture(rig.ctx, false));
    EXPECT_EQ(rig.status(), core::CaptureStatus{});
  }
}

TEST(CaptureSession, StalledConsumerOverflowsTheAudioQueue) {
  Rig rig;
  // The consumer takes nothing, so chunks pile up in the queue between the pipeline and it.
  rig.stt->set_script(SttScript{.stall = true});
  ASSERT_TRUE(start_capture(rig.ctx, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  auto mic = rig.system->wait_capture(1);
  std::uint64_t pm = 0;
  // 1024 chunks of 50 ms fill the queue; the next one is refused.
  for (int round = 0; round < 60 && rig.status().running; ++round) {
    // Each round is 1.2 s of audio, or 24 chunks, so 1024 chunks need about 43 rounds. The limit
    // of 60 leaves a margin, and the loop ends as soon as the overflow has stopped the capture.
    Rig::feed(mic, 120, pm);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(eventually([&] { return !rig.status().running; }));
  EXPECT_EQ(rig.status().issue_code, kIssueAudioOverflow);
  // The consumer has to move again before the stop, which otherwise would have to wait for one
  // that never finishes.
  rig.stt->set_script(SttScript{});
  (void)stop_capture(rig.ctx, false);
}

// A capture restarted after every overflow loads a model per channel each time; none of them may
// outlive its capture (a session kept anywhere would grow the process restart after restart).
TEST(CaptureSession, RestartsAfterOverflowReleaseEveryModelSession) {
  Rig rig;
  // Static because a local class cannot use the ordinary local variables of the function around
  // it. Atomic because models may be made and destroyed on the pipeline threads.
  static std::atomic<int> live{0};
  static std::atomic<int> loaded{0};
  struct CountedModel final : VadModel {
    CountedModel() { live.fetch_add(1); }
    ~CountedModel() override { live.fetch_sub(1); }
    Result<float> predict(std::span<const float>) override { return 0.5f; }
    void reset() override {}
  };
  // The process id in the name keeps test runs going on at the same time from sharing a file. Its
  // content does not matter, since the loader below ignores the path.
  const auto model = std::filesystem::temp_directory_path() / ("virel-counted-model-" + std::to_string(::getpid()));
  { std::ofstream(model) << "model"; }
  rig.ctx.model_candidates = [model] { return std::vector<std::optional<std::filesystem::path>>{model}; };
  rig.ctx.load_model = [](const std::filesystem::path&) -> Result<std::unique_ptr<VadModel>> {
    auto made = std::unique_ptr<VadModel>(std::make_unique<CountedModel>());
    loaded.fetch_add(1);
    return made;
  };
  // Captures are numbered over the whole life of the rig: 1 and 2 in the first cycle, 3 and 4 in
  // the second, 5 and 6 in the third.
  std::size_t opened = 0;
  for (int cycle = 1; cycle <= 3; ++cycle) {
    rig.stt->set_script(SttScript{.stall = true});
    // Without the reset, the ended marks of the previous cycle could satisfy the wait at the
    // bottom too early.
    rig.stt->reset_report();
    ASSERT_TRUE(start_capture(rig.ctx, std::nullopt, std::nullopt, std::nullopt, std::nullopt)) << cycle;
    auto mic = rig.system->wait_capture(opened + 1);
    auto lb = rig.system->wait_capture(opened + 2);
    ASSERT_TRUE(mic && lb) << cycle;
    opened += 2;
    // Each channel loads its own model, so the total is 2, 4 and 6 after the three starts.
    ASSERT_TRUE(eventually([&] { return loaded.load() == 2 * cycle; })) << cycle;
    EXPECT_GE(live.load(), 1) << cycle;
    std::uint64_t pm = 0;
    for (int round = 0; round < 60 && rig.status().running; ++round) {
      Rig::feed(mic, 120, pm);
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(eventually([&] { return !rig.status().running; })) << cycle;
    EXPECT_EQ(rig.status().issue_code, kIssueAudioOverflow) << cycle;
    // A stalled consumer would keep its channel from ending, so it is released before the models
    // are counted.
    rig.stt->set_script(SttScript{});
    EXPECT_TRUE(eventually([&] {
      auto r = rig.stt->report();
      // No stop is called inside the loop: the capture that overflowed must let go of its models
      // by itself, before the next start.
      return r["M"].ended && r["K"].ended && live.load() == 0;
    })) << cycle << ": model sessions still alive: " << live.load();
  }
  (void)stop_capture(rig.ctx, false);
  std::filesystem::remove(model);
}

TEST(CaptureSession, SessionFailureTextsMapToIssues) {
  struct Case {
    std::string text;
    const char* code;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"STT reconnect buffer reached 45 seconds without a persistence ACK", kIssueSttPersistenceFailed,
       kTextPersistenceFailed},
      {"STT startup buffer reached 45 seconds before meeting bind", kIssueAudioOverflow, kTextAudioOverflow},
      {"STT transport ended before buffered startup audio was acknowledged", kIssueAudioOverflow, kTextAudioOverflow},
      {"STT transport attached before meeting bind", kIssueSttPersistenceFailed, kTextTranscriptStopped},
      {"tone-shadow stopped", kIssueSttPersistenceFailed, kTextTranscriptStopped},
  };
  for (const auto& c : cases) {
    // The mapping works on the failure text alone. The two buffer overruns at startup count as
    // audio overflow, and texts without a message of their own, such as the last row, become a
    // stopped transcript.
    auto issue = map_session_failure(c.text);
    EXPECT_STREQ(issue.issue_code, c.code) << c.text;
    EXPECT_STREQ(issue.error, c.error) << c.text;
  }
  Rig rig;
  ASSERT_TRUE(start_capture(rig.ctx, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  // The script is changed after the start, so the failure reaches a capture that is already
  // running. It must stop by itself, without a call to stop.
  rig.stt->set_script(SttScript{.end_with = std::string("transcript control or persistence failed")});
  ASSERT_TRUE(eventually([&] { return !rig.status().running; }));
  EXPECT_EQ(rig.status().issue_code, kIssueSttPersistenceFailed);
  rig.stt->set_script(SttScript{});
  (void)stop_capture(rig.ctx, false);
}

TEST(CaptureSession, MuteDropsAudioAndMarksOneBoundary) {
  Rig rig;
  ASSERT_TRUE(start_capture(rig.ctx, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  auto mic = rig.system->wait_capture(1);
  // The switch is a shared object. It is fetched once under the state lock and can then be set
  // without it, as the user would do in mid-capture.
  auto mute = rig.state->with([](core::AppStateFields& f) { return f.mic_mute; });
  std::uint64_t pm = 0;
  Rig::feed(mic, 10, pm);
  ASSERT_TRUE(eventually([&] { return rig.stt->report()["M"].chunks >= 1; }));
  // Gives the chunks already under way time to reach the consumer before the mute.
  std::this_thread::sleep_for(30ms);
  mute->set(true);
  ASSERT_TRUE(eventually([&] { return rig.stt->report()["M"].mute_boundaries == 1; }));
  // The count is read only after the boundary has arrived. Taken earlier, it could miss that chunk
  // and make the check for dropped audio fail.
  const auto before = rig.stt->report()["M"].chunks;  // the partial chunk went out ahead of the boundary
  // The position runs on through the mute, as it does on a real device, so the audio after the
  // unmute follows at its true place.
  Rig::feed(mic, 20, pm);  // dropped
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.stt->report()["M"].chunks, before);
  mute->set(false);  // unmute alone: no second boundary
  Rig::feed(mic, 10, pm);
  ASSERT_TRUE(eventually([&] { return rig.stt->report()["M"].chunks > before; }));
  EXPECT_EQ(rig.stt->report()["M"].mute_boundaries, 1u);
  // Muting drops the samples but does not take the microphone out of the intake: its bit, 1, is
  // still set.
  rig.state->with([](core::AppStateFields& f) { EXPECT_EQ(f.intake_channels->load() & 1, 1); });
  ASSERT_TRUE(stop_capture(rig.ctx, false));
  mute->set(false);
}

TEST(Watermark, AnswersByChannelState) {
  {
    Rig rig;  // no capture: nothing to ask, true at once
    EXPECT_TRUE(wait_for_stt_watermark(rig.ctx));
  }
  {
    Rig rig;
    ASSERT_TRUE(start_capture(rig.ctx, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    EXPECT_TRUE(wait_for_stt_watermark(rig.ctx));
    // Exactly one request per channel for one call.
    EXPECT_EQ(rig.stt->report()["M"].watermarks, 1u);
    EXPECT_EQ(rig.stt->report()["K"].watermarks, 1u);
    rig.stt->set_script(SttScript{.ack = SttScript::Ack::never});
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_for_stt_watermark(rig.ctx));
    // No model: the pipelines answer "speaking", so the wait goes on to 500 ms at most.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    // An acknowledgement after 250 ms is in time only because the missing model counts as speech,
    // which extends the wait to 500 ms.
    rig.stt->set_script(SttScript{.ack = SttScript::Ack::late, .late_by = 250ms});
    EXPECT_TRUE(wait_for_stt_watermark(rig.ctx));
    rig.stt->set_script(SttScript{});
    ASSERT_TRUE(stop_capture(rig.ctx, false));
    EXPECT_TRUE(wait_for_stt_watermark(rig.ctx));  // after the stop: no channel asked
  }
  {
    // A queue with four requests waiting refuses the fifth.
    Rig rig;
    // The receiver is held but never read, so the four requests stay in the queue.
    auto [tx, rx] = core::new_watermark_request_queue(4);
    for (int i = 0; i < 4; ++i) {
      auto [s, sr] = runtime::oneshot_channel<bool>();
      auto [a, ar] = runtime::oneshot_channel<runtime::Unit>();
      ASSERT_EQ(tx.try_send(core::WatermarkRequest{std::move(s), std::move(a)}), runtime::SendResult::sent);
    }
    rig.state->with([&](core::AppStateFields& f) {
      // Only the microphone is marked as running, so its full queue alone decides the answer. The
      // refusal counts as no acknowledgement.
      f.mic_ok = true;
      f.mic_watermark = tx;
    });
    EXPECT_FALSE(wait_for_stt_watermark(rig.ctx));
  }
}

TEST(Watermark, DeadlinesFollowTheSpeechReplies) {
  // Each channel's pipeline, played by the test on a manual clock: its speech reply (at the start,
  // dropped, or none within 50 ms) and when its acknowledgement comes. An acknowledgement is only
  // ever given before the deadline the command is waiting for; a late one is simply never given.
  enum class Speech { quiet, speaking, dropped, none };
  struct Channel {
    Speech speech;
    std::optional<int> ack_ms;  // absent: never
    bool ack_dropped = false;
  };
  struct Case {
    const char* name;
    Channel m, k;
    bool answer, speech_active;
    // The first deadline: 50 ms when both channels report quiet, 150 ms when any reply counts as
    // speech. Only speech lets the wait go on past it, up to 500 ms in all.
    int soft_ms;
    bool waited_500;  // the command waited the full 500 ms
  };
  const std::vector<Case> cases = {
      {"quiet, acknowledged within 50 ms", {Speech::quiet, 0}, {Speech::quiet, 30}, true, false, 50, false},
      {"quiet and unacknowledged: no extension", {Speech::quiet, 0}, {Speech::quiet, std::nullopt}, false, false, 50,
       false},
      {"speech extends the wait: 300 ms is in time", {Speech::speaking, 0}, {Speech::quiet, 300}, true, true, 150,
       false},
      {"speech, never acknowledged", {Speech::speaking, 0}, {Speech::quiet, std::nullopt}, false, true, 150, true},
      {"a pipeline too busy to answer counts as speech", {Speech::none, 120}, {Speech::quiet, 0}, true, true, 150,
       false},
      {"a dropped speech reply counts as speech", {Speech::dropped, 0}, {Speech::quiet, 0}, true, true, 150, false},
      {"a dropped acknowledgement is no acknowledgement", {Speech::quiet, 0}, {Speech::quiet, 0, true}, false, false,
       50, false},
  };
  for (const auto& c : cases) {
    virel::testing::LogCapture logs;
    auto clock = std::make_shared<runtime::ManualClock>();
    CaptureContext ctx;
    ctx.state = std::make_shared<core::AppState>();
    ctx.clock = clock;
    auto [mtx, mrx] = core::new_watermark_request_queue(4);
    auto [ktx, krx] = core::new_watermark_request_queue(4);
    ctx.state->with([&](core::AppStateFields& f) {
      f.mic_ok = f.loopback_ok = true;
      f.mic_watermark = mtx;
      f.loopback_watermark = ktx;
    });
    // The command blocks until it has its answer, so it runs on a thread of its own while the test
    // plays the pipelines.
    auto answer = std::async(std::launch::async, [&ctx] { return wait_for_stt_watermark(ctx); });
    // Whatever happens below, the command reaches its deadlines before its future goes away.
    struct EndsAnyway {
      std::future<bool>& answer;
      runtime::ManualClock& clock;
      // A failed assertion leaves the function early, and the destructor of a future from
      // std::async waits for its thread. Nobody would then move the manual clock, so this guard
      // does. It is declared after the future and so destroyed before it. After get() the future
      // is no longer valid and the loop is skipped.
      ~EndsAnyway() {
        while (answer.valid() && answer.wait_for(20ms) != std::future_status::ready) clock.advance(1s);
      }
    } ends_anyway{answer, *clock};
    struct Held {
      Channel script;
      core::WatermarkRequest request;
    };
    std::vector<Held> held;
    for (auto [rx, script] : {std::pair{&mrx, c.m}, std::pair{&krx, c.k}}) {
      // The real clock is used here, because the manual one stands still and could never time out.
      auto got = rx->recv_until(*runtime::real_clock(), runtime::real_clock()->now_steady() + 3s);
      ASSERT_EQ(got.status, runtime::RecvStatus::item) << c.name;
      held.push_back({script, std::move(*got.value)});
    }
    for (auto& h : held) {
      // For none, nothing is sent and the sender stays alive in the held request, so the command
      // sees silence. Replacing the sender, as below, closes the channel instead, which it can
      // tell at once.
      if (h.script.speech == Speech::quiet || h.script.speech == Speech::speaking)
        h.request.speech_reply.send(h.script.speech == Speech::speaking);
      else if (h.script.speech == Speech::dropped)
        h.request.speech_reply = runtime::OneShotSender<bool>();
    }
    // Pointers into the vector are fine from here on, since nothing more is added to it.
    std::vector<Held*> by_time;
    for (auto& h : held)
      if (h.script.ack_ms) by_time.push_back(&h);
    // Earliest first, because the clock can only go forward.
    std::sort(by_time.begin(), by_time.end(), [](Held* a, Held* b) { return *a->script.ack_ms < *b->script.ack_ms; });
    int now_ms = 0;
    for (Held* h : by_time) {
      if (*h->script.ack_ms > now_ms) {
        // The command must already be waiting on the clock, or it could read its start time after
        // the jump and count its deadlines from there.
        ASSERT_TRUE(clock->wait_for_waiters(1, 3000ms)) << c.name;
        clock->advance(std::chrono::milliseconds(*h->script.ack_ms - now_ms));
        now_ms = *h->script.ack_ms;
      }
      // Overwriting the sender destroys the old one unsent, which the command must not take for an
      // acknowledgement.
      if (h->script.ack_dropped) h->request.ack_reply = runtime::OneShotSender<runtime::Unit>();
      else h->request.ack_reply.send(runtime::Unit{});
    }
    // Small steps from here: the command answers at the first deadline it reaches.
    while (answer.wait_for(20ms) != std::future_status::ready) clock->advance(10ms);
    EXPECT_EQ(answer.get(), c.answer) << c.name;
    auto records = logs.with_message("stt_phase help_watermark");
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].field("channel_count"), "2") << c.name;
    EXPECT_EQ(records[0].field("speech_active"), c.speech_active ? "true" : "false") << c.name;
    EXPECT_EQ(records[0].field("soft_ms"), std::to_string(c.soft_ms)) << c.name;
    EXPECT_EQ(records[0].field("all_acked"), c.answer ? "true" : "false") << c.name;
    EXPECT_EQ(std::stoi(records[0].field("elapsed_ms")) >= 500, c.waited_500) << c.name;
  }
}

TEST(DurationCap, StopsAtTheCapOrEndsOnItsSignal) {
  auto clock = std::make_shared<runtime::ManualClock>();
  Rig rig;
  rig.ctx.clock = clock;
  // The state is filled by hand, as the cap is tested alone, without devices or a pipeline.
  rig.state->with([](core::AppStateFields& f) { f.running = f.mic_ok = f.loopback_ok = true; });
  {
    auto [tx, rx] = runtime::oneshot_channel<runtime::Unit>();
    // The receiver can only be moved, first into the lambda and then on into the call, and the
    // second move is why the lambda is mutable.
    std::thread cap([&, r = std::move(rx)]() mutable { capture_duration_cap(rig.ctx, 60, std::move(r)); });
    ASSERT_TRUE(clock->wait_for_waiters(1, 3000ms));
    tx.send(runtime::Unit{});
    cap.join();
    // The signal ends the cap before its time, and the capture it watched is left running.
    EXPECT_TRUE(rig.status().running);
  }
  auto [tx, rx] = runtime::oneshot_channel<runtime::Unit>();
  std::thread cap([&, r = std::move(rx)]() mutable { capture_duration_cap(rig.ctx, 60, std::move(r)); });
  ASSERT_TRUE(clock->wait_for_waiters(1, 3000ms));
  clock->advance(59s);
  // A short real pause gives a cap that fires too early the chance to show itself before the
  // check.
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(rig.status().running);
  clock->advance(1s);
  // After the join the cap has done its work, so the status can be checked without polling.
  cap.join();
  EXPECT_EQ(rig.status(), (core::CaptureStatus{false, false, false, duration_limit_text(60), kIssueDurationLimit}));
}
