// AppState: the process-wide record of what the program is doing right now: the running
// capture's status and control, the meeting being started, run or finished, the coach request in
// flight, the audio test and chime slots and the overlay's reveal state. Set-up registers one
// shared instance; everyone else looks it up (try_app_state) and holds a shared pointer.
//
// One short, non-reentrant lock guards every field of AppStateFields. Take it through
// AppState::lock() or with(); never keep it across a wait, a network or file operation or a
// main-thread job, and take no other lock while holding it (lock order: update gate, then the
// recovery-journal registry, then AppState). The separately shared objects (the two channel-active
// flags, the two mute cells and the meeting-change notifier) are fetched under the lock and then
// used without it: their own atomics make that safe.
//
// Also here: StartupPhaseState, the start instant and the set of start-up phases already
// reported. The owning subsystems decide what the capture handles (stop signals, thread stop
// senders, watermark senders, chime) do; this record only stores them.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/channel.hpp"
#include "runtime/result.hpp"
#include "runtime/waker.hpp"

namespace virel::core {

// A wake-up point shared between a state change and the tasks waiting for one. notify_one wakes
// one waiter or, when nobody waits, stores a single wake-up that the next wait consumes at once;
// notify_waiters wakes everyone waiting now and stores nothing.
class Notifier {
 public:
  void notify_one();
  void notify_waiters();
  // Blocks until woken (or consumes a stored wake-up).
  void wait();
  // As wait(), giving up at the deadline; true when woken.
  bool wait_until(std::chrono::steady_clock::time_point deadline);
  // Consumes a stored wake-up without waiting; true when there was one.
  bool try_take();

  // Arming for waiters that read shared state between arming and waiting: take a ticket first,
  // read the state, then wait_armed(ticket, …) returns at once when any notification came after
  // the ticket was taken, so a change between the read and the wait is never missed. The
  // deadline is on an injectable clock.
  std::uint64_t arm() const { return armed_generation_.load(); }
  // True when notified after `ticket`, false when the clock reached the deadline first.
  bool wait_armed(std::uint64_t ticket, runtime::Clock& clock, runtime::SteadyTime deadline);

 private:
  void wake_armed();
  std::atomic<std::uint64_t> armed_generation_{0};
  std::shared_ptr<runtime::WaitPoint> armed_point_ = std::make_shared<runtime::WaitPoint>();
  std::mutex mutex_;
  std::condition_variable cv_;
  bool permit_ = false;
  std::uint64_t broadcast_ = 0;  // generation of notify_waiters calls
  std::size_t waiting_ = 0;
  std::size_t wakeups_ = 0;      // notify_one wake-ups owed to current waiters
};

// A mute switch shared with the capture. Bit 0 of the word is the muted value; the bits above
// count changes (each change adds 2). Setting the value it already has changes nothing and wakes
// nobody; a real change wakes one waiter of the notifier, or stores the wake-up, and wakes the
// channel pipeline's multi-source wait.
class MuteCell {
 public:
  // True when the value changed.
  bool set(bool muted);
  bool muted() const { return (word_.load(std::memory_order_acquire) & 1u) != 0; }
  std::uint64_t word() const { return word_.load(std::memory_order_acquire); }
  std::uint64_t changes() const { return word() >> 1; }
  Notifier& notifier() { return notifier_; }
  void set_waker(std::shared_ptr<runtime::Waker> waker) { waker_.set(std::move(waker)); }

 private:
  std::atomic<std::uint64_t> word_{0};
  Notifier notifier_;
  runtime::WakerSlot waker_;
};

// Runs its action once when destroyed (or when fired earlier). A coach request's cancel handle:
// dropping the taken request record cancels the running request.
class CancelOnDrop {
 public:
  CancelOnDrop() = default;
  explicit CancelOnDrop(std::function<void()> action) : action_(std::move(action)) {}
  CancelOnDrop(CancelOnDrop&& other) noexcept : action_(std::exchange(other.action_, nullptr)) {}
  CancelOnDrop& operator=(CancelOnDrop&& other) noexcept {
    if (this != &other) {
      fire();
      action_ = std::exchange(other.action_, nullptr);
    }
    return *this;
  }
  ~CancelOnDrop() { fire(); }
  void fire() {
    if (auto action = std::exchange(action_, nullptr)) action();
  }

 private:
  std::function<void()> action_;
};

// The capture status as get_status returns it and capture-status carries it.
struct CaptureStatus {
  bool running = false;
  bool mic_ok = false;
  bool loopback_ok = false;
  std::optional<std::string> error;
  std::optional<std::string> issue_code;
  friend bool operator==(const CaptureStatus&, const CaptureStatus&) = default;
};

struct CaptureClock {
  std::chrono::steady_clock::time_point start;
  std::uint64_t recording_offset_ms = 0;  // capped at 24 h by the capture start
};

struct PendingAutostart {
  std::optional<std::string> meeting_id;
  std::uint64_t elapsed_sec = 0;
  std::optional<std::uint64_t> cap_seconds;
};

struct CoachRequest {
  std::string client_request_id;
  CancelOnDrop cancel;  // dropping the record cancels the request
};

// One-shot actions the capture installs: a stop signal, or "send stop" to a capture thread.
using StopAction = std::function<void()>;
// A watermark request to a channel's pipeline: it answers `speech_reply` with the channel's
// speaking state and hands `ack_reply` to the speech-to-text session behind everything it held.
struct WatermarkRequest {
  runtime::OneShotSender<bool> speech_reply;
  runtime::OneShotSender<runtime::Unit> ack_reply;
};
using WatermarkSender = runtime::Sender<WatermarkRequest>;
using WatermarkReceiver = runtime::Receiver<WatermarkRequest>;
inline std::pair<WatermarkSender, WatermarkReceiver> new_watermark_request_queue(std::size_t capacity) {
  return runtime::bounded_channel<WatermarkRequest>(capacity);
}

inline constexpr std::uint8_t kSttReconnectingMic = 1;
inline constexpr std::uint8_t kSttReconnectingLoopback = 2;

struct AppStateFields {
  // Capture status.
  bool running = false;
  bool mic_ok = false;
  bool loopback_ok = false;
  std::optional<std::string> error;
  std::optional<std::string> issue_code;

  // Capture control.
  bool capture_transition = false;
  std::uint64_t capture_generation = 0;
  bool persistence_failed = false;
  bool capture_stopping = false;
  bool capture_started = false;
  std::uint8_t stt_reconnecting = 0;  // kSttReconnectingMic | kSttReconnectingLoopback
  std::shared_ptr<std::atomic<bool>> mic_active_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> loopback_active_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<MuteCell> mic_mute = std::make_shared<MuteCell>();
  std::shared_ptr<MuteCell> loopback_mute = std::make_shared<MuteCell>();
  StopAction mic_stop_signal;
  StopAction loopback_stop_signal;
  StopAction mic_thread_stop;
  StopAction loopback_thread_stop;
  std::optional<WatermarkSender> mic_watermark;       // watermark requests: microphone
  std::optional<WatermarkSender> loopback_watermark;  // watermark requests: system sound
  StopAction duration_cap_stop;                       // ends the capture's duration cap
  // The meeting and capture generation whose transcript verdict a stop is waiting for (and which
  // the status's persistence issue belongs to): set by a stop, cleared by a start, a successful
  // verdict and the finalisation that clears the issue.
  std::optional<std::pair<std::string, std::uint64_t>> drain_owner;
  std::optional<CaptureClock> capture_clock;
  std::vector<std::shared_future<Status>> persistence_waits;
  // Channel sets of the running capture (bit 0 microphone, bit 1 system sound): channels started,
  // channels whose pipeline takes in audio, channels whose speech-to-text session is connected.
  // Each capture start replaces the two shared bytes with fresh empty ones.
  std::uint8_t started_channels = 0;
  std::shared_ptr<std::atomic<std::uint8_t>> intake_channels = std::make_shared<std::atomic<std::uint8_t>>(0);
  std::shared_ptr<std::atomic<std::uint8_t>> connected_channels = std::make_shared<std::atomic<std::uint8_t>>(0);

  // Meeting state.
  std::optional<std::uint64_t> pending_start;
  std::uint64_t start_generation_counter = 0;  // the last start generation handed out
  std::optional<std::string> current_meeting_id;
  std::optional<PendingAutostart> pending_autostart;
  bool meeting_finished = false;
  bool meeting_finishing = false;
  std::shared_ptr<Notifier> meeting_change = std::make_shared<Notifier>();

  // Other activity.
  std::optional<CoachRequest> coach_request;
  std::optional<std::uint64_t> audio_test_id;  // identity of the running level test
  StopAction audio_test_stop;                  // stop sender of that test's capture thread
  std::shared_ptr<std::atomic<bool>> audio_test_flag;  // stop flag of the running level test
  std::shared_ptr<void> chime;                 // handle of the running test chime (owner's type)
  std::optional<std::pair<std::int32_t, std::int32_t>> overlay_reveal_geometry;
  bool overlay_reveal_blocking = false;

  CaptureStatus capture_status() const { return {running, mic_ok, loopback_ok, error, issue_code}; }
};

// What a capture stop took out of AppState under the lock; fire() after releasing the lock runs
// the stop signals and sends stop to the capture threads.
struct CaptureStopWork {
  StopAction signals[2];
  StopAction thread_stops[2];
  StopAction cap_stop;
  void fire();
};

class AppState {
 public:
  AppState() = default;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Holds the lock for as long as the returned guard lives.
  class Locked {
   public:
    AppStateFields* operator->() { return fields_; }
    AppStateFields& operator*() { return *fields_; }

   private:
    friend class AppState;
    Locked(std::mutex& m, AppStateFields& f) : lock_(m), fields_(&f) {}
    std::unique_lock<std::mutex> lock_;
    AppStateFields* fields_;
  };
  Locked lock() { return Locked(mutex_, fields_); }

  // Runs f(fields) under the lock and returns its result.
  template <class F>
  auto with(F&& f) {
    std::lock_guard guard(mutex_);
    return std::forward<F>(f)(fields_);
  }

  CaptureStatus capture_status();

  // Reads and clears the pending autostart in one step.
  std::optional<PendingAutostart> take_pending_autostart();

  // Takes the coach request in flight when `client_request_id` is absent or names it; the taken
  // record is dropped outside the lock, which cancels the request. True when one was taken.
  bool cancel_coach_request(const std::optional<std::string>& client_request_id);

  // The locked part of stopping a capture: marks it stopping; the first stop of a capture sets
  // the error and issue code it is given (none clears them), a later one keeps what is there.
  // Clears running/ok/started/reconnecting and the shared channel sets, drops the watermark
  // senders, lowers both channel-active flags and hands back the pipelines' stop signals, the
  // thread stop senders and the duration cap's stop.
  static CaptureStopWork mark_capture_stopping(AppStateFields& fields, std::optional<std::string> error,
                                               std::optional<std::string> issue_code);

 private:
  std::mutex mutex_;
  AppStateFields fields_;
};

using AppStateHandle = std::shared_ptr<AppState>;

// The start instant and the start-up phases reported so far.
class StartupPhaseState {
 public:
  explicit StartupPhaseState(std::chrono::steady_clock::time_point started_at) : started_at_(started_at) {}
  std::chrono::steady_clock::time_point started_at() const { return started_at_; }
  // The milliseconds since the start instant when `phase` is reported for the first time, or
  // none when it was reported before.
  std::optional<std::uint64_t> accept(const std::string& phase, std::chrono::steady_clock::time_point now);

 private:
  std::mutex mutex_;
  std::set<std::string> reported_;
  const std::chrono::steady_clock::time_point started_at_;
};

}  // namespace virel::core
