// The `meeting-detector` thread: a pass, then 2 s of sleep, until the program leaves. A pass
// closes the prompt while suggestions are off, nobody is signed in or the surfaces are hidden;
// while the program runs a meeting of its own it only notes what it sees; otherwise it scans and
// offers a new meeting through the prompt.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "detector/detection.hpp"
#include "detector/prompt.hpp"
#include "runtime/clock.hpp"

namespace virel::detector {

inline constexpr auto kPassPause = std::chrono::seconds(2);

class DetectorPort {
 public:
  virtual ~DetectorPort() = default;
  virtual bool surfaces_hidden() = 0;
  virtual bool activity_blocks_prompt() = 0;
  virtual ScanResult scan() = 0;
  virtual ShowOutcome show_prompt() = 0;
  virtual void close_prompt() = 0;
  virtual void warn(const char* message, const std::string& error) = 0;
};

class DetectorLoop {
 public:
  DetectorLoop(std::shared_ptr<MeetingPromptState> state, DetectorPort& port) : state_(std::move(state)), port_(port) {}

  // One pass with `now` read at its start.
  void pass(SteadyTime now);
  // The thread's end: hide rule and close.
  void leave();
  // Passes until `exiting` is seen after a pause; then leave(). `after_pass` runs after each pass.
  void run(runtime::Clock& clock, const std::function<void()>& after_pass = {});

  const MeetingDetection& detection() const { return detection_; }
  const WarningLimiter& limiter() const { return limiter_; }

 private:
  void warn_limited(const char* message, const std::string& error, SteadyTime now);

  std::shared_ptr<MeetingPromptState> state_;
  DetectorPort& port_;
  MeetingDetection detection_;
  WarningLimiter limiter_;
};

}  // namespace virel::detector
