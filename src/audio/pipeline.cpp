/*
 * Runs one capture channel from start to verdict: audio frames are resampled, pass through the
 * voice gate and gain control, and are queued as chunks for a speech-to-text task. A single loop
 * polls its event sources in a fixed priority and sleeps on one shared waker when none has work.
 * Mute changes, gaps in capture time, watermarks and the end of the loop flush what the resampler
 * and the partial chunk still hold, so queued audio keeps its order relative to those events. When
 * the loop ends, the audio queue is closed first and the speech-to-text task is awaited after
 * that. The spawned form delivers the verdict through a one-shot channel, and a process-wide count
 * decides which pipeline trims the heap.
 */
#include "audio/pipeline.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "audio/gain.hpp"
#include "audio/resample.hpp"
#include "runtime/async_runtime.hpp"
#include "runtime/env.hpp"
#include "runtime/log.hpp"

namespace virel::audio {

using namespace std::chrono_literals;
using runtime::Unit;

namespace {

constexpr auto kStatsPeriod = 5s;

// Capture pipelines spawned and not yet ended, in the whole process.
std::atomic<int> running_pipelines{0};

// Takes the second number of statm, the resident size in pages, and scales it by the page size:
// 2560 pages of 4096 bytes give 2560 * 4 = 10240 KB. Returns 0 when the file cannot be opened or
// parsed.
long resident_kb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Every capture start loads a voice model per channel (a transient peak of well over ten MB each
// while the runtime builds the session) and runs it on whichever pool threads the capture got;
// those threads allocate from different glibc arenas, and an arena keeps what was freed in it
// mapped. Restart after restart (an overflow stops the capture, the overlay starts it again) the
// freed memory was left in more arenas and the process grew in steps that never came back, with
// the heap actually in use flat. Once the last pipeline has ended, the sessions and queues are
// gone: hand the freed pages back. Runs off the audio path: once per stop, and after each model load.
void release_freed_heap() {
#if defined(__GLIBC__)
  // The two reads of /proc are made only when the debug line will be written; the trim itself runs
  // either way.
  const bool logged = log::enabled(log::Level::debug, kCommandsLogTarget);
  const auto started = std::chrono::steady_clock::now();
  const long before = logged ? resident_kb() : 0;
  malloc_trim(0);
  if (!logged) return;
  const long after = resident_kb();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
  log::emit_with(log::Level::debug, kCommandsLogTarget,
                 {log::field("rss_before_kb", before), log::field("rss_after_kb", after),
                  log::field("elapsed_us", elapsed)},
                 "capture heap trimmed");
#endif
}

// The audio queue as the PCM step sees it.
class QueueChunkSender final : public SttChunkSender {
 public:
  // Keeps a reference, so the queue's sending end must stay in place and outlive this object.
  explicit QueueChunkSender(SttAudioSender& tx) : tx_(tx) {}
  std::expected<void, SendRefusal> try_send_chunk(SttAudioChunk&& chunk) override {
    switch (tx_.try_send(SttAudioMessage(std::move(chunk)))) {
      case runtime::SendResult::sent: return {};
      case runtime::SendResult::full: return std::unexpected(SendRefusal::full);
      case runtime::SendResult::closed: return std::unexpected(SendRefusal::closed);
    }
    return {};
  }

 private:
  SttAudioSender& tx_;
};

// Every result other than full reads as closed, so call it only once a send is known to have been
// refused.
std::string refusal_text(runtime::SendResult r) {
  return std::string(send_refusal_text(r == runtime::SendResult::full ? SendRefusal::full : SendRefusal::closed));
}

// The last mute word acted on, unpacked: the low bit is the muted flag and the bits above it are a
// version. Word 7 gives version 3, muted; word 8 gives version 4, not muted.
struct MuteSeen {
  std::uint64_t version = 0;
  bool muted = false;
};

// Good for a single run: the inputs are moved in, and start() fills the waker and task fields that
// loop() and finish() rely on. The object must not move after start(), because pcm_ and
// chunk_sender_ point at things it owns.
class Pipeline {
 public:
  explicit Pipeline(PipelineInputs in) : in_(std::move(in)) {}

  bool run() {
    start();
    loop();
    return finish();
  }

 private:
  std::string_view speaker() const { return speaker_text(in_.speaker); }

  // Builds the processing stages, starts the model load and attaches the speech-to-text channel.
  // Audio does not wait for the model: the gate begins without one and on_model_loaded() swaps it
  // later.
  void start() {
    resampler_ = new_channel_resampler(in_.rate, in_.channels);
    started_ = in_.clock->now_steady();
    waker_ = std::make_shared<runtime::Waker>();
    if (in_.model_path) {
      auto [tx, rx] = runtime::oneshot_channel<Result<std::unique_ptr<VadModel>>>();
      // Attached before the load is spawned, so even a load that ends at once finds the waker in
      // place.
      rx.set_waker(waker_);
      vad_loader_ = std::move(rx);
      auto sender = std::make_shared<runtime::OneShotSender<Result<std::unique_ptr<VadModel>>>>(std::move(tx));
      auto loader = in_.load_model ? in_.load_model : ModelLoader([](const std::filesystem::path& p) {
        return load_vad_blocking(p);
      });
      // The closure captures nothing of the pipeline object, only the shared sender and its own
      // loader and path, so a load that outlasts the pipeline touches no destroyed state.
      runtime::shared_runtime().spawn_blocking([sender, loader, path = *in_.model_path] {
        auto loaded = loader(path);
        // Building the model's session passes through well over ten MB of short-lived
        // allocations, which this pool thread's arena would keep for the whole meeting.
        release_freed_heap();
        sender->send(std::move(loaded));
      });
    }
    gate_ = new_vad_gate(nullptr);
    // The present mute word counts as already seen, so a channel that starts muted queues no
    // boundary for it; only later version changes do.
    const auto word = in_.mute->word();
    seen_ = {word >> 1, (word & 1) != 0};
    pcm_ = new_pcm_state(nullptr);
    gain_ = new_gain_control(in_.agc_requested);
    log::emit_with(log::Level::info, kCommandsLogTarget,
                   {log::field("speaker", speaker()), log::field("vad_loading", vad_loader_.has_value()),
                    log::field("agc_enabled", gain_.enabled), log::field("agc_target_rms", gain_.target_rms)},
                   "pipeline started");
    // Needs both the switch and in_.stt. Otherwise stt_tx_ and stt_task_ stay empty: frames are
    // still processed, but there is no queue to fill and no session to wait for.
    if (env::switch_on("VIREL_ASSISTANT_TONE_SHADOW") && in_.stt) {
      auto [tx, rx] = new_stt_audio_queue();
      stt_tx_ = std::move(tx);
      chunk_sender_ = std::make_unique<QueueChunkSender>(*stt_tx_);
      // A raw pointer into chunk_sender_; finish() clears it before the adapter is destroyed.
      pcm_.stt_sender = chunk_sender_.get();
      SttChannelAttach attach;
      attach.app = in_.app;
      attach.languages = in_.languages;
      attach.audio = std::move(rx);
      attach.meeting_id_cell = in_.meeting_id;
      attach.transport = in_.transport;
      attach.state = in_.state;
      attach.speaker = in_.speaker;
      attach.stt_ready_channels = in_.state->with([](core::AppStateFields& f) { return f.connected_channels; });
      stt_task_ = in_.stt->attach_channel(std::move(attach));
      stt_task_->done.set_waker(waker_);
      log::emit_with(log::Level::info, kCommandsLogTarget, {log::field("speaker", speaker())}, "tone-shadow enabled");
    } else {
      log::emit_with(log::Level::warn, kCommandsLogTarget, {log::field("speaker", speaker())},
                     "VIREL_ASSISTANT_TONE_SHADOW disabled → Soniox STT OFF for this channel (нет транскрипта)");
    }
    // All the sources share the waker, so one wait in loop() covers them. An event that came
    // before this point is not lost, since the loop polls everything once before it first sleeps.
    in_.mute->set_waker(waker_);
    in_.device_failed->set_waker(waker_);
    in_.overflow->set_waker(waker_);
    in_.stop.set_waker(waker_);
    in_.frames.set_waker(waker_);
    in_.watermarks.set_waker(waker_);
    next_tick_ = in_.clock->now_steady() + kStatsPeriod;
  }

  std::uint8_t speech() const { return speech_flag(gate_, vad_active_); }

  void stop_overflow() {
    stop_capture_with_reason(*in_.state, in_.emit, std::string(kTextAudioOverflow), std::string(kIssueAudioOverflow));
  }

  // Used when audio or a marker could not be passed on. Setting stt_failed_ makes finish() skip
  // its remaining sends and turns the verdict to false; the caller must then end the loop. Without
  // a stage the log line simply leaves that field out.
  void queue_overflowed(const std::string& error, std::optional<std::string_view> stage) {
    stt_failed_ = true;
    if (stage)
      log::emit_with(log::Level::error, kCommandsLogTarget,
                     {log::field("speaker", speaker()), log::field("error", error), log::field("stage", *stage)},
                     "STT audio queue overflowed");
    else
      log::emit_with(log::Level::error, kCommandsLogTarget, {log::field("speaker", speaker()), log::field("error", error)},
                     "STT audio queue overflowed");
    log::emit_with(log::Level::error, kCommandsLogTarget, {log::field("speaker", speaker())}, "capture_event audio_overflow");
    stop_overflow();
  }

  // A stage error without its text (the watermark's tail steps drop it unlogged).
  void queue_overflowed_stage_only(std::string_view stage) {
    stt_failed_ = true;
    log::emit_with(log::Level::error, kCommandsLogTarget, {log::field("speaker", speaker()), log::field("stage", stage)},
                   "STT audio queue overflowed");
    log::emit_with(log::Level::error, kCommandsLogTarget, {log::field("speaker", speaker())}, "capture_event audio_overflow");
    stop_overflow();
  }

  // Compares the mute word with the last one seen and, when a mute has begun since, flushes the
  // earlier speech and queues a boundary behind it. Returns whether the channel is muted now, or
  // an error when something could not be queued.
  Result<bool> push_mute_boundary() {
    const std::uint64_t word = in_.mute->word();
    const std::uint64_t version = word >> 1;
    const std::uint64_t delta = version - seen_.version;
    // Unmuting alone queues nothing, as the boundary went out when the mute began. From version 4
    // muted, word 10 (version 5, unmuted) gives delta 1 and no boundary. Word 13 (version 6,
    // muted) gives delta 2, which is treated as an unmute and a new mute between two looks, so a
    // boundary is due. From an unmuted state any change is enough.
    const bool due = delta != 0 && (!seen_.muted || delta >= 2);
    if (due) {
      // Speech said just before the mute goes out first: the resampler's tail and the partial
      // chunk are handed on ahead of the boundary (while muted both are empty).
      auto tail = resample_chunk(resampler_);
      // A fresh resampler, so that nothing from before the mute carries over into the audio after
      // it.
      resampler_ = new_channel_resampler(in_.rate, in_.channels);
      if (auto s = process_channel_audio(tail, gate_, gain_, pcm_); !s) return fail(s.error());
      // The partial chunk must be sent before reset_pcm_state() and before the boundary is queued;
      // in another order the last words would be lost or land on the wrong side of the mute.
      if (auto s = send_stt_chunk(pcm_, speech()); !s) return fail(s.error());
      reset_pcm_state(pcm_);
      vad_reset(gate_);
      if (stt_tx_) {
        auto r = stt_tx_->try_send(SttAudioMessage(SttMuteBoundary{}));
        if (r != runtime::SendResult::sent) return fail("STT mute boundary queue failed: " + refusal_text(r));
      }
    }
    // Reached only when the flush and the boundary succeeded. After an error the old version stays
    // in place, but stt_failed_ keeps finish() from trying again.
    seen_ = {version, (word & 1) != 0};
    return seen_.muted;
  }

  // Returns false when the loop must end.
  bool on_frame(AudioFrame frame) {
    // Set before the mute check, so a muted channel is also marked ready once its first frame
    // arrives.
    in_.pipeline_ready->fetch_or(channel_bit(in_.speaker));
    // Checked again although loop() has just done so: the mute may have changed between that check
    // and taking this frame.
    auto muted = push_mute_boundary();
    if (!muted) {
      queue_overflowed(muted.error(), "mute");
      return false;
    }
    // Muted frames are dropped without advancing next_frame_at_, so the first frame after an
    // unmute normally shows up as a gap below and starts a new resampler.
    if (*muted) return true;
    // Small timing jitter is snapped to the expected time. With 1000.0 ms expected, a frame
    // stamped 1000.6 ms counts as 1000.0 and continues the stream, while one stamped 1020 ms keeps
    // its time and is a gap. A frame marked with a discontinuity is not snapped.
    Instant effective = frame.captured_at;
    if (next_frame_at_ && frame.discontinuity == 0 && within_one_millisecond(frame.captured_at, *next_frame_at_))
      effective = *next_frame_at_;
    // Only a jump forward flushes. The audio before the gap goes out as its own chunk, so one
    // chunk does not join sound from both sides of the hole under a single timestamp.
    if (next_frame_at_ && effective > *next_frame_at_) {
      auto tail = resample_chunk(resampler_);
      Status s = process_channel_audio(tail, gate_, gain_, pcm_);
      if (s) s = send_stt_chunk(pcm_, speech());
      if (!s) {
        stt_failed_ = true;
        stop_overflow();
        return false;
      }
      resampler_ = new_channel_resampler(in_.rate, in_.channels);
    }
    next_frame_at_ = effective + samples_duration(frame.samples.size(), in_.rate, in_.channels);
    // Set when a chunk has no start time yet. The backlog is subtracted because samples still held
    // in the resampler come out ahead of this frame, and it must be read before resample_frame()
    // changes it.
    if (!pcm_.pcm_timestamp) pcm_.pcm_timestamp = effective - resampler_backlog(resampler_);
    auto out = resample_frame(resampler_, frame.samples);
    if (auto s = process_channel_audio(out, gate_, gain_, pcm_); !s) {
      queue_overflowed(s.error(), std::nullopt);
      return false;
    }
    return true;
  }

  // Pushes everything heard so far into the queue and places the marker behind it, so the
  // acknowledgement is tied to audio already queued. The loop gets here only when no frame is
  // waiting, which is what makes "so far" complete.
  bool on_watermark(core::WatermarkRequest request) {
    if (auto muted = push_mute_boundary(); !muted) {
      queue_overflowed(muted.error(), "help_mute");
      return false;
    }
    auto tail = resample_chunk(resampler_);
    resampler_ = new_channel_resampler(in_.rate, in_.channels);
    if (!process_channel_audio(tail, gate_, gain_, pcm_)) {
      queue_overflowed_stage_only("help_resampler_tail");
      return false;
    }
    // Answered after the resampler's tail has passed the gate, so the reply takes in the latest
    // audio. Without a loaded model the answer is true, meaning that speech is assumed.
    request.speech_reply.send(vad_active_ ? gate_.speaking : true);
    // With no speech-to-text queue there is nothing to wait behind, so the request is acknowledged
    // here.
    if (!stt_tx_) {
      request.ack_reply.send(Unit{});
      return true;
    }
    if (!send_stt_chunk(pcm_, speech())) {
      queue_overflowed_stage_only("help_chunk_tail");
      return false;
    }
    // The reply handle moves into the message; from here on, acknowledging is up to the receiving
    // end of the queue.
    if (stt_tx_->try_send(SttAudioMessage(SttWatermark{std::move(request.ack_reply)})) != runtime::SendResult::sent) {
      queue_overflowed_stage_only("help_barrier");
      return false;
    }
    return true;
  }

  // Each failure (no result, a load error, a null model) only logs and leaves the gate without a
  // model, so capture goes on. Clearing vad_loader_ keeps the loop from entering this branch
  // again.
  void on_model_loaded() {
    auto result = vad_loader_->take();
    vad_loader_.reset();
    if (!result) {
      log::emit_with(log::Level::warn, kCommandsLogTarget,
                     {log::field("speaker", speaker()), log::field("error", "the loader ended without a result")},
                     "VAD loader task failed; passthrough");
    } else if (!*result) {
      log::emit_with(log::Level::warn, kCommandsLogTarget,
                     {log::field("speaker", speaker()), log::field("error", result->error())},
                     "Vad::try_load failed; passthrough");
    } else if (!**result) {
      log::emit_with(log::Level::warn, kCommandsLogTarget, {log::field("speaker", speaker())},
                     "VAD model unavailable; passthrough");
    } else {
      // The gate, vad_active_ and pcm_.vad_active change together; they have to agree on whether a
      // model is in use.
      gate_ = new_vad_gate(std::move(**result));
      vad_active_ = true;
      pcm_.vad_active = true;
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(in_.clock->now_steady() - started_);
      log::emit_with(log::Level::info, kCommandsLogTarget,
                     {log::field("speaker", speaker()), log::field("elapsed_ms", elapsed.count())}, "VAD ready");
    }
  }

  // Any end of the session while capture still runs counts as a failure, even one without an
  // error. stt_task_ is cleared because its result has been taken, so finish() does not wait for
  // it.
  void on_session_ended() {
    stt_failed_ = true;
    auto end = stt_task_->done.take();
    stt_task_.reset();
    std::string text;
    // The result has layers: no value means the sender was dropped, an outer error means the task
    // failed, and an inner error means the session itself failed. The text chosen here selects the
    // issue shown to the user.
    if (!end || !end->has_value()) {
      text = end ? end->error() : std::string("speech-to-text task dropped without a result");
      log::emit_with(log::Level::error, kCommandsLogTarget, {log::field("speaker", speaker()), log::field("error", text)},
                     "tone-shadow task failed while capture was running");
    } else if (!end->value()) {
      text = end->value().error();
      log::emit_with(log::Level::error, kCommandsLogTarget, {log::field("speaker", speaker()), log::field("error", text)},
                     "tone-shadow session failed while capture was running");
    } else {
      text = "tone-shadow stopped";
      log::emit_with(log::Level::error, kCommandsLogTarget, {log::field("speaker", speaker())},
                     "tone-shadow session stopped while capture was running");
    }
    const auto issue = map_session_failure(text);
    log::emit_with(log::Level::error, kCommandsLogTarget, {log::field("speaker", speaker())}, "{}", issue.log_message);
    stop_capture_with_reason(*in_.state, in_.emit, std::string(issue.error), std::string(issue.issue_code));
  }

  // The order of the checks is the priority. Most branches handle one event and start over, so a
  // mute change or a failure is noticed between two frames even when many are queued.
  void loop() {
    for (;;) {
      // Read before the polling begins and handed to wait_until(), so a wake that arrives while
      // the sources are being checked can be told from an older one instead of being slept
      // through.
      const auto epoch = waker_->epoch();
      // 1. mute change
      if ((in_.mute->word() >> 1) != seen_.version) {
        if (auto muted = push_mute_boundary(); !muted) {
          queue_overflowed(muted.error(), "mute");
          return;
        }
        continue;
      }
      // 2. the model load ended
      if (vad_loader_ && vad_loader_->ready()) {
        on_model_loaded();
        continue;
      }
      // 3. the speech-to-text task ended
      if (stt_task_ && stt_task_->done.ready()) {
        on_session_ended();
        return;
      }
      // 4. device failure
      if (in_.device_failed->try_take()) {
        handle_device_loss(*in_.state, in_.emit, in_.speaker);
        return;
      }
      // 5. frame event: overflow, stop signal, frame
      if (in_.overflow->try_take()) {
        log::emit_with(log::Level::error, kCommandsLogTarget, {log::field("speaker", speaker())},
                       "raw audio queue overflowed");
        log::emit_with(log::Level::error, kCommandsLogTarget, {log::field("speaker", speaker())},
                       "capture_event audio_overflow");
        stop_overflow();
        return;
      }
      // A stop closes the frame queue but does not leave the loop: frames that try_recv() still
      // yields are processed until it reports the queue closed. draining_ also marks that closing
      // as wanted; without it, a closed queue is handled as a lost device.
      if (!draining_ && in_.stop.ready()) {
        draining_ = true;
        in_.frames.close();
      }
      bool frames_closed = false;
      if (auto frame = in_.frames.try_recv(&frames_closed)) {
        if (!on_frame(std::move(*frame))) return;
        continue;
      }
      if (frames_closed) {
        if (draining_) {
          log::emit_with(log::Level::info, kCommandsLogTarget, {log::field("speaker", speaker())},
                         "pipeline shutdown signal");
        } else {
          handle_device_loss(*in_.state, in_.emit, in_.speaker);
        }
        return;
      }
      // 6. watermark request
      bool requests_closed = false;
      if (auto request = in_.watermarks.try_recv(&requests_closed)) {
        if (!on_watermark(std::move(*request))) return;
        continue;
      }
      // A closed request channel ends the loop too, with no stop reason set here.
      if (requests_closed) return;
      // 7. statistics tick; missed ticks are skipped
      const auto now = in_.clock->now_steady();
      // A late tick reports once and then skips ahead: with a tick due at 10 s and the time at 21
      // s, next_tick_ moves through 15 and 20 to 25 s.
      if (now >= next_tick_) {
        if (vad_active_) report_vad_stats(gate_, speaker());
        if (gain_.enabled) report_agc_stats(gain_, gate_, vad_active_, speaker());
        while (next_tick_ <= now) next_tick_ += kStatsPeriod;
        continue;
      }
      waker_->wait_until(*in_.clock, next_tick_, epoch);
    }
  }

  // Runs after every way out of the loop. The steps follow the order of the audio: pending mute
  // boundary, resampler tail, partial chunk. The first failure sets stt_failed_ and the later
  // sends are skipped, so nothing is queued after a hole.
  bool finish() {
    if (!stt_failed_) {
      if (auto muted = push_mute_boundary(); !muted) {
        stt_failed_ = true;
        log::emit_with(log::Level::error, kCommandsLogTarget,
                       {log::field("speaker", speaker()), log::field("error", muted.error()), log::field("stage", "final_mute")},
                       "STT audio queue overflowed");
      }
    }
    auto tail = resample_chunk(resampler_);
    if (!stt_failed_) {
      if (auto s = process_channel_audio(tail, gate_, gain_, pcm_); !s) {
        stt_failed_ = true;
        log::emit_with(log::Level::error, kCommandsLogTarget,
                       {log::field("speaker", speaker()), log::field("error", s.error()),
                        log::field("stage", "final_resampler_tail")},
                       "STT audio queue overflowed");
      }
    }
    if (!stt_failed_) {
      if (auto s = send_stt_chunk(pcm_, speech()); !s) {
        stt_failed_ = true;
        log::emit_with(log::Level::error, kCommandsLogTarget,
                       {log::field("speaker", speaker()), log::field("error", s.error()),
                        log::field("stage", "final_chunk_tail")},
                       "STT audio queue overflowed");
      }
    }
    // Taken down from user to owner: the raw pointer, then the adapter that refers to the queue,
    // then the queue end itself. Closing must come before the wait below, since it tells the
    // session that no more audio will come.
    pcm_.stt_sender = nullptr;
    chunk_sender_.reset();
    stt_tx_.reset();  // closes the audio queue
    bool session_clean = true;
    if (stt_task_) {
      // The session gets session_drain_limit to finish. After that it is asked to abort and
      // awaited without a deadline, so the task has ended before this method returns, and the
      // verdict is false.
      const auto state = stt_task_->done.wait_until(*in_.clock, in_.clock->now_steady() + in_.session_drain_limit);
      if (state == runtime::OneShotState::pending) {
        log::emit_with(log::Level::warn, kCommandsLogTarget, {log::field("speaker", speaker())},
                       "tone-shadow shutdown timed out");
        if (stt_task_->abort) stt_task_->abort->stop();
        (void)stt_task_->done.wait();
        session_clean = false;
      } else {
        auto end = stt_task_->done.take();
        if (!end || !end->has_value()) {
          log::emit_with(log::Level::warn, kCommandsLogTarget,
                         {log::field("speaker", speaker()),
                          log::field("error", end ? end->error() : std::string("task dropped without a result"))},
                         "tone-shadow shutdown task failed");
          session_clean = false;
        } else if (!end->value()) {
          log::emit_with(log::Level::warn, kCommandsLogTarget,
                         {log::field("speaker", speaker()), log::field("error", end->value().error())},
                         "tone-shadow session exited with error");
          session_clean = false;
        }
      }
    }
    log::emit_with(log::Level::info, kCommandsLogTarget, {log::field("speaker", speaker())}, "pipeline exited");
    return !stt_failed_ && session_clean;
  }

  PipelineInputs in_;
  ChannelResampler resampler_;
  Instant started_{};
  std::shared_ptr<runtime::Waker> waker_;
  std::optional<runtime::OneShotReceiver<Result<std::unique_ptr<VadModel>>>> vad_loader_;
  Vad gate_;
  bool vad_active_ = false;
  MuteSeen seen_;
  PcmState pcm_;
  // Where the next frame should begin if capture is continuous; empty until the first unmuted
  // frame.
  std::optional<Instant> next_frame_at_;
  GainControl gain_;
  std::optional<SttAudioSender> stt_tx_;
  std::unique_ptr<QueueChunkSender> chunk_sender_;
  std::optional<SttChannelTask> stt_task_;
  runtime::SteadyTime next_tick_{};
  // Once set it stays set: no more audio is sent and run() returns false.
  bool stt_failed_ = false;
  bool draining_ = false;
};

}  // namespace

// Picks the issue by searching the error text, so rewording those errors changes the outcome. The
// order counts: a text with both "persistence" and "buffer" is a persistence failure. Anything
// unmatched, such as "tone-shadow stopped", gets the persistence code with the text for a stopped
// transcript.
SessionFailureIssue map_session_failure(const std::string& text) {
  if (text.find("persistence") != std::string::npos)
    return {kIssueSttPersistenceFailed, kTextPersistenceFailed, "capture_event stt_persistence_failed"};
  if (text.find("45 seconds") != std::string::npos || text.find("buffer") != std::string::npos)
    return {kIssueAudioOverflow, kTextAudioOverflow, "capture_event audio_overflow"};
  return {kIssueSttPersistenceFailed, kTextTranscriptStopped, "capture_event stt_persistence_failed"};
}

// Does nothing while a stop is already under way, so a device that goes away during shutdown does
// not replace the reason for the stop. Any speaker other than M is reported as the loopback
// device.
void handle_device_loss(core::AppState& state, const EventEmitter& emit, Speaker speaker) {
  if (state.with([](core::AppStateFields& f) { return f.capture_stopping; })) return;
  if (speaker == Speaker::M) {
    log::error(kCommandsLogTarget, "capture_event mic_disconnected");
    stop_capture_with_reason(state, emit, std::string(kTextMicDisconnected), std::string(kIssueMicDisconnected));
  } else {
    log::error(kCommandsLogTarget, "capture_event loopback_disconnected");
    stop_capture_with_reason(state, emit, std::string(kTextLoopbackDisconnected),
                             std::string(kIssueLoopbackDisconnected));
  }
}

bool capture_pipeline(PipelineInputs inputs) { return Pipeline(std::move(inputs)).run(); }

PipelineHandle spawn_capture_pipeline(PipelineInputs inputs) {
  auto [tx, rx] = runtime::oneshot_channel<PipelineOutcome>();
  auto sender = std::make_shared<runtime::OneShotSender<PipelineOutcome>>(std::move(tx));
  auto shared = std::make_shared<PipelineInputs>(std::move(inputs));
  // Counted before the task is spawned. If the task counted itself, another pipeline ending in the
  // meantime could take itself for the last one and trim while this one waits to start.
  running_pipelines.fetch_add(1);
  runtime::shared_runtime().spawn_blocking([sender, shared] {
    std::optional<PipelineOutcome> outcome;
    // An exception becomes an error outcome, so the holder of the handle gets a reason. A pipeline
    // that merely returned false is still a value, not an error.
    try {
      outcome.emplace(capture_pipeline(std::move(*shared)));
    } catch (const std::exception& e) {
      outcome.emplace(fail(std::string("capture pipeline task failed: ") + e.what()));
    }
    // The pipeline with its model session is gone. The verdict goes out first (a trim takes tens
    // of milliseconds on a fragmented heap and the stop is waiting); the last pipeline of a
    // capture then trims the heap.
    sender->send(std::move(*outcome));
    // fetch_sub returns the count from before: with two channels the first to end sees 2 and does
    // nothing, and the second sees 1 and trims.
    if (running_pipelines.fetch_sub(1) == 1) release_freed_heap();
  });
  // The move must be spelled out, because a structured binding is not moved implicitly on return.
  return std::move(rx);
}

}  // namespace virel::audio
