// Test helper: collects every log record (any level, any target) for the life of the object.
// The records live in a shared buffer: a capture thread that logs once more after the case ended
// writes into that buffer, never into a destroyed object.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/log.hpp"
#include "runtime/log_stack.hpp"

namespace virel::testing {

struct CapturedRecord {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<log::Field> fields;

  std::string field(const std::string& name) const {
    for (const auto& f : fields)
      if (f.name == name) return f.value;
    return "<absent>";
  }
};

class LogCapture {
 public:
  LogCapture() {
    log::StackOptions options;
    auto filter = log::Filter::parse("trace");
    if (filter) options.filter = *filter;
    options.layers.push_back([buffer = buffer_](const log::Record& r) {
      std::lock_guard lock(buffer->mutex);
      buffer->records.push_back({r.level, std::string(r.target), std::string(r.message),
                                 std::vector<log::Field>(r.fields.begin(), r.fields.end())});
    });
    log::replace_stack_for_tests(std::move(options));
  }
  ~LogCapture() { log::reset_stack_for_tests(); }

  std::vector<CapturedRecord> records() const {
    std::lock_guard lock(buffer_->mutex);
    return buffer_->records;
  }
  // Records whose message is exactly `message`.
  std::vector<CapturedRecord> with_message(const std::string& message) const {
    std::vector<CapturedRecord> out;
    for (auto& r : records())
      if (r.message == message) out.push_back(r);
    return out;
  }
  std::vector<CapturedRecord> with_message_prefix(const std::string& prefix) const {
    std::vector<CapturedRecord> out;
    for (auto& r : records())
      if (r.message.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }

 private:
  struct Buffer {
    std::mutex mutex;
    std::vector<CapturedRecord> records;
  };
  std::shared_ptr<Buffer> buffer_ = std::make_shared<Buffer>();
};

}  // namespace virel::testing
