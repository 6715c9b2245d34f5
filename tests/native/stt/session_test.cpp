// Channel sessions against the stand-in's relay on a manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "log_capture.hpp"
#include "scripted_socket.hpp"
#include "session_harness.hpp"

namespace {

using namespace std::chrono_literals;
using virel::testing::SessionHarness;
using nlohmann::json;

// Runs channel sessions from start to final result against a relay whose behaviour each test
// scripts, then compares what the relay recorded with what the session reported. A test usually
// scripts the relay, starts the clock driver and the session, pushes 50 ms chunks, closes the
// queue and waits for the result. The relay's list of attempts shows connections, queries, frame
// positions and texts, while the harness collects window events, journal frames and reconnect
// reports. The later tests replace the connection with a scripted socket, so that a close lands
// during one chosen send. Scripts must be in place before the session connects.
json attempts_when(SessionHarness& h, int count, bool ended = false) {
  auto got = virel::testing::wait_relay_attempts(*h.service, count, ended, 20s);
  EXPECT_TRUE(got) << got.error();
  return got ? *got : json::array();
}

// Adds up the frames of the attempts so far, so the number keeps growing over reconnects and
// replays. Returns -1 when the relay cannot be asked, which stays below any count waited for and
// makes wait_frames poll again.
int frames_received(SessionHarness& h) {
  auto got = virel::testing::relay_attempts(*h.service);
  if (!got) return -1;
  int n = 0;
  for (const auto& a : *got)
    if (a.contains("frames")) n += static_cast<int>(a["frames"].size());
  return n;
}

// Polls in real time, 2000 rounds of 10 ms or about 20 s, because the relay runs outside the
// manual clock. The count is a total over the attempts: after a drop at 20 frames, waiting for 40
// means 20 more on the new connection.
bool wait_frames(SessionHarness& h, int count) {
  for (int i = 0; i < 2000; ++i) {
    if (frames_received(h) >= count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Chunk i starts at i * 50 ms and the range leaves out its upper end, so (0, 30) gives 0, 50, ...
// 1450. Comparing whole lists catches lost, repeated and reordered chunks at once.
std::vector<std::uint64_t> expected_positions(int from, int to) {
  std::vector<std::uint64_t> out;
  for (int i = from; i < to; ++i) out.push_back(static_cast<std::uint64_t>(i) * 50);
  return out;
}

// The queue is closed before the session starts, so there is nothing to send. That counts as
// success, and the empty attempt list proves that the session looked at the queue before it opened
// a connection.
TEST(SttSession, QueueClosedBeforeAnyAudioEndsCleanlyWithoutASocket) {
  virel::testing::LogCapture logs;
  SessionHarness h;
  h.close_queue();
  h.start();
  auto result = h.wait_result();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << result->error();
  EXPECT_EQ(logs.with_message("tone-shadow pipeline closed before new audio").size(), 1u);
  auto attempts = virel::testing::relay_attempts(*h.service);
  ASSERT_TRUE(attempts);
  EXPECT_TRUE(attempts->empty());
}

TEST(SttSession, StreamsDrainsAndEndsAcknowledged) {
  virel::testing::LogCapture logs;
  SessionHarness h;
  h.start_driver();
  h.start();
  h.push(30);
  // Waiting for the frames before closing the queue makes this an end after live streaming, not a
  // backlog sent during the drain.
  ASSERT_TRUE(wait_frames(h, 30));
  h.close_queue();
  auto result = h.wait_result();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << result->error();

  // Asks for the attempt in its ended state, since the end marker and the last frames are complete
  // only then.
  auto attempts = attempts_when(h, 1, true);
  ASSERT_EQ(attempts.size(), 1u);
  const auto& a = attempts[0];
  EXPECT_EQ(a["query"]["speaker"], "M");
  EXPECT_EQ(a["query"]["meeting_id"], "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(a["query"]["languages"], "en,ru");
  EXPECT_EQ(a["query"]["timeline"], "capture-v2");
  // The microphone channel must not send the diarization keys, which the system channel test
  // expects, and a first attempt has nothing to name in replay_of.
  EXPECT_FALSE(a["query"].contains("diarization"));
  EXPECT_FALSE(a["query"].contains("replay_of"));
  EXPECT_EQ(a["headers"]["X-App-Secret"], "app-secret");
  EXPECT_EQ(a["headers"]["Authorization"], "Bearer access-token");
  EXPECT_EQ(h.positions(attempts), expected_positions(0, 30));
  EXPECT_EQ(a["texts"], json::array({"InputAudioEnd"}));
  EXPECT_EQ(h.connected->load(), 1);

  // Three results and the terminal delta reached the windows and the journal.
  auto deltas = h.events_named("tone-transcript-delta");
  // The relay answers after each ten frames, so 30 frames give three results, the first with the
  // word "w10". The fourth delta is the terminal one, with finished set and a null error code.
  ASSERT_EQ(deltas.size(), 4u);
  EXPECT_EQ(deltas[0].second["tokens"][0]["text"], "w10");
  EXPECT_TRUE(deltas[0].second.contains("client_emit_unix_ms"));
  EXPECT_EQ(deltas[3].second["finished"], true);
  EXPECT_TRUE(deltas[3].second["error_code"].is_null());
  EXPECT_EQ(h.journal->frames.size(), 4u) << "three results and the finished (the readiness message is consumed)";
  EXPECT_EQ(logs.with_message_prefix("stt_eos outcome=ack").size(), 1u);
  // An acknowledged end leaves no audio in doubt, so no recovery warning may reach the windows.
  EXPECT_TRUE(h.events_named("transcript-recovery-warning").empty());
}

// The second attempt delivers everything that was still queued, yet the session ends with an
// error. The first stream was lost without a persistence ACK, and a later good stream does not
// make up for that.
TEST(SttSession, DropMidSpeechReconnectsAndSendsBufferedAudioFirst) {
  SessionHarness h;
  ASSERT_TRUE(virel::testing::script_relay(*h.service, {{"drop_after_frames", 20}}));
  h.start_driver();
  h.start();
  h.push(20);
  // The second push waits until the drop has been reported, so those 20 chunks arrive while there
  // is no working connection and have to be held for the next one.
  ASSERT_TRUE(h.eventually([&] { return std::count(h.reconnecting.begin(), h.reconnecting.end(), true) >= 1; }));
  h.push(20);
  ASSERT_TRUE(wait_frames(h, 40));
  h.close_queue();
  auto result = h.wait_result();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "previous STT stream closed without a persistence ACK");

  auto attempts = attempts_when(h, 2, true);
  ASSERT_EQ(attempts.size(), 2u);
  // Each connection gets its own attempt id, while the capture generation stays the same because
  // the capture itself never stopped. Without replay_of the second attempt counts as a
  // continuation, not a repeat.
  EXPECT_NE(attempts[0]["query"]["attempt_id"], attempts[1]["query"]["attempt_id"]);
  EXPECT_EQ(attempts[0]["query"]["capture_generation"], attempts[1]["query"]["capture_generation"]);
  EXPECT_FALSE(attempts[1]["query"].contains("replay_of"));
  EXPECT_EQ(h.positions(attempts), expected_positions(0, 40)) << "every chunk, in order, once";
  auto warnings = h.events_named("transcript-recovery-warning");
  ASSERT_EQ(warnings.size(), 1u);
  // The 20 chunks sent before the drop are 1000 ms of audio. The relay had reported progress at
  // ten frames, 500 ms, so the other 500 ms are announced as unprocessed.
  EXPECT_EQ(warnings[0].second.dump(), R"({"channel":"M","unprocessed_audio_ms":500})");
  auto reports = h.reconnect_reports();
  auto first_true = std::find(reports.begin(), reports.end(), true);
  ASSERT_NE(first_true, reports.end()) << "reconnecting was reported";
  EXPECT_EQ(std::count(reports.begin(), first_true, true), 0);
  // The search starts at the first true, so a false reported before the drop cannot pass for the
  // recovery.
  EXPECT_NE(std::find(first_true, reports.end(), false), reports.end()) << "recovered once the new socket was ready";
  EXPECT_EQ(reports.back(), false);
}

// Refusals fall into two groups. Status 429 is temporary and leads to another attempt, while
// status 404 and close code 1008 end the session with the same rejection error.
TEST(SttSession, HandshakeRefusals) {
  {
    SessionHarness h;
    ASSERT_TRUE(virel::testing::script_relay(*h.service, {{"handshake_status", 429}}));
    h.start_driver();
    h.start();
    h.push(10);
    ASSERT_TRUE(wait_frames(h, 10));
    h.close_queue();
    auto result = h.wait_result();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result) << result->error();
    // A refused handshake is recorded as an attempt too, so two are expected: the 429 and the one
    // that carried the audio.
    auto attempts = attempts_when(h, 2);
    EXPECT_EQ(attempts[0]["refused"], 429);
    // The refused attempt took no audio, so the ten chunks appear once and start at position 0.
    EXPECT_EQ(h.positions(attempts), expected_positions(0, 10));
  }
  {
    SessionHarness h;
    ASSERT_TRUE(virel::testing::script_relay(*h.service, {{"handshake_status", 404}}));
    h.start_driver();
    h.start();
    h.push(1);
    // The queue stays open here: the session has to end because of the refusal, not because the
    // capture stopped.
    auto result = h.wait_result();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), "STT transport authorization or ownership rejected");
  }
  {
    SessionHarness h;
    json ready_close = {{"ready", "none"}, {"close_after_frames", 1}, {"close_code", 1008}, {"close_reason", "denied"}};
    ASSERT_TRUE(virel::testing::script_relay(*h.service, ready_close));
    h.start_driver();
    h.start();
    h.push(1);
    auto result = h.wait_result();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), "STT transport authorization or ownership rejected") << "a policy close in the main loop";
  }
}

// Relay messages that report an error are final even though the connection itself still works. The
// queue is never closed, so the session must end by itself, and the error text tells a persistence
// failure from a provider failure.
TEST(SttSession, ResultErrorsEndTheSession) {
  struct Case {
    json result;
    std::string error;
  } cases[] = {
      {{{"type", "persist_error"}}, "transcript control or persistence failed"},
      {{{"type", "error"}, {"error_type", "unauthenticated"}, {"error_code", 401}}, "STT provider session ended unexpectedly"},
  };
  for (const auto& c : cases) {
    SessionHarness h;
    // The silent mode keeps the relay from adding results of its own, so the scripted message
    // after the second frame is the first one the session has to judge.
    json script = {{"mode", "silent"}, {"results", json::array({{{"after_frames", 2}, {"json", c.result}}})}};
    ASSERT_TRUE(virel::testing::script_relay(*h.service, script));
    h.start_driver();
    h.start();
    h.push(3);
    auto result = h.wait_result();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), c.error);
  }
}

TEST(SttSession, JournalFailureEndsTheSessionWithItsError) {
  SessionHarness h;
  h.journal->fail_with = "recovery journal requires reopening";
  h.start_driver();
  h.start();
  // Twelve chunks are enough to bring the relay's first result, which comes after ten frames.
  // Writing that result is what fails.
  h.push(12);
  auto result = h.wait_result();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "recovery journal requires reopening");
  // The journal write comes before the window event. If the order were turned round, users could
  // see words that the journal had never stored.
  EXPECT_TRUE(h.events_named("tone-transcript-delta").empty()) << "a result that was not journalled is not shown";
}

// Once the queue is closed, the session may reconnect one last time to deliver what it still
// holds. When that fails too, it must give up and not go on retrying with nobody recording.
TEST(SttSession, OneFinalReconnectAfterTheCaptureStopped) {
  SessionHarness h;
  // The entries are used up one per connection: a drop after five frames, then refusals. There is
  // one refusal more than the permitted attempts need, so a forbidden extra attempt would be
  // refused as well and still show in the count.
  ASSERT_TRUE(virel::testing::script_relay(*h.service, json::array({{{"drop_after_frames", 5}}, {{"handshake_status", 503}},
                                                                   {{"handshake_status", 503}}, {{"handshake_status", 503}}})));
  h.start_driver();
  h.start();
  h.push(5);
  // The capture stops while the session backs off after the drop.
  ASSERT_TRUE(h.eventually([&] { return std::count(h.reconnecting.begin(), h.reconnecting.end(), true) >= 1; }));
  h.push(3);
  h.close_queue();
  auto result = h.wait_result();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "final STT reconnect failed after capture stopped without a persistence ACK");
  auto attempts = attempts_when(h, 2);
  // Three is the upper limit because a retry may already have been refused before the queue
  // closed. The drop, that retry and the final reconnect make three.
  EXPECT_LE(attempts.size(), 3u) << "one reconnect after the queue closed, no more";
}

// Speech goes out and no token comes back. The session ends the silent attempt in an orderly way,
// opens a second one marked as its replay and sends the same ten chunks again, which makes 20
// frames in all.
TEST(SttSession, InitialTokenStallIsDrainedAndReplayed) {
  virel::testing::LogCapture logs;
  SessionHarness h;
  // The script holds one entry, so only the first attempt is silent. The replay meets the relay's
  // normal behaviour and gets words after ten frames.
  ASSERT_TRUE(virel::testing::script_relay(*h.service, {{"mode", "silent"}}));
  h.start_driver();
  h.start();
  h.push(10, virel::audio::kSpeechYes);
  auto attempts = attempts_when(h, 2);
  ASSERT_TRUE(wait_frames(h, 20));
  ASSERT_TRUE(h.eventually([&] {
    return std::any_of(h.events.begin(), h.events.end(), [](const auto& e) { return !e.second["tokens"].empty(); });
  })) << "the replayed attempt's first words";
  h.close_queue();
  auto result = h.wait_result();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << result->error();

  // The earlier list was taken while the second attempt was still running, so it is fetched again
  // once the attempts have ended.
  attempts = attempts_when(h, 2, true);
  ASSERT_EQ(attempts.size(), 2u);
  // The stalled stream still received the end marker: it was drained and not just cut off.
  EXPECT_EQ(attempts[0]["texts"], json::array({"InputAudioEnd"}));
  // The replay names the attempt it repeats. Together with the unchanged capture generation this
  // tells repeated audio from new audio at the same positions.
  EXPECT_EQ(attempts[1]["query"]["replay_of"], attempts[0]["query"]["attempt_id"]);
  EXPECT_EQ(attempts[1]["query"]["capture_generation"], attempts[0]["query"]["capture_generation"]);
  auto positions = h.positions(attempts);
  auto expected = expected_positions(0, 10);
  expected.insert(expected.end(), expected.begin(), expected.end());
  EXPECT_EQ(positions, expected) << "the stalled attempt's audio goes out again";
  EXPECT_EQ(logs.with_message("stt_initial_token_recovery").size(), 1u);
  auto reports = h.reconnect_reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), false) << "recovered at the first token";
  EXPECT_NE(std::find(reports.begin(), reports.end(), true), reports.end());
}

// After 300 s without sound the system channel drains its stream and keeps no connection open
// until a chunk with sound arrives. That drain is acknowledged, so the session can still end
// successfully.
TEST(SttSession, SystemChannelSleepsWhenIdleAndWakesOnSound) {
  virel::testing::LogCapture logs;
  SessionHarness h(virel::stt::kSystemChannel);
  h.start_driver();
  h.start();
  h.push(10);
  ASSERT_TRUE(wait_frames(h, 10));
  ASSERT_TRUE(h.eventually([&] { return h.events.size() >= 1; }));
  // The driver is stopped so that the test alone moves the clock. Waiting for a waiter first makes
  // sure the session is already sleeping on the clock when it jumps 301 s, just past the 300 s
  // idle limit.
  h.stop_driver();
  ASSERT_TRUE(h.clock->wait_for_waiters(1, 5000ms));
  h.clock->advance(301s);
  h.start_driver();
  bool slept = h.eventually([&] { return !logs.with_message("stt system channel idle for 300s; draining before sleep").empty(); });
  // On failure the captured log is printed, since a missing message alone does not show what the
  // session did in its place.
  if (!slept)
    for (const auto& r : logs.records()) ADD_FAILURE() << r.message;
  ASSERT_TRUE(slept);
  // The first attempt must have ended before more audio is pushed, or the new chunks could still
  // go out on the old connection.
  auto first = attempts_when(h, 1, true);
  EXPECT_EQ(first[0]["query"]["diarization"], "macos-v1");
  EXPECT_EQ(first[0]["query"]["diarization_context"], "continuous-v1");
  EXPECT_EQ(first[0]["texts"], json::array({"InputAudioEnd"}));
  h.push(15, virel::audio::kSpeechNo, /*silent=*/true);  // trimmed to the newest 10 (0.5 s)
  h.push(1);
  auto attempts = attempts_when(h, 2);
  // The first connection sent 10 frames. The second sends the 10 silent chunks that were kept plus
  // the waking one, so the total is 21, not the 26 that were pushed.
  ASSERT_TRUE(wait_frames(h, 10 + 11));  // the waking chunk after half a second of silence
  h.close_queue();
  auto result = h.wait_result();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << result->error();
}

// Nine odd messages arrive after the first frame. Six are dropped: broken JSON, values that are
// not objects, a numeric type and a string with a lone surrogate. The three of type "soniox" have
// wrong fields but still pass as results, and the session ends successfully.
TEST(SttSession, MalformedRelayMessagesAreSkipped) {
  SessionHarness h;
  json results = json::array();
  for (const char* text : {"{bad", "[]", "5", "null", R"({"type":5})", R"({"type":"soniox","tokens":"x"})",
                           R"({"type":"soniox","tokens":[1,null,{"text":7},{"text":""}],"total_audio_proc_ms":-3})",
                           R"({"type":"soniox","message_seq":{"a":[1]},"stream_id":[],"timeline":false})",
                           "\"\\ud800\""}) {
    results.push_back({{"after_frames", 1}, {"text", text}});
  }
  json script = {{"mode", "silent"}, {"results", results}};
  ASSERT_TRUE(virel::testing::script_relay(*h.service, script));
  h.start_driver();
  h.start();
  h.push(3);
  ASSERT_TRUE(wait_frames(h, 3));
  h.close_queue();
  auto result = h.wait_result();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << result->error();
  EXPECT_EQ(h.events_named("tone-transcript-delta").size(), 4u) << "three odd results and the terminal delta";
}

// A watermark is a marker in the audio queue that is answered once the audio ahead of it has been
// processed. The test covers the case with no audio ahead and the case with ten chunks ahead.
TEST(SttSession, WatermarksAreAnsweredOnceTheAudioBeforeThemIsProcessed) {
  SessionHarness h;
  h.start_driver();
  h.start();
  auto [early_tx, early_rx] = virel::runtime::oneshot_channel<virel::runtime::Unit>();
  ASSERT_EQ(h.sender.try_send(virel::audio::SttWatermark{std::move(early_tx)}), virel::runtime::SendResult::sent);
  // The deadline is on the real clock. The harness clock is moved by the driver and could run past
  // a limit long before the answer had a fair chance to arrive.
  ASSERT_EQ(early_rx.wait_until(*virel::runtime::real_clock(), std::chrono::steady_clock::now() + 10s),
            virel::runtime::OneShotState::value)
      << "nothing sent yet: answered at once";
  h.push(10);
  auto [tx, rx] = virel::runtime::oneshot_channel<virel::runtime::Unit>();
  // The marker is queued behind ten chunks, and the relay's first result comes after exactly ten
  // frames, so that result is what releases it.
  ASSERT_EQ(h.sender.try_send(virel::audio::SttWatermark{std::move(tx)}), virel::runtime::SendResult::sent);
  EXPECT_EQ(rx.wait_until(*virel::runtime::real_clock(), std::chrono::steady_clock::now() + 20s),
            virel::runtime::OneShotState::value)
      << "answered when the relay acknowledged the 500 ms before it";
  h.close_queue();
  auto result = h.wait_result();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << result->error();
}

}  // namespace

namespace {

// Each case lets the stream work normally and breaks only the answer to the end marker: no answer,
// a dropped connection, an error message, or a receipt for another attempt. The session adds the
// drain prefix to the cause, so the reason stays readable in the final error.
TEST(SttSessionDrain, FailuresAtTheEndOfTheStream) {
  struct Case {
    json script;
    std::string error;
  } cases[] = {
      {{{"on_eos", "silent"}}, "Soniox persistence drain failed: Soniox EOS drain timed out before finished"},
      {{{"on_eos", "drop"}}, "Soniox persistence drain failed: Soniox stream ended before finished"},
      {{{"on_eos", "error"}}, "Soniox persistence drain failed: Soniox ended before a successful final response (503)"},
      {{{"eos_receipt", {{"protocol", "capture-attempt-v1"}, {"attempt_id", "someone-else"}, {"state", "complete_empty"},
                         {"saved_tokens", 0}}}},
       "Soniox persistence drain failed: STT attempt receipt identity does not match"},
  };
  for (const auto& c : cases) {
    virel::testing::LogCapture logs;
    SessionHarness h;
    ASSERT_TRUE(virel::testing::script_relay(*h.service, c.script));
    h.start_driver();
    h.start();
    h.push(10);
    ASSERT_TRUE(wait_frames(h, 10));
    // One result has arrived before the queue is closed, so the stream is known to work and the
    // failure can only come from its end.
    ASSERT_TRUE(h.eventually([&] { return !h.events.empty(); }));
    h.close_queue();
    auto result = h.wait_result();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    if (c.script.contains("on_eos") && c.script["on_eos"] == "drop" && result->error().find("EOS send failed") != std::string::npos) {
      // The relay may drop the connection while the end-of-input frame's write is still being
      // confirmed: the send then fails instead; both are the same lost stream.
      EXPECT_TRUE(result->error().starts_with("Soniox persistence drain failed: Soniox EOS send failed: ")) << result->error();
    } else {
      EXPECT_EQ(result->error(), c.error);
    }
    if (c.script.contains("on_eos") && c.script["on_eos"] == "silent") {
      auto timed_out = logs.with_message("drain: timeout waiting for finished");
      ASSERT_EQ(timed_out.size(), 1u);
      // The drain limit runs on the manual clock, so 30000 ms pass without the test waiting half a
      // minute.
      EXPECT_EQ(timed_out[0].field("drain_ms"), "30000");
    }
    if (c.script.contains("on_eos") && c.script["on_eos"] == "error") {
      // Even a failed end produces a terminal delta. It has finished set to false and carries the
      // relay's error code, so the windows learn that no more words will come.
      auto terminal = h.events_named("tone-transcript-delta").back().second;
      EXPECT_EQ(terminal["finished"], false);
      EXPECT_EQ(terminal["error_code"], 503);
    }
  }
}

// When the idle drain loses its ACK, the session logs it and carries on, because the results are
// already in the journal. The loss is only put off: the final result still reports the missing
// ACK.
TEST(SttSessionDrain, IdleSystemChannelToleratesALostAckWithADurableJournal) {
  virel::testing::LogCapture logs;
  SessionHarness h(virel::stt::kSystemChannel);
  ASSERT_TRUE(virel::testing::script_relay(*h.service, {{"on_eos", "drop"}}));
  h.start_driver();
  h.start();
  h.push(10);
  ASSERT_TRUE(wait_frames(h, 10));
  ASSERT_TRUE(h.eventually([&] { return !h.events.empty(); }));
  h.stop_driver();
  ASSERT_TRUE(h.clock->wait_for_waiters(1, 5000ms));
  h.clock->advance(301s);
  h.start_driver();
  ASSERT_TRUE(h.eventually([&] {
    return !logs.with_message("idle EOS transport lost its ACK; continuing with durable transcript journal").empty();
  }));
  h.close_queue();
  auto result = h.wait_result();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "previous STT stream closed without a persistence ACK");
}

}  // namespace

// How an attempt ends when the relay closes or drops the stream at awkward moments, against a
// scripted socket that decides exactly when the relay's close arrives.
namespace {

using virel::testing::ScriptedSocket;
namespace ws = virel::ws;

// One scripted socket per attempt. A second attempt cannot be built, so a reconnect shows as its
// own error text ("tone-shadow build request: …").
struct ScriptedRelay {
  // Copied into the socket when it is created, so it has to be set before the session connects.
  ScriptedSocket::Reaction reaction;

  // Puts a factory for scripted sockets in place of the harness's connect function. The stored
  // function keeps a pointer to this object, so declare the relay before the harness, which makes
  // it outlive the harness.
  void install(SessionHarness& h) {
    auto clock = h.clock;
    h.connect = [this, clock](ws::ConnectRequest,
                              std::function<void()> on_change) -> virel::Result<std::shared_ptr<ws::WebSocket>> {
      std::lock_guard lock(mutex_);
      if (!sockets_.empty()) return virel::fail("no second attempt");
      auto socket = std::make_shared<ScriptedSocket>(std::move(on_change), clock, reaction);
      // The readiness message is queued before the socket is handed over, so the session does not
      // have to wait for the relay to become ready.
      socket->deliver_text(R"({"type":"ready","timeline":"capture-v2"})");
      sockets_.push_back(socket);
      return std::shared_ptr<ws::WebSocket>(socket);
    };
  }
  std::size_t attempts() {
    std::lock_guard lock(mutex_);
    return sockets_.size();
  }
  // Returns the sends of the first and only socket, or an empty list if the session has not
  // connected. The lock is needed because the session may be connecting while the test reads.
  std::vector<ScriptedSocket::Sent> sent() {
    std::lock_guard lock(mutex_);
    return sockets_.empty() ? std::vector<ScriptedSocket::Sent>{} : sockets_.front()->sent();
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<ScriptedSocket>> sockets_;
};

// Builds a result with one final token and the total of audio processed so far. The number is a
// running total, not the length of the newest chunk.
std::string words_result(std::uint64_t processed_ms) {
  return json{{"type", "soniox"},
              {"tokens", json::array({{{"text", "hi"}, {"is_final", true}}})},
              {"total_audio_proc_ms", processed_ms}}
      .dump();
}

// The relay ends the stream right after "InputAudioEnd": the drain must stop there, not wait
// out its 30 s window (which held a capture's stop and the next attempt back by 30 s).
TEST(SttSessionRelayEnd, AStreamEndingDuringTheDrainEndsItAtOnce) {
  struct Case {
    const char* name;
    std::function<void(ScriptedSocket&)> end;
  } cases[] = {
      {"close frame followed by the end of the stream", [](ScriptedSocket& s) { s.close_from_relay(1000, "", true); }},
      {"close frame, socket closed, nothing after it", [](ScriptedSocket& s) { s.close_from_relay(1000, "", false); }},
      {"dropped connection", [](ScriptedSocket& s) { s.drop(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRelay relay;
    // The end is triggered from inside the send of the marker, and the send itself succeeds. The
    // session therefore has to notice the end from the socket, not from a failed write.
    relay.reaction = [&c](ScriptedSocket& s, const ScriptedSocket::Sent& sent) -> virel::Status {
      if (sent.kind == ws::OutgoingKind::text && sent.payload == "InputAudioEnd") c.end(s);
      return {};
    };
    SessionHarness h;
    relay.install(h);
    h.start_driver();
    h.start();
    h.push(5);
    h.close_queue();
    auto result = h.wait_result();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), "Soniox persistence drain failed: Soniox stream ended before finished");
    auto sent = relay.sent();
    auto eos = std::find_if(sent.begin(), sent.end(), [](const auto& m) { return m.payload == "InputAudioEnd"; });
    ASSERT_NE(eos, sent.end());
    // Both times come from the manual clock. A drain that waited for its limit would show about 30
    // s here, so 5 s separates the two outcomes clearly.
    EXPECT_LT(h.clock->now_steady() - eos->at, 5s) << "the drain waited for its deadline";
    EXPECT_EQ(relay.attempts(), 1u);
  }
}

// A policy close (1008) that arrives while a send is pending cancels that send; the close still
// decides: the session ends as rejected instead of reconnecting.
TEST(SttSessionRelayEnd, APolicyCloseWinsOverTheSendItCancelled) {
  struct Case {
    const char* name;
    ws::OutgoingKind kind;
    int index;  // which send of that kind the close arrives during
  } cases[] = {
      {"the first chunk (wake tail)", ws::OutgoingKind::binary, 0},
      {"a live chunk in the main loop", ws::OutgoingKind::binary, 2},
      {"the keepalive ping", ws::OutgoingKind::ping, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRelay relay;
    // Both counters start again for each case, because the relay and the session are new each
    // time.
    int seen = 0, binary = 0;
    relay.reaction = [&](ScriptedSocket& s, const ScriptedSocket::Sent& sent) -> virel::Status {
      // The counter moves only when the kind matches, as the second test is skipped otherwise.
      // Index 2 with binary sends therefore means the third chunk, after two that went through.
      if (sent.kind == c.kind && seen++ == c.index) {
        // The close is delivered before the send reports its failure, so the session has both in
        // hand. Judging the failed send alone would lead to a reconnect.
        s.close_from_relay(1008, "denied", true);
        return virel::fail("Operation canceled");
      }
      if (sent.kind == ws::OutgoingKind::binary) {
        ++binary;
        // Each accepted chunk is answered at once with the new total, 50 ms, then 100 ms, so the
        // close is the only trouble the session meets.
        s.deliver_text(words_result(static_cast<std::uint64_t>(binary) * 50));
      }
      return {};
    };
    SessionHarness h;
    relay.install(h);
    h.start_driver();
    h.start();
    // A single chunk leaves the connection quiet afterwards, which gives the keepalive ping its
    // turn. The other cases need enough chunks to reach the chosen send.
    h.push(c.kind == ws::OutgoingKind::ping ? 1 : 5);
    auto result = h.wait_result();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), "STT transport authorization or ownership rejected");
    EXPECT_EQ(relay.attempts(), 1u) << "no reconnect after a policy close";
    // The queue is closed only after the result is in, so the end cannot be put down to a stopped
    // capture.
    h.close_queue();
  }
}

}  // namespace
