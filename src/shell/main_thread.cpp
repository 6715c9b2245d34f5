/*
 * Runs a job through the App's main-thread queue while the calling thread waits on a shared slot,
 * which ends up holding either the job's status or a note that the job was destroyed unrun.
 */
#include "shell/main_thread.hpp"

namespace virel::shell {

namespace {

struct Slot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<Status> answer;
  bool disconnected = false;
};

// Owned by the job: answers "disconnected" when destroyed without an answer.
struct Sender {
  std::shared_ptr<Slot> slot;
  explicit Sender(std::shared_ptr<Slot> s) : slot(std::move(s)) {}
  Sender(const Sender&) = delete;
  ~Sender() {
    std::lock_guard lock(slot->mutex);
    // After send() the answer stands, and destruction changes nothing.
    if (!slot->answer) slot->disconnected = true;
    slot->ready.notify_all();
  }
  void send(Status status) {
    std::lock_guard lock(slot->mutex);
    slot->answer = std::move(status);
    slot->ready.notify_all();
  }
};

}  // namespace

JobResult run_on_main_blocking(App& app, std::function<Status()> job) {
  auto slot = std::make_shared<Slot>();
  auto sender = std::make_shared<Sender>(slot);
  auto posted = app.run_on_main([sender, job = std::move(job)]() mutable { sender->send(job()); });
  // Leaves the job as the only owner of the sender. If this reference were kept, a dropped job
  // would never trigger the destructor and the wait below would not end.
  sender.reset();
  if (!posted) return JobResult{JobOutcome::post_failed, fail(posted.error())};
  std::unique_lock lock(slot->mutex);
  slot->ready.wait(lock, [&] { return slot->answer.has_value() || slot->disconnected; });
  if (slot->answer) return JobResult{JobOutcome::done, std::move(*slot->answer)};
  return JobResult{JobOutcome::disconnected, {}};
}

}  // namespace virel::shell
