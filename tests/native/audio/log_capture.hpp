// Test helper: captures every log record while alive (all levels), then restores the default
// logging behaviour.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "runtime/log_stack.hpp"

namespace virel::audio::test_support {

struct CapturedRecord {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<log::Field> fields;

  // Searches in logging order, so the first of several fields with the same name wins.
  std::string field(const std::string& name) const {
    for (const auto& f : fields)
      if (f.name == name) return f.value;
    return "<missing>";
  }
};

class LogCapture {
 public:
  LogCapture() {
    log::StackOptions options;
    options.filter = log::Filter::parse("trace").value();
    // The layer keeps a pointer to this object, which must therefore stay at its address while
    // installed. Records may arrive from other threads while a test polls, hence the lock.
    options.layers.push_back([this](const log::Record& r) {
      std::lock_guard guard(lock_);
      records_.push_back(CapturedRecord{r.level, std::string(r.target), std::string(r.message),
                                        std::vector<log::Field>(r.fields.begin(), r.fields.end())});
    });
    // Replaces the logging stack as a whole, so captures must not overlap.
    log::replace_stack_for_tests(std::move(options));
  }
  ~LogCapture() { log::reset_stack_for_tests(); }

  // Records whose message is exactly `message`.
  std::vector<CapturedRecord> with_message(const std::string& message) {
    // Matches are returned as copies, so they stay valid while further records arrive.
    std::lock_guard guard(lock_);
    std::vector<CapturedRecord> out;
    for (const auto& r : records_)
      if (r.message == message) out.push_back(r);
    return out;
  }

 private:
  std::mutex lock_;
  std::vector<CapturedRecord> records_;
};

}  // namespace virel::audio::test_support
