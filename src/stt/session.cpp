/*
 * Runs one channel's transcription as a series of relay attempts: gather audio, connect, stream,
 * end, then wait, back off or finish. Audio comes from the buffer first and from the live queue
 * after it, and while a slow operation runs under a Buffering scope, live audio moves into that
 * buffer. Inside an attempt the branch methods return a reason, empty to go on, and end_attempt
 * turns it into the next step. Failures that end the whole session travel as SessionFailure to
 * run(). Waits go through wait_until, which is also where cancellation is noticed.
 */
#include "stt/session.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <variant>
#include <vector>

#include "runtime/async_runtime.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "runtime/uuid.hpp"
#include "stt/audio_buffers.hpp"
#include "stt/receipts.hpp"

namespace virel::stt {
namespace {

using namespace std::chrono_literals;
using runtime::SteadyTime;
using Nanos = std::chrono::nanoseconds;

// Ends the session with its error text; thrown only inside this file and caught in run().
struct SessionFailure {
  std::string text;
};

// Tells whether the provider recognised words in the attempt; after an initial stall it decides
// between replaying the audio and going on.
enum class DrainVerdict { NoWords, HadWords };
struct DrainError {
  bool eos_transport = false;  // EosTransportFailure: the stream was lost on the wire
  std::string text;
};
using DrainResult = std::expected<DrainVerdict, DrainError>;

// Fractions are cut off and negative spans become 0, so a capture time slightly ahead of the clock
// does not log as a huge number.
std::uint64_t whole_ms(Nanos d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// This is a weaker test than chunk_is_voiced: one non-zero byte is enough, so faint noise counts
// as sound that still has to be processed.
bool any_nonzero(const std::vector<std::uint8_t>& pcm) {
  return std::any_of(pcm.begin(), pcm.end(), [](std::uint8_t b) { return b != 0; });
}

// Runs a blocking call on the blocking pool and hands its result back through a shared slot.
template <class T>
struct Background {
  struct Slot {
    std::mutex mutex;
    std::optional<T> value;
  };
  // The slot is shared with the worker because a cancelled wait may destroy this object while the
  // call is still running; the late result then lands in a slot that nobody reads.
  std::shared_ptr<Slot> slot = std::make_shared<Slot>();

  void start(std::function<T()> work, std::shared_ptr<runtime::Waker> waker) {
    runtime::shared_runtime().spawn_blocking([slot = slot, work = std::move(work), waker = std::move(waker)] {
      T value = work();
      {
        std::lock_guard lock(slot->mutex);
        slot->value = std::move(value);
      }
      // The wake follows the store, so a waiter that wakes and asks done() finds the value.
      waker->wake();
    });
  }
  bool done() const {
    std::lock_guard lock(slot->mutex);
    return slot->value.has_value();
  }
  // Call this once and only after done() returned true, since an empty slot is dereferenced
  // without a check.
  T take() {
    std::lock_guard lock(slot->mutex);
    return std::move(*slot->value);
  }
};

// Holds the state of one session across its attempts. Work handed to other threads captures copies
// and the waker, not this object, so the members need no lock of their own.
class Session {
 public:
  Session(SessionInputs inputs, SessionServices services)
      : in_(std::move(inputs)), svc_(std::move(services)), clock_(*svc_.clock), speaker_(channel_letter(in_.channel)) {
    if (!svc_.random) {
      auto rng = std::make_shared<SessionRng>(seeded_rng());
      svc_.random = [rng] { return (*rng)(); };
    }
    if (!svc_.report_usage) svc_.report_usage = [backend = svc_.backend](UsageReport r) { start_usage_report(backend, r); };
    if (!svc_.connect) svc_.connect = [](ws::ConnectRequest r, std::function<void()> f) { return ws::connect(std::move(r), std::move(f)); };
    // Startup audio enters the buffer, which is read before the live queue, so it keeps its place
    // ahead of newer chunks.
    for (auto& message : in_.startup_audio) buffer_.entries.push_back(std::move(message));
    in_.startup_audio.clear();
    for (const auto& message : buffer_.entries) buffer_.bytes += audio_bytes(message);
    in_.audio.set_waker(in_.waker);
    emit_ = svc_.emit;
  }

  // Only SessionFailure becomes an error status here; other exception types pass through to the
  // caller.
  Status run() {
    try {
      body();
      return {};
    } catch (const SessionFailure& failure) {
      return fail(failure.text);
    }
  }

 private:
  // ---- logging ------------------------------------------------------------------------------

  // A fresh random id; without a working random source the session ends with an error rather
  // than reuse an id that would merge this stream's records with another's.
  std::string fresh_id(const char* what) {
    auto id = uuid::new_v4();
    if (!id) {
      log(log::Level::error, std::string("stt session cannot make a ") + what, {log::field("error", id.error())});
      throw SessionFailure{id.error()};
    }
    return std::move(*id);
  }

  void log(log::Level level, std::string message, std::vector<log::Field> fields = {}) {
    // The level test comes first so that disabled messages skip the work on the fields.
    if (!log::enabled(level, kToneShadowTarget)) return;
    fields.insert(fields.begin(), log::field("speaker", speaker_));
    log::write(level, kToneShadowTarget, std::move(message), fields);
  }
  std::uint64_t since_capture_ms() { return whole_ms(clock_.now_steady() - session_start_); }
  // The flags belong to the session, not to an attempt, so a phase is logged at its first
  // occurrence and not again after a reconnect.
  void phase_once(bool& flag, const std::string& name, std::vector<log::Field> fields) {
    if (flag) return;
    flag = true;
    log(log::Level::info, "stt_phase " + name, std::move(fields));
  }

  // ---- waiting ------------------------------------------------------------------------------

  void check_cancel() {
    if (in_.cancel->load()) throw SessionFailure{kSessionCancelled};
  }

  // Moves live audio into the reconnect buffer while a buffering wait runs.
  void receive_live_into_buffer() {
    while (!live_closed_) {
      bool closed = false;
      auto message = in_.audio.try_recv(&closed);
      if (!message) {
        if (closed) live_closed_ = true;
        return;
      }
      // A refused chunk means that the buffer cannot hold more unacknowledged audio; the session
      // ends with an error instead of dropping part of the recording silently.
      if (!buffer_unacked_audio(buffer_, std::move(*message))) throw SessionFailure{kReconnectOverflow};
    }
  }

  // Waits until ready() holds (true) or the deadline passes (false); buffers live audio while
  // `buffering_` is set.
  bool wait_until(const std::function<bool()>& ready, std::optional<SteadyTime> deadline) {
    for (;;) {
      // The epoch is read before the conditions are checked. A wake that comes between the check
      // and the sleep changes the epoch, so it is not lost.
      const auto epoch = in_.waker->epoch();
      check_cancel();
      if (buffering_) receive_live_into_buffer();
      // Readiness is tested before the deadline, so an event that arrived just in time wins even
      // when the thread wakes late.
      if (ready()) return true;
      const auto now = clock_.now_steady();
      if (deadline && now >= *deadline) return false;
      // Without a deadline the sleep is bounded by a year, and the loop simply sleeps again.
      in_.waker->wait_until(clock_, deadline.value_or(now + std::chrono::hours(24 * 365)), epoch);
    }
  }

  void pause(Nanos duration) {
    // The condition never holds, so the deadline ends the pause; cancellation still interrupts it
    // by throwing.
    wait_until([] { return false; }, clock_.now_steady() + duration);
  }

  // A buffering wait: the buffer is rebuilt (counted from the pre-roll's bytes) first, then live
  // audio is received into it while the operation runs.
  class Buffering {
   public:
    explicit Buffering(Session& s) : s_(s), previous_(s.buffering_) {
      // An inner scope skips the rebuild because the outer one already did it. If the rebuild
      // fails, the exception leaves before the flag changes, so nothing has to be restored.
      if (!previous_) {
        auto rebuilt = rebuild_reconnect_buffer(std::move(s.buffer_), s.preroll_.bytes);
        if (!rebuilt) throw SessionFailure{rebuilt.error()};
        s.buffer_ = std::move(*rebuilt);
      }
      s.buffering_ = true;
    }
    // Restoring the earlier value instead of false keeps an outer scope buffering, also when a
    // cancellation unwinds the stack.
    ~Buffering() { s_.buffering_ = previous_; }
    Buffering(const Buffering&) = delete;
    Buffering& operator=(const Buffering&) = delete;

   private:
    Session& s_;
    bool previous_;
  };

  // ---- reading audio ------------------------------------------------------------------------

  struct NextAudio {
    enum Kind { none, message, closed } kind = none;
    SttAudioMessage value;
    bool replayed = false;
  };

  // Takes at most one message without waiting. What comes from the buffer is marked as replayed,
  // which includes live audio that was buffered during a send, and audio_branch paces such chunks.
  NextAudio next_session_audio() {
    if (!buffer_.entries.empty()) {
      NextAudio out{NextAudio::message, std::move(buffer_.entries.front()), true};
      buffer_.entries.pop_front();
      std::uint64_t b = audio_bytes(out.value);
      // The floor at zero keeps a mismatch in the byte count from wrapping to an enormous size.
      buffer_.bytes = buffer_.bytes >= b ? buffer_.bytes - b : 0;
      return out;
    }
    if (live_closed_) return {NextAudio::closed, {}, false};
    bool closed = false;
    auto message = in_.audio.try_recv(&closed);
    if (message) return {NextAudio::message, std::move(*message), false};
    if (closed) {
      live_closed_ = true;
      return {NextAudio::closed, {}, false};
    }
    return {};
  }

  bool audio_ready() { return !buffer_.entries.empty() || live_closed_ || in_.audio.size() > 0 || live_finished(); }
  bool live_finished() {
    if (live_closed_) return true;
    bool closed = false;
    // try_recv would take a message; only peek at the closed state when nothing is queued.
    if (in_.audio.size() > 0) return false;
    auto message = in_.audio.try_recv(&closed);
    if (message) {
      // Raced with a new message: keep it in order at the back of the buffer.
      buffer_.entries.push_back(std::move(*message));
      buffer_.bytes += audio_bytes(buffer_.entries.back());
      return true;
    }
    if (closed) live_closed_ = true;
    return closed;
  }

  NextAudio next_session_audio_blocking() {
    NextAudio next;
    // The predicate itself takes the message, so it has to be stored in next; a true result means
    // that the message has already left the queue.
    wait_until([&] {
      next = next_session_audio();
      return next.kind != NextAudio::none;
    }, std::nullopt);
    return next;
  }

  void answer(audio::SttWatermark& watermark) { watermark.ack.send(runtime::Unit{}); }

  // ---- the socket ---------------------------------------------------------------------------

  // Sends one message with the 5 s limit; an error text when it failed or timed out.
  std::optional<std::string> send_with_timeout(ws::OutgoingKind kind, std::string payload) {
    // A missing socket and a refused send report the same way as a failed write, so callers handle
    // one error form. An empty optional means success.
    if (!socket_ || !socket_->start_send(kind, std::move(payload))) return std::string("STT WebSocket send failed: socket closed");
    bool done = wait_until([&] { return !socket_->send_in_flight(); }, clock_.now_steady() + 5s);
    if (!done) {
      // After a timeout the write may still be pending, so the socket is given up rather than used
      // for another message.
      socket_->abort();
      return std::string("STT WebSocket send timed out");
    }
    auto result = socket_->take_send_result();
    if (result && !*result) return "STT WebSocket send failed: " + result->error();
    return std::nullopt;
  }
  std::optional<std::string> send_while_buffering(ws::OutgoingKind kind, std::string payload) {
    // A send may take up to 5 s; the scope keeps emptying the live queue during that time.
    Buffering scope(*this);
    return send_with_timeout(kind, std::move(payload));
  }

  std::optional<ws::Incoming> next_socket_item() {
    // The item kept from the readiness step was received first, so it is delivered before newer
    // ones. The exchange also clears it, which prevents a second delivery.
    if (kept_) return std::exchange(kept_, std::nullopt);
    if (socket_) return socket_->next_incoming();
    return std::nullopt;
  }
  bool socket_ready() { return kept_.has_value() || (socket_ && socket_->has_incoming()); }

  void close_socket() {
    if (!socket_) return;
    // A close frame is tried only on an open socket, and its outcome is ignored because the
    // attempt is over either way; the abort then releases the connection.
    if (socket_->state() == ws::SocketState::open) {
      Buffering scope(*this);
      (void)send_with_timeout(ws::OutgoingKind::close, {});
    }
    socket_->abort();
    socket_.reset();
  }

  // ---- journal and results ------------------------------------------------------------------

  void journal(const Json& message) {
    // Without a journal this does nothing. A journal that cannot store a frame ends the session,
    // since going on would lose transcript text.
    if (!journal_) return;
    auto status = journal_->journal_frame(in_.channel, message);
    if (!status) throw SessionFailure{status.error()};
  }

  void report_reconnecting(bool flag) {
    if (svc_.report_reconnecting) svc_.report_reconnecting(in_.channel, flag);
  }

  void answer_waiters() {
    auto it = waiters_.begin();
    while (it != waiters_.end()) {
      // Each entry holds the sent position at which its watermark was reached. With processed
      // audio at 1000 ms a request at 1200 keeps waiting, and it is answered once progress reaches
      // 1200.
      if (it->first <= processed_audio_ms_) {
        answer(it->second);
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // ---- the session --------------------------------------------------------------------------

  enum class Next { wait_for_audio, backoff, end_ok };

  void body() {
    // Without an opener the result holds a null journal, which the later code accepts as "no
    // journal".
    auto journal = svc_.open_journal ? svc_.open_journal(in_.meeting_id) : Result<std::shared_ptr<TranscriptJournal>>(nullptr);
    if (!journal) throw SessionFailure{journal.error()};
    journal_ = *journal;
    // This part stays the same for the whole session; attempt() appends its own keys to it.
    base_address_ = session_address(relay_socket_base(svc_.backend.backend_url()), in_.channel, in_.meeting_id, in_.languages);
    secret_ = svc_.backend.app_secret ? svc_.backend.app_secret() : std::nullopt;
    backoff_ = kFirstBackoff;
    resume_peak_ = resume_peak_from_env();
    // One generation id covers all attempts of the session, while the attempt id is made anew each
    // time.
    capture_generation_ = fresh_id("capture generation");
    session_seq_ = 0;
    session_start_ = clock_.now_steady();
    log(log::Level::info, "stt_phase channel_start", {log::field("mode", "relay")});

    Next next = Next::wait_for_audio;
    for (;;) {
      if (next == Next::end_ok) return;
      if (next == Next::backoff) {
        reconnect_step();
      }
      if (!wait_for_audio()) return;
      next = attempt();
    }
  }

  // Waiting for audio before an attempt; false when the session ends with success.
  bool wait_for_audio() {
    // Audio left in the pre-roll by an attempt that did not get to send it is reason enough to
    // open the next one without waiting for more.
    if (!preroll_.empty() && !wait_for_voice_) return true;
    for (;;) {
      NextAudio next = next_session_audio_blocking();
      if (next.kind == NextAudio::closed) {
        // An earlier attempt ended with audio whose storage was not confirmed, so the session may
        // not report success.
        if (resume_pending_) throw SessionFailure{"previous STT stream closed without a persistence ACK"};
        log(log::Level::info, "tone-shadow pipeline closed before new audio");
        return false;
      }
      if (auto* watermark = std::get_if<audio::SttWatermark>(&next.value)) {
        // No attempt is open at this point, so there is no processing progress to wait for.
        answer(*watermark);
        continue;
      }
      auto* chunk = std::get_if<SttAudioChunk>(&next.value);
      if (!chunk || chunk->pcm.empty()) continue;
      // The silence test must come before the chunk is moved into the pre-roll.
      const bool silence = chunk_is_silence(*chunk, resume_peak_);
      preroll_.push(std::move(*chunk));
      if (wait_for_voice_ && silence) {
        // While waiting for a voice, silent chunks stay in a trimmed pre-roll, so the moment just
        // before speech is sent along with it.
        preroll_.trim();
        continue;
      }
      wait_for_voice_ = false;
      return true;
    }
  }

  void reconnect_step() {
    // The delay uses the current back-off and the doubling follows, so the first retry after a
    // reset waits for the short base delay.
    Nanos delay = jittered_backoff(backoff_, svc_.random());
    reconnect_backoff_wait(delay);
    backoff_ = double_backoff(backoff_);
  }

  void reconnect_backoff_wait(Nanos delay) {
    report_reconnecting(true);
    // Once capture has stopped, one reconnect is granted to deliver the rest. A second failure
    // ends the session instead of retrying for a recording that is over.
    if (live_finished()) {
      if (final_reconnect_used_) throw SessionFailure{"final STT reconnect failed after capture stopped without a persistence ACK"};
      final_reconnect_used_ = true;
    }
    {
      Buffering scope(*this);
      // The wait ends early when the live queue closes, because there is no further audio to
      // collect meanwhile.
      wait_until([&] { return live_closed_; }, clock_.now_steady() + delay);
    }
    // Capture may also have stopped during the wait; the attempt that follows is then the final
    // one.
    if (live_closed_) final_reconnect_used_ = true;
  }

  // One attempt: open, run, end. Returns what the session does next.
  Next attempt() {
    if (!once_first_voiced_) {
      for (const auto& chunk : preroll_.chunks)
        if (chunk_is_voiced(chunk, resume_peak_)) {
          phase_once(once_first_voiced_, "first_voiced_pcm", {log::field("since_capture_ms", since_capture_ms())});
          break;
        }
    }
    log(log::Level::info, "tone-shadow opening provider on first audio chunk");
    // The number is stored in connected(), so attempts that fail to connect do not use one up.
    const std::uint64_t attempt_seq = session_seq_ + 1;
    attempt_id_ = fresh_id("attempt id");
    const std::string address = attempt_address(base_address_, attempt_id_, capture_generation_, replay_of_attempt_);

    // Token, while buffering.
    std::optional<std::string> token;
    {
      Buffering scope(*this);
      Background<std::optional<std::string>> fetch;
      // The worker gets its own copy of the function, so a cancelled session can go away while the
      // token is still being fetched.
      auto get = svc_.backend.access_token;
      fetch.start([get] { return get ? get() : std::nullopt; }, in_.waker);
      wait_until([&] { return fetch.done(); }, std::nullopt);
      token = fetch.take();
    }
    ws::ConnectRequest request;
    request.url = address;
    request.extra_ca_file = svc_.backend.extra_ca_file;
    if (secret_) request.headers.push_back({"X-App-Secret", *secret_});
    if (token) request.headers.push_back({"Authorization", "Bearer " + *token});
    auto waker = in_.waker;
    auto socket = svc_.connect(std::move(request), [waker] { waker->wake(); });
    if (!socket) throw SessionFailure{"tone-shadow build request: " + socket.error()};
    socket_ = *socket;

    // Connect, 10 s, while buffering.
    bool settled;
    {
      Buffering scope(*this);
      settled = wait_until([&] { return socket_->state() != ws::SocketState::connecting; }, clock_.now_steady() + 10s);
    }
    if (!settled) {
      log(log::Level::warn, "tone-shadow selected transport connect timed out");
      drop_socket();
      return Next::backoff;
    }
    if (socket_->state() != ws::SocketState::open) {
      auto failure = socket_->connect_failure().value_or(ws::ConnectFailure{"connection closed", std::nullopt});
      log(log::Level::warn, "tone-shadow selected transport connect failed", {log::field("error", failure.message)});
      drop_socket();
      // A status such as 403 would be refused again, so it ends the session. A 429, a 503 or a
      // failure without a status goes to the back-off.
      if (failure.http_status && handshake_status_is_fatal(*failure.http_status))
        throw SessionFailure{"STT transport authorization or ownership rejected"};
      return Next::backoff;
    }
    const SteadyTime connected_at = clock_.now_steady();

    // Readiness, 5 s, while buffering.
    Readiness readiness;
    {
      Buffering scope(*this);
      bool got = wait_until([&] { return socket_->has_incoming(); }, connected_at + 5s);
      // A silent relay is accepted with all readiness flags false: frames then carry no capture
      // position, and the attempt has no confirmed receipt.
      if (!got) {
        log(log::Level::warn, "relay did not send provider-ready; continuing for backend rollback compatibility");
      } else {
        ws::Incoming first = *socket_->next_incoming();
        switch (first.kind) {
          case ws::IncomingKind::text:
            readiness = read_readiness(first.data, attempt_id_);
            // The first text may already be a result; it is kept so that the main loop journals
            // and handles it like the others.
            if (!readiness.consumed) kept_ = std::move(first);
            break;
          case ws::IncomingKind::binary:
          case ws::IncomingKind::ping:
          case ws::IncomingKind::pong:
            kept_ = std::move(first);
            break;
          case ws::IncomingKind::close:
            drop_socket();
            // The item is a local value, so its code and reason are still readable after the
            // socket is dropped.
            if (classify_close(first.close_code, first.close_reason) == CloseKind::authorization)
              throw SessionFailure{"STT relay authorization or ownership rejected"};
            return Next::backoff;
          case ws::IncomingKind::end:
            drop_socket();
            return Next::backoff;
          case ws::IncomingKind::error:
            log(log::Level::warn, "STT relay readiness failed", {log::field("error", first.data)});
            drop_socket();
            return Next::backoff;
        }
      }
    }
    return connected(attempt_seq, connected_at, readiness);
  }

  // Gives the connection up without a close frame and forgets a kept item, which belonged to that
  // connection.
  void drop_socket() {
    if (socket_) socket_->abort();
    socket_.reset();
    kept_.reset();
  }

  Next connected(std::uint64_t attempt_seq, SteadyTime connected_at, const Readiness& readiness) {
    auto now = clock_.now_steady();
    // Stored startup audio is kept only while this attempt replays an earlier one.
    if (!replay_of_attempt_) replay_.clear();
    // In recovery the stall clock starts again with the new connection; otherwise the time spent
    // reconnecting would count against it.
    if (replay_.in_recovery && !replay_.tokens_seen) replay_.first_voiced = now;
    // This clears the notice after an ordinary reconnect. After an initial stall reconnecting_ is
    // still true, so the notice remains until tokens arrive.
    report_reconnecting(reconnecting_);
    session_seq_ = attempt_seq;
    // Setting the bit atomically leaves the other channel's bit untouched.
    if (in_.connected_channels) in_.connected_channels->fetch_or(channel_bit(in_.channel));
    phase_once(once_ws_open_, "provider_ws_open", {log::field("since_capture_ms", since_capture_ms())});
    log(log::Level::info, "tone-shadow connected", {log::field("session_seq", session_seq_)});

    // Per-attempt state.
    timeline_on_ = readiness.timeline_on;
    results_timeline_complete_ = readiness.results_timeline_complete;
    attempt_protocol_confirmed_ = readiness.attempt_protocol_confirmed;
    // The relay's progress is compared with these counters, so they restart together with each
    // connection.
    queued_audio_ms_ = sent_audio_ms_ = last_speech_sent_ms_ = processed_audio_ms_ = 0;
    // Requests still waiting on an earlier attempt are dropped unanswered: their audio was never
    // acknowledged, and a dropped reply reads as exactly that.
    waiters_.clear();
    // The idle and stall timers count from the connection, so silence from before it cannot
    // trigger them at once.
    last_voiced_at_ = now;
    fields_.last_result_change_at = now;
    // The failsafe also asks for 1.5 s beyond this time, so its first finalize comes 11.5 s after
    // connecting at the earliest.
    finalize_not_before_ = now + 10s;
    // The gate lies in the future and 5 s must pass beyond it, so the first periodic latency line
    // comes about 10 s after connecting.
    latency_gate_ = now + 5s;

    // The wake tail.
    bool wake_tail_failed = false;
    // The pre-roll goes out before the loop starts, which keeps it ahead of buffered and live
    // audio.
    while (auto chunk = preroll_.pop_front()) {
      auto error = send_with_timeout(ws::OutgoingKind::binary, frame_for(*chunk));
      if (error) {
        log(log::Level::debug, "tone-shadow wake-tail send failed", {log::field("error", *error)});
        wake_tail_failed = true;
        break;
      }
      account_sent(*chunk, /*wake_tail=*/true);
    }

    const Nanos failsafe = failsafe_delay_from_env();
    // The check serves the failsafe and the idle sleep of the system channel. When neither can
    // apply, an hourly tick spares the needless wake-ups.
    const Nanos check_period = (failsafe.count() != 0 || (timeline_on_ && in_.channel == kSystemChannel)) ? Nanos(1s) : Nanos(3600s);
    now = clock_.now_steady();
    SteadyTime next_keepalive = now + 15s, next_check = now + check_period, next_watchdog = now + 250ms;
    std::string reason = wake_tail_failed ? "send-err" : "";

    while (reason.empty()) {
      const SteadyTime deadline = std::min({next_keepalive, next_check, next_watchdog});
      wait_until([&] { return audio_ready() || socket_ready(); }, deadline);
      now = clock_.now_steady();
      // The branches that are ready, polled from a random start.
      bool ready[5] = {audio_ready(), socket_ready(), now >= next_check, now >= next_keepalive, now >= next_watchdog};
      // One branch runs per turn, and the random start keeps a steady flow of audio from starving
      // the socket or the timers. With start 3 and branches 0 and 4 ready, branch 4 runs.
      int start = static_cast<int>(svc_.random() % 5);
      int branch = -1;
      for (int i = 0; i < 5 && branch < 0; ++i)
        if (ready[(start + i) % 5]) branch = (start + i) % 5;
      switch (branch) {
        case 0: reason = audio_branch(); break;
        case 1: reason = socket_branch(); break;
        case 2:
          next_check = next_tick(next_check, check_period, now);
          reason = check_branch(failsafe);
          break;
        case 3:
          next_keepalive = next_tick(next_keepalive, 15s, now);
          if (auto error = send_while_buffering(ws::OutgoingKind::ping, {})) {
            log(log::Level::warn, "tone-shadow keepalive send failed", {log::field("error", *error)});
            reason = "ping-err";
          }
          break;
        case 4:
          next_watchdog = next_tick(next_watchdog, 250ms, now);
          reason = watchdog_branch();
          break;
        default: break;
      }
    }
    if (reason == "send-err" || reason == "ping-err") reason = relay_end_after_send_failure(std::move(reason));
    return end_attempt(reason, connected_at);
  }

  // A send fails when the relay has just closed the stream: its close handshake cancels the write
  // that was waiting ("Operation canceled"), or the socket refuses a new one. The socket reports
  // such a failure only once the close is in its inbox, so what the relay sent last is read here
  // (results before the close are handled as usual): the relay's close, not the cancelled write,
  // says how the attempt ended, and a policy close still ends the session instead of reconnecting.
  std::string relay_end_after_send_failure(std::string send_reason) {
    // Results met on the way return an empty reason, so reading goes on until a message explains
    // the end. If none does, the send failure stands.
    while (socket_ready()) {
      std::string reason = socket_branch();
      if (!reason.empty()) return reason;
    }
    return send_reason;
  }

  static SteadyTime next_tick(SteadyTime scheduled, Nanos period, SteadyTime now) {
    // Missed ticks are skipped, not fired in a burst.
    if (scheduled + period > now) return scheduled + period;
    // A tick due at 10 s with a period of 1 s, handled at 13.4 s, is 3 periods behind; the next
    // one is set to 14 s, which keeps the original rhythm.
    auto behind = (now - scheduled) / period;
    return scheduled + period * (behind + 1);
  }

  std::string frame_for(const SttAudioChunk& chunk) {
    std::optional<std::uint64_t> position;
    // The position header is added only when the relay announced a timeline and a time base is
    // available; otherwise the frame is plain PCM.
    if (timeline_on_ && svc_.capture_time_base) {
      if (auto base = svc_.capture_time_base()) position = capture_position_ms(*base, chunk.captured_at);
    }
    return audio_frame(position, chunk.pcm);
  }

  void account_sent(const SttAudioChunk& chunk, bool wake_tail) {
    const auto now = clock_.now_steady();
    const std::uint64_t ms = pcm_ms(chunk.pcm.size());
    // Live chunks were already counted by audio_branch before their send, so only the wake tail is
    // added here. Counting them again would make audio look unprocessed.
    if (wake_tail) queued_audio_ms_ += ms;
    sent_audio_ms_ += ms;
    // Remembers where the last sound ended in the sent stream; end_attempt uses it to see whether
    // everything audible was processed.
    if (any_nonzero(chunk.pcm)) last_speech_sent_ms_ = sent_audio_ms_;
    replay_.record(chunk, chunk_is_voiced(chunk, resume_peak_), now);
    const std::uint64_t pcm_to_provider = whole_ms(now - chunk.captured_at);
    phase_once(once_first_sent_, "first_audio_sent",
               {log::field("pcm_to_provider_ms", pcm_to_provider), log::field("since_capture_ms", since_capture_ms())});
    if (wake_tail || now - latency_gate_ >= 5s) {
      // The first connection has number 1, so the third one logs 2 reconnects.
      std::uint64_t reconnect = session_seq_ > 0 ? session_seq_ - 1 : 0;
      log(log::Level::info, "stt_latency pcm_to_provider",
          {log::field("pcm_to_provider_ms", pcm_to_provider), log::field("queue_depth", in_.audio.size()),
           log::field("reconnect", reconnect)});
      if (!wake_tail) latency_gate_ = now;
    }
  }

  // An empty string keeps the attempt running, and other text is the reason it ends. The other
  // branch methods follow the same convention.
  std::string audio_branch() {
    NextAudio next = next_session_audio();
    if (next.kind == NextAudio::closed) {
      log(log::Level::info, "tone-shadow pipeline closed");
      return "pipeline-closed";
    }
    if (next.kind == NextAudio::none) return {};
    if (auto* chunk = std::get_if<SttAudioChunk>(&next.value)) {
      if (chunk->pcm.empty()) return {};
      const auto now = clock_.now_steady();
      if (chunk_is_voiced(*chunk, resume_peak_)) {
        last_voiced_at_ = now;
        phase_once(once_first_voiced_, "first_voiced_pcm", {log::field("since_capture_ms", since_capture_ms())});
      }
      // Counted before the send, so a chunk whose send fails still appears in the unprocessed
      // amount.
      queued_audio_ms_ += pcm_ms(chunk->pcm.size());
      if (auto error = send_while_buffering(ws::OutgoingKind::binary, frame_for(*chunk))) {
        log(log::Level::warn, "tone-shadow send failed", {log::field("error", *error)});
        return "send-err";
      }
      account_sent(*chunk, false);
      // Replayed audio is sent at about twice real time: a 3200-byte chunk holds 100 ms of sound
      // and is followed by a 50 ms pause.
      if (next.replayed) pause(Nanos(static_cast<std::int64_t>(chunk->pcm.size()) * 1'000'000'000 / 64'000));
      return {};
    }
    if (std::holds_alternative<audio::SttMuteBoundary>(next.value)) {
      // A finalize goes out only if none is outstanding and the relay did not announce a timeline.
      if (!fields_.finalize_in_flight && !timeline_on_) {
        if (auto error = send_while_buffering(ws::OutgoingKind::text, "finalize")) {
          log(log::Level::warn, "tone-shadow mute finalize send failed", {log::field("error", *error)});
          return "send-err";
        }
        fields_.finalize_in_flight = true;
        finalize_not_before_ = clock_.now_steady();
      }
      log(log::Level::info, "tone-shadow channel muted — audio suppressed, stream kept alive");
      return {};
    }
    if (auto* watermark = std::get_if<audio::SttWatermark>(&next.value)) {
      // A request is answered at once when the relay has processed everything sent so far;
      // otherwise it waits for the current sent position.
      if (processed_audio_ms_ < sent_audio_ms_) waiters_.emplace_back(sent_audio_ms_, std::move(*watermark));
      else answer(*watermark);
    }
    return {};
  }

  std::string socket_branch() {
    auto item = next_socket_item();
    if (!item) return {};
    switch (item->kind) {
      case ws::IncomingKind::binary:
      case ws::IncomingKind::ping:
      case ws::IncomingKind::pong:
        return {};
      case ws::IncomingKind::close:
        return classify_close(item->close_code, item->close_reason) == CloseKind::authorization ? "authorization-error"
                                                                                                : "server-close";
      case ws::IncomingKind::end:
        return "server-close";
      case ws::IncomingKind::error:
        log(log::Level::warn, "tone-shadow recv error", {log::field("error", item->data)});
        return "recv-err";
      case ws::IncomingKind::text:
        break;
    }
    auto message = json::parse_or_discarded(item->data);
    if (message.is_discarded()) {
      log(log::Level::warn, "tone-shadow relay sent malformed JSON", {log::field("error", "not a JSON document")});
      // An unreadable message may have been a result, so the attempt can no longer vouch for a
      // complete timeline.
      results_timeline_complete_ = false;
      return {};
    }
    return handle_result(message);
  }

  // Works in a fixed order: progress and waiters, the first-token check, the journal, then the
  // windows and the back-off.
  std::string handle_result(const Json& message) {
    if (message.is_object()) {
      auto type = message.find("type");
      bool progress_type = type != message.end() && type->is_string() &&
                           (*type == "finished" || *type == "soniox");
      auto total = message.find("total_audio_proc_ms");
      if (progress_type && total != message.end() && total->is_number_unsigned()) {
        // Progress never moves backwards, even if a later message reports a smaller total.
        processed_audio_ms_ = std::max(processed_audio_ms_, total->get<std::uint64_t>());
        answer_waiters();
      }
      auto tokens = message.find("tokens");
      // The first non-empty token list proves that the provider is listening, so the audio held
      // for a replay is released and the notice is cleared.
      if (!replay_.tokens_seen && tokens != message.end() && tokens->is_array() && !tokens->empty()) {
        replay_.tokens_seen = true;
        replay_.clear();
        reconnecting_ = false;
        report_reconnecting(false);
        // The comparison guards the unsigned subtraction, which would wrap if the relay reported
        // more than was sent.
        std::uint64_t backlog = sent_audio_ms_ > processed_audio_ms_ ? sent_audio_ms_ - processed_audio_ms_ : 0;
        log(log::Level::info, "stt_phase first_provider_token",
            {log::field("since_capture_ms", since_capture_ms()), log::field("audio_backlog_ms", backlog)});
      }
    }
    // Once false, the flag stays false until the next connection sets it.
    results_timeline_complete_ = results_timeline_complete_ && is_timeline_complete_result(message);
    // The journal comes before the delta: if storing fails, the exception leaves before the
    // windows show the text.
    journal(message);
    ResultContext context{in_.channel, session_seq_, &clock_, &emit_};
    SttResultOutcome outcome = handle_stt_result(message, context, fields_);
    // A result resets the back-off, while a mere connection does not. A relay that accepts and
    // closes again therefore still meets growing delays.
    reset_backoff_on_result(backoff_, message);
    switch (outcome) {
      case SttResultOutcome::Continue: return {};
      case SttResultOutcome::Finished: return "finished";
      case SttResultOutcome::ProviderError: return "soniox-error";
      case SttResultOutcome::TerminalProviderError: return "terminal-soniox-error";
      case SttResultOutcome::PersistError: return "persist-error";
    }
    return {};
  }

  std::string check_branch(Nanos failsafe) {
    const auto now = clock_.now_steady();
    // Both the text and the voice must have been still for 300 s; quiet audio with changing
    // results does not put the channel to sleep.
    if (timeline_on_ && in_.channel == kSystemChannel && now - fields_.last_result_change_at >= 300s &&
        now - last_voiced_at_ >= 300s) {
      log(log::Level::info, "stt system channel idle for 300s; draining before sleep");
      return "system-idle";
    }
    // Warns once per tail, as the flag is reset when the tail is sealed. With the default of 4 s
    // the warning needs a tail older than 12 s.
    if (!fields_.tail_stuck_warned && failsafe.count() != 0 && fields_.pending_tail && fields_.pending_tail_since &&
        now - *fields_.pending_tail_since > failsafe * 3) {
      log(log::Level::warn, "tone-shadow pending tail stuck — endpoint/failsafe не запечатали, наблюдаем",
          {log::field("pending_ms", whole_ms(now - *fields_.pending_tail_since)),
           log::field("tokens_stall_ms", whole_ms(now - fields_.last_result_change_at)),
           log::field("vad_silence_ms", whole_ms(now - last_voiced_at_))});
      fields_.tail_stuck_warned = true;
    }
    // Asks the relay to seal words whose endpoint did not come. By default both voice and text
    // must have rested for 4 s, and the previous finalize must lie at least 1.5 s back.
    if (!timeline_on_ && failsafe.count() != 0 && fields_.pending_tail && !fields_.finalize_in_flight &&
        now - last_voiced_at_ >= failsafe && now - fields_.last_result_change_at >= failsafe &&
        now - finalize_not_before_ >= 1500ms) {
      log(log::Level::info, "tone-shadow failsafe finalize — pending tail, endpoint never fired",
          {log::field("silence_ms", whole_ms(now - last_voiced_at_)),
           log::field("tokens_stall_ms", whole_ms(now - fields_.last_result_change_at))});
      if (auto error = send_while_buffering(ws::OutgoingKind::text, "finalize")) {
        log(log::Level::warn, "tone-shadow failsafe finalize send failed", {log::field("error", *error)});
        return "send-err";
      }
      // Set only after the send succeeded; it blocks further requests until the relay answers with
      // "<fin>".
      fields_.finalize_in_flight = true;
      finalize_not_before_ = clock_.now_steady();
    }
    return {};
  }

  // Watches for a provider that gets voiced audio but returns no token within 5 s. The first stall
  // ends the attempt so that it can be replayed; a stall during recovery is logged once and the
  // connection stays.
  std::string watchdog_branch() {
    if (replay_.tokens_seen || !replay_.first_voiced) return {};
    const auto now = clock_.now_steady();
    if (now - *replay_.first_voiced < 5s) return {};
    const std::uint64_t buffered = pcm_ms(replay_.bytes);
    if (!replay_.in_recovery) {
      replay_.in_recovery = true;
      replay_.first_voiced = now;
      reconnecting_ = true;
      report_reconnecting(true);
      log(log::Level::warn, "stt_initial_token_recovery", {log::field("buffered_ms", buffered)});
      return "initial-token-stall";
    }
    if (!replay_.stall_logged) {
      replay_.stall_logged = true;
      report_reconnecting(true);
      log(log::Level::error, "stt_initial_token_stalled", {log::field("buffered_ms", buffered)});
    }
    return {};
  }

  // ---- end of an attempt --------------------------------------------------------------------

  Next end_attempt(const std::string& reason, SteadyTime connected_at) {
    const SteadyTime ended_at = clock_.now_steady();
    // In these cases the session itself stops the stream, so the connection can still deliver its
    // last results and is drained.
    const bool graceful = reason == "system-idle" || reason == "initial-token-stall" || reason == "pipeline-closed";
    if (!graceful && reason != "finished" && reason != "authorization-error" && queued_audio_ms_ > processed_audio_ms_) {
      // With 5000 ms queued and 4200 ms processed, the warning reports 800 ms.
      const std::uint64_t unprocessed = queued_audio_ms_ - processed_audio_ms_;
      log(log::Level::warn, "stt recovery: provider processing was not acknowledged before disconnect",
          {log::field("unprocessed_audio_ms", unprocessed)});
      OrderedJson ordered = OrderedJson::object();
      ordered["channel"] = speaker_;
      ordered["unprocessed_audio_ms"] = unprocessed;
      if (emit_) {
        try {
          emit_("transcript-recovery-warning", ordered);
        } catch (...) {
        }
      }
    }
    if (!graceful && reason != "finished" && queued_audio_ms_ != 0) resume_pending_ = true;

    std::optional<DrainResult> drained;
    if (graceful) {
      std::optional<std::string> confirmed = attempt_protocol_confirmed_ ? std::optional(attempt_id_) : std::nullopt;
      // Here the live queue has ended, so there is nothing left to buffer. In the other cases
      // capture continues and its audio must be collected during a drain of up to 30 s.
      if (reason == "pipeline-closed") {
        drained = drain(confirmed);
      } else {
        Buffering scope(*this);
        drained = drain(confirmed);
      }
      // The inner expected is tested here: the drain ran but failed. Only an attempt id that the
      // relay confirmed can be looked up for a receipt.
      if (reason == "initial-token-stall" && !*drained && attempt_protocol_confirmed_) {
        if (auto verdict = recover_receipt()) drained = *verdict;
      }
      log(log::Level::info, fmt::format("stt_eos outcome={} elapsed_ms={}", *drained ? "ack" : "failed",
                                        whole_ms(clock_.now_steady() - ended_at)));
    }

    // Taken before the close, so the time spent on the close frame is not part of the reported
    // usage.
    const SteadyTime closing = clock_.now_steady();
    close_socket();
    if (auto report = usage_report_for(closing - connected_at, in_.channel, clock_.now_system())) svc_.report_usage(*report);

    if (drained && !*drained) {
      const DrainError& failure = drained->error();
      // A lost confirmation is tolerated for an idle channel under strict conditions: a transport
      // failure, all audible sound processed, a complete timeline and a durable journal. If one is
      // missing, the session ends with an error.
      if (reason == "system-idle" && failure.eos_transport && processed_audio_ms_ >= last_speech_sent_ms_ &&
          results_timeline_complete_ && journal_ && journal_->durable_with_capture_v2()) {
        wait_for_voice_ = true;
        resume_pending_ = true;
        backoff_ = kFirstBackoff;
        log(log::Level::warn, "idle EOS transport lost its ACK; continuing with durable transcript journal");
        return Next::wait_for_audio;
      }
      throw SessionFailure{"Soniox persistence drain failed: " + failure.text};
    }

    if (reason == "system-idle") {
      // Silence must not reopen the stream that was just put to sleep, so the next attempt waits
      // for a chunk that is not silent.
      wait_for_voice_ = true;
      backoff_ = kFirstBackoff;
      return Next::wait_for_audio;
    }
    if (reason == "pipeline-closed") {
      if (resume_pending_) throw SessionFailure{"previous STT stream closed without a persistence ACK"};
      return Next::end_ok;
    }
    if (reason == "persist-error") throw SessionFailure{"transcript control or persistence failed"};
    if (reason == "authorization-error") throw SessionFailure{"STT transport authorization or ownership rejected"};
    if (reason == "initial-token-stall") {
      // A failed drain has already thrown, so a verdict is present. HadWords means that results
      // existed after all, and replaying the audio would duplicate them.
      if (**drained == DrainVerdict::HadWords) {
        replay_.tokens_seen = true;
        replay_.clear();
        reconnecting_ = false;
        replay_of_attempt_.reset();
        report_reconnecting(false);
        return Next::wait_for_audio;
      }
      // A replay needs the complete startup audio. If the store was trimmed or tokens were seen,
      // sending it again could lose or repeat speech.
      if (!replay_.tokens_seen && !replay_.trimmed) {
        std::uint64_t total = 0;
        // Walking backwards while pushing to the front keeps the order: for A, B the buffer
        // receives B and then A, and ends as A, B followed by newer audio.
        for (auto it = replay_.entries.rbegin(); it != replay_.entries.rend(); ++it) {
          total += it->pcm.size();
          buffer_.entries.push_front(SttAudioMessage(*it));
        }
        buffer_.bytes += total;
        replay_.skip_bytes = total;
        // The next address names the attempt it repeats, provided that the relay confirmed that
        // id.
        replay_of_attempt_ = attempt_protocol_confirmed_ ? std::optional(attempt_id_) : std::nullopt;
        return Next::wait_for_audio;
      }
      throw SessionFailure{"STT startup audio cannot be replayed without a complete empty receipt"};
    }
    // An ordinary reconnect continues with new audio, so it must not claim to repeat an earlier
    // attempt.
    replay_of_attempt_.reset();
    log(log::Level::info, "tone-shadow session ended, reconnect", {log::field("reason", reason)});
    // Only these reasons are worth a retry; what remains, such as a terminal provider error, ends
    // the session.
    for (const char* r : {"send-err", "recv-err", "ping-err", "server-close", "soniox-error", "finished"})
      if (reason == r) return Next::backoff;
    throw SessionFailure{"STT provider session ended unexpectedly"};
  }

  // The attempt's receipt, journalled and handled frame by frame; the verdict, or none when the
  // recovery failed (its error is dropped and the drain's outcome stands).
  std::optional<DrainVerdict> recover_receipt() {
    Background<Result<RecoveredReceipt>> fetch;
    {
      Buffering scope(*this);
      auto backend = svc_.backend;
      auto clock = svc_.clock;
      std::string id = attempt_id_;
      // The values are copied before the worker starts, since it may outlive a cancelled session.
      std::uint64_t sent = sent_audio_ms_;
      fetch.start([backend, clock, id, sent] { return recover_attempt_receipt(backend, *clock, id, sent); }, in_.waker);
      wait_until([&] { return fetch.done(); }, std::nullopt);
    }
    auto receipt = fetch.take();
    if (!receipt) return std::nullopt;
    for (const auto& message : receipt->messages) {
      journal(message);
      ResultContext context{in_.channel, session_seq_, &clock_, &emit_};
      auto outcome = handle_stt_result(message, context, fields_);
      // A receipt must contain plain results or the finish; an error inside it would leave the
      // transcript half restored.
      if (outcome != SttResultOutcome::Continue && outcome != SttResultOutcome::Finished)
        throw SessionFailure{"STT receipt snapshot could not be restored"};
    }
    return receipt->had_results ? DrainVerdict::HadWords : DrainVerdict::NoWords;
  }

  // ---- drain --------------------------------------------------------------------------------

  DrainResult drain(const std::optional<std::string>& confirmed_attempt) {
    auto eos = [](std::string text) { return std::unexpected(DrainError{true, std::move(text)}); };
    auto plain = [](std::string text) { return std::unexpected(DrainError{false, std::move(text)}); };
    if (auto error = send_with_timeout(ws::OutgoingKind::text, "InputAudioEnd")) return eos("Soniox EOS send failed: " + *error);
    const SteadyTime deadline = clock_.now_steady() + 30s;
    bool saw_words = false;
    for (;;) {
      // Checked on each turn because wait_until prefers readiness to the deadline; a relay that
      // keeps sending would otherwise hold the drain open.
      if (clock_.now_steady() >= deadline) {
        log(log::Level::warn, "drain: window elapsed before finished", {log::field("drain_ms", 30000)});
        return eos("Soniox EOS drain timed out before finished");
      }
      // A socket whose reading has ended delivers nothing more: once its inbox is empty the stream
      // is over, whether or not an end item said so.
      auto stream_over = [&] { return !socket_ || socket_->state() != ws::SocketState::open; };
      if (!wait_until([&] { return socket_ready() || stream_over(); }, deadline)) {
        log(log::Level::warn, "drain: timeout waiting for finished", {log::field("drain_ms", 30000)});
        return eos("Soniox EOS drain timed out before finished");
      }
      auto item = next_socket_item();
      if (!item) {
        if (stream_over()) return eos("Soniox stream ended before finished");
        // The wait can end without an item while the socket is still open; the deadline test at
        // the top bounds such turns.
        continue;
      }
      if (item->kind == ws::IncomingKind::end) return eos("Soniox stream ended before finished");
      if (item->kind == ws::IncomingKind::error) {
        log(log::Level::debug, "drain: recv error during finalize", {log::field("error", item->data)});
        return eos("Soniox EOS receive failed: " + item->data);
      }
      // A close item is skipped as well; the end is then recognised by an end item, an error or
      // the socket's state.
      if (item->kind != ws::IncomingKind::text) continue;
      auto message = json::parse_or_discarded(item->data);
      if (message.is_discarded()) {
        log(log::Level::debug, "drain: bad JSON frame — skipping", {log::field("error", "not a JSON document")});
        results_timeline_complete_ = false;
        continue;
      }
      results_timeline_complete_ = results_timeline_complete_ && is_timeline_complete_result(message);
      if (journal_) {
        // The journal is called directly, since a throw from journal() would skip the close and
        // the usage report in end_attempt.
        auto status = journal_->journal_frame(in_.channel, message);
        if (!status) return plain(status.error());
      }
      if (!message.is_object()) continue;
      auto type_it = message.find("type");
      if (type_it == message.end() || !type_it->is_string()) continue;
      const std::string type = type_it->get<std::string>();
      if (type == "soniox") {
        auto total = message.find("total_audio_proc_ms");
        if (total != message.end() && total->is_number_unsigned())
          processed_audio_ms_ = std::max(processed_audio_ms_, total->get<std::uint64_t>());
        auto tokens = message.find("tokens");
        if (tokens != message.end() && tokens->is_array()) {
          for (const auto& token : *tokens) {
            if (!token.is_object()) continue;
            auto text = token.find("text");
            if (text == token.end() || !text->is_string()) continue;
            std::string trimmed = env_trim(text->get<std::string>());
            // Blank tokens and markers do not count as words, so a result made of a space and
            // "<fin>" still leaves the attempt empty.
            if (!trimmed.empty() && trimmed != "<fin>" && trimmed != "<end>") saw_words = true;
          }
        }
        emit_json_event(&emit_, kTranscriptDeltaEvent, soniox_delta(message, in_.channel, session_seq_, std::nullopt));
        continue;
      }
      if (type == "finished") {
        DrainVerdict verdict = saw_words ? DrainVerdict::HadWords : DrainVerdict::NoWords;
        // For a confirmed attempt the relay's receipt decides the verdict. An empty receipt after
        // words were seen is an error, because one of the two must be wrong.
        if (confirmed_attempt) {
          auto receipt = message.find("attempt_receipt");
          auto checked = check_attempt_receipt(receipt != message.end() ? *receipt : Json(nullptr), *confirmed_attempt);
          if (!checked) return plain(checked.error());
          if (!*checked && saw_words) return plain("STT empty receipt contradicts observed results");
          verdict = *checked ? DrainVerdict::HadWords : DrainVerdict::NoWords;
        }
        // Sent only after the receipt passed, so windows are not told of a finish that the session
        // then rejects.
        emit_json_event(&emit_, kTranscriptDeltaEvent, drain_terminal_delta(message, in_.channel, session_seq_, true));
        return verdict;
      }
      if (type == "error") {
        emit_json_event(&emit_, kTranscriptDeltaEvent, drain_terminal_delta(message, in_.channel, session_seq_, false));
        std::uint64_t code = non_negative_or_zero(message, "error_code");
        log(log::Level::debug, "drain: soniox error after persistence ACK", {log::field("error_code", code)});
        return plain("Soniox ended before a successful final response (" + std::to_string(code) + ")");
      }
      if (type == "persist_error") return plain("transcript persistence failed");
    }
  }

  static std::string env_trim(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    auto begin = text.find_first_not_of(blanks);
    // A blank text has no first character to cut from, and substr would throw on that position.
    if (begin == std::string::npos) return {};
    auto end = text.find_last_not_of(blanks);
    return text.substr(begin, end - begin + 1);
  }

  // ---- state --------------------------------------------------------------------------------

  SessionInputs in_;
  SessionServices svc_;
  runtime::Clock& clock_;
  const std::string speaker_;
  EventEmitter emit_;

  std::shared_ptr<TranscriptJournal> journal_;
  std::string base_address_;
  std::optional<std::string> secret_;
  // Delay before the next reconnect; it grows with each one and returns to the base on a result or
  // an idle sleep.
  Nanos backoff_ = kFirstBackoff;
  // Set once the single reconnect after the end of capture has been granted.
  bool final_reconnect_used_ = false;
  std::int16_t resume_peak_ = kDefaultResumePeak;
  bool wait_for_voice_ = false;
  // Set when audio was left unconfirmed, and it stays set for the rest of the session: the end of
  // capture is then reported as an error.
  bool resume_pending_ = false;
  // True from an initial-token stall until words arrive; connected() uses it to keep the notice
  // showing.
  bool reconnecting_ = false;
  std::string capture_generation_;
  std::optional<std::string> replay_of_attempt_;
  // Number of the current or latest connection, 0 before the first; deltas carry it.
  std::uint64_t session_seq_ = 0;
  // Audio to be read before the live queue: startup audio, chunks collected during waits and
  // replayed chunks.
  ReconnectBuffer buffer_;
  WakePreroll preroll_;
  ReplayStore replay_;
  SteadyTime session_start_{};
  bool once_first_voiced_ = false, once_ws_open_ = false, once_first_sent_ = false;
  // Not replaced on reconnect; connected() only restarts the time of the last result change, so a
  // pending tail carries over.
  ResultFields fields_;
  bool buffering_ = false;
  bool live_closed_ = false;

  // Per attempt.
  std::shared_ptr<ws::WebSocket> socket_;
  std::optional<ws::Incoming> kept_;
  std::string attempt_id_;
  bool timeline_on_ = false;
  bool results_timeline_complete_ = false;
  bool attempt_protocol_confirmed_ = false;
  // All are milliseconds within the current connection; audio is queued first, then sent, and
  // processed when the relay says so.
  std::uint64_t queued_audio_ms_ = 0, sent_audio_ms_ = 0, last_speech_sent_ms_ = 0, processed_audio_ms_ = 0;
  std::vector<std::pair<std::uint64_t, audio::SttWatermark>> waiters_;
  SteadyTime last_voiced_at_{};
  SteadyTime finalize_not_before_{};
  SteadyTime latency_gate_{};
};

}  // namespace

// Blocks the calling thread until the session ends; an empty status means success, otherwise it
// holds the error that fail() made.
Status run_stt_session(SessionInputs inputs, SessionServices services) {
  Session session(std::move(inputs), std::move(services));
  return session.run();
}

}  // namespace virel::stt
