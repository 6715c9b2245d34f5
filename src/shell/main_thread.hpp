// Main-thread jobs with a blocking, one-slot reply: the job always answers once; a job that the
// shell drops without running (the loop has ended) answers "disconnected" to the waiting caller.
#pragma once
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "shell/app.hpp"

namespace virel::shell {

enum class JobOutcome { done, post_failed, disconnected };

struct JobResult {
  JobOutcome outcome = JobOutcome::done;
  Status status;  // the job's answer (done) or the post failure text (post_failed)
};

// Runs `job` on the main thread and waits without a deadline for its answer. From the main
// thread itself the job runs at once.
JobResult run_on_main_blocking(App& app, std::function<Status()> job);

}  // namespace virel::shell
