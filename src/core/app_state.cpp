/*
 * Wakes threads that wait for state changes and carries out the locked steps of stopping a
 * capture, cancelling a coach request and timing start-up phases. Notifier keeps two wake paths,
 * one for wait() and one for armed tickets; each notification serves both, releasing the first
 * lock before taking the second. State is changed under AppState's lock, while the actions that
 * follow are handed out to run after it is released: mark_capture_stopping() returns them as
 * CaptureStopWork for the caller to fire().
 */
#include "core/app_state.hpp"

namespace virel::core {

void Notifier::notify_one() {
  {
    std::lock_guard lock(mutex_);
    // True while some waiter is not yet owed a wake-up. With one waiter and two quick calls, the
    // first makes wakeups_ 1, and the second finds 1 > 1 false and stores the permit.
    if (waiting_ > wakeups_) {
      ++wakeups_;
      cv_.notify_one();
    } else {
      permit_ = true;
    }
  }
  wake_armed();
}

void Notifier::notify_waiters() {
  {
    std::lock_guard lock(mutex_);
    ++broadcast_;
    cv_.notify_all();
  }
  wake_armed();
}

void Notifier::wake_armed() {
  {
    // The count rises under the wait point's mutex, so it cannot change between a waiter's check
    // and its going to sleep, which would lose the wake-up.
    std::lock_guard lock(armed_point_->mutex);
    armed_generation_.fetch_add(1);
  }
  armed_point_->cv.notify_all();
}

bool Notifier::wait_armed(std::uint64_t ticket, runtime::Clock& clock, runtime::SteadyTime deadline) {
  std::unique_lock lock(armed_point_->mutex);
  return clock.wait_until(armed_point_, lock, deadline, [&] { return armed_generation_.load() != ticket; });
}

void Notifier::wait() {
  std::unique_lock lock(mutex_);
  if (std::exchange(permit_, false)) return;
  // Remembered under the lock so that only a broadcast made after this point ends the wait.
  const auto generation = broadcast_;
  ++waiting_;
  cv_.wait(lock, [&] { return wakeups_ > 0 || broadcast_ != generation; });
  if (wakeups_ > 0) --wakeups_;
  --waiting_;
}

bool Notifier::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (std::exchange(permit_, false)) return true;
  const auto generation = broadcast_;
  ++waiting_;
  // The condition is tested once more at the deadline, so a wake-up that arrives just then still
  // counts as woken.
  bool woken = cv_.wait_until(lock, deadline, [&] { return wakeups_ > 0 || broadcast_ != generation; });
  if (woken && wakeups_ > 0) --wakeups_;
  --waiting_;
  return woken;
}

bool Notifier::try_take() {
  std::lock_guard lock(mutex_);
  return std::exchange(permit_, false);
}

bool MuteCell::set(bool muted) {
  const std::uint64_t wanted = muted ? 1u : 0u;
  std::uint64_t current = word_.load(std::memory_order_acquire);
  std::uint64_t next = 0;
  do {
    if ((current & 1u) == wanted) return false;
    // Clears the old value bit, adds one change and sets the new bit: 0 muted becomes 3, and
    // unmuting then gives 4, which is two changes. A failed exchange reloads `current`, so the
    // no-change test runs again.
    next = (current & ~std::uint64_t{1}) + 2 + wanted;
  } while (!word_.compare_exchange_weak(current, next, std::memory_order_acq_rel, std::memory_order_acquire));
  notifier_.notify_one();
  waker_.wake();
  return true;
}

void CaptureStopWork::fire() {
  for (auto& action : signals) {
    // Each action is emptied before it runs, so a second fire() does nothing.
    if (auto a = std::exchange(action, nullptr)) a();
  }
  for (auto& action : thread_stops) {
    if (auto a = std::exchange(action, nullptr)) a();
  }
  if (auto a = std::exchange(cap_stop, nullptr)) a();
}

CaptureStatus AppState::capture_status() {
  std::lock_guard guard(mutex_);
  return fields_.capture_status();
}

std::optional<PendingAutostart> AppState::take_pending_autostart() {
  std::lock_guard guard(mutex_);
  return std::exchange(fields_.pending_autostart, std::nullopt);
}

bool AppState::cancel_coach_request(const std::optional<std::string>& client_request_id) {
  std::optional<CoachRequest> taken;
  {
    std::lock_guard guard(mutex_);
    if (!fields_.coach_request) return false;
    if (client_request_id && *client_request_id != fields_.coach_request->client_request_id) return false;
    taken = std::exchange(fields_.coach_request, std::nullopt);
  }
  // `taken` is dropped here, outside the lock: that cancels the request.
  return true;
}

// The caller must hold the AppState lock.
CaptureStopWork AppState::mark_capture_stopping(AppStateFields& f, std::optional<std::string> error,
                                                std::optional<std::string> issue_code) {
  // The first stop of a capture decides its reason; a later stop keeps it.
  if (!f.capture_stopping) {
    f.capture_stopping = true;
    f.error = std::move(error);
    f.issue_code = std::move(issue_code);
  }
  f.capture_started = false;
  f.started_channels = 0;
  f.stt_reconnecting = 0;
  // Stores through the shared pointers, so everyone holding the same objects sees the change.
  f.intake_channels->store(0);
  f.connected_channels->store(0);
  f.mic_watermark.reset();
  f.loopback_watermark.reset();
  f.mic_active_flag->store(false);
  f.loopback_active_flag->store(false);
  f.running = false;
  f.mic_ok = false;
  f.loopback_ok = false;
  CaptureStopWork work;
  // Moves the actions out, so a repeated stop hands back empty ones.
  work.signals[0] = std::exchange(f.mic_stop_signal, nullptr);
  work.signals[1] = std::exchange(f.loopback_stop_signal, nullptr);
  work.thread_stops[0] = std::exchange(f.mic_thread_stop, nullptr);
  work.thread_stops[1] = std::exchange(f.loopback_thread_stop, nullptr);
  work.cap_stop = std::exchange(f.duration_cap_stop, nullptr);
  return work;
}

std::optional<std::uint64_t> StartupPhaseState::accept(const std::string& phase,
                                                       std::chrono::steady_clock::time_point now) {
  std::lock_guard guard(mutex_);
  if (!reported_.insert(phase).second) return std::nullopt;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - started_at_).count();
  // A `now` before the start gives 0 instead of wrapping to a huge unsigned number.
  return static_cast<std::uint64_t>(elapsed < 0 ? 0 : elapsed);
}

}  // namespace virel::core
