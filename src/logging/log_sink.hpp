// The log sink: ships every log record that passes the filter to the backend in batches, besides
// the console. Two halves:
//  - LogSinkLayer, a record layer of the logging stack: on the logging thread it turns the record
//    into a LogRecord (message plus " [name=value ...]"), masks secrets in it, and offers it to
//    the bounded log channel without waiting; a full or closed channel drops it silently.
//  - run_log_sink, on the single-worker "log-sink" runtime: collects records into batches of at most 32
//    and POSTs each as one LogBatch to "{backend origin}/api/logs" (X-App-Secret only when a
//    secret exists; no token, no other header). A partial batch goes out after 1 s without a new
//    record. Uploads are not retried and log nothing; a failed one loses that batch only.
//
// Records of the HTTP client itself (target virel_assistant_lib::http) never enter the sink:
// uploading them would log more HTTP records, without end. Nothing is flushed at exit.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/log_channel.hpp"
#include "runtime/async_runtime.hpp"
#include "runtime/clock.hpp"
#include "runtime/http_client.hpp"
#include "runtime/log.hpp"
#include "runtime/result.hpp"

namespace virel::logging {

inline constexpr std::size_t kLogChannelCapacity = 8192;
inline constexpr std::size_t kLogBatchSize = 32;
inline constexpr std::chrono::milliseconds kLogQuietTime{1000};
inline constexpr std::chrono::milliseconds kLogUploadTimeout{10000};
inline constexpr const char* kLogSinkOs = "linux";
inline constexpr const char* kDefaultAppVersion = "0.1.567";

struct LogRecord {
  std::uint64_t ts_ms = 0;   // wall clock, ms since 1970 (0 for an earlier clock)
  std::string level;         // "TRACE" … "ERROR"
  std::string target;
  std::string message;
  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

struct LogBatch {
  std::string session_id;
  std::string app_version;
  std::string os = kLogSinkOs;
  std::vector<LogRecord> events;  // oldest first
};

// The upload body: keys in sorted order, ts_ms an integer.
nlohmann::json log_batch_json(const LogBatch& batch);

// Masks secrets in log text: the value after "Bearer ", JWT-shaped text (three base64url
// segments, the first starting "eyJ"), and the values of access_token, refresh_token, id_token
// and code written as key=value, key: value or "key":"value". Masked values read "[redacted]".
std::string redact_secrets(std::string_view text);

// The record's message text as the sink stores it: the message, then the other fields in
// brackets ("home recovery failed [error=home unavailable]"); only fields: the fields without
// the leading space. A field named "message" stands in for the message. Secrets are masked.
LogRecord make_log_record(const log::Record& record);

// True for the HTTP client's own targets (virel_assistant_lib::http and below).
bool is_http_client_target(std::string_view target);

using LogRecordChannel = LogChannel<LogRecord>;

// The sending end held by the logging stack; the channel closes when the last copy is gone.
class LogSinkLayer {
 public:
  explicit LogSinkLayer(std::shared_ptr<LogRecordChannel> channel);

  // The layer's event hook: never fails, never blocks.
  void on_log_event(const log::Record& record) const;
  void operator()(const log::Record& record) const { on_log_event(record); }

  // Records dropped because the channel was full or closed (counted, never logged).
  std::uint64_t dropped() const { return state_->dropped.load(std::memory_order_relaxed); }

 private:
  struct State {
    std::shared_ptr<LogRecordChannel> channel;
    std::atomic<std::uint64_t> dropped{0};
    ~State();
  };
  std::shared_ptr<State> state_;
};

// Sends one upload and waits for its outcome (any status, error or time-out alike).
using LogPoster = std::function<void(const http::Request& request)>;

// The sink's own HTTP client (10 s per request, no proxy) as a poster; fails when the client
// cannot be built.
Result<LogPoster> make_http_log_poster();

struct LogSinkConfig {
  std::string session_id;
  std::string backend_origin;
  std::optional<std::string> app_secret;
  std::string app_version = kDefaultAppVersion;
  std::size_t batch_size = kLogBatchSize;
  std::chrono::milliseconds quiet_time = kLogQuietTime;
  std::shared_ptr<runtime::Clock> clock;  // none: the real clock
  LogPoster poster;                       // none: make_http_log_poster()
  // Tests: called after each upload finished, with the number of records it carried.
  std::function<void(std::size_t)> on_uploaded;
};

// Builds the request and sends it; the buffer is empty afterwards whatever happened.
void post_log_batch(const LogPoster& poster, const std::string& url, const std::string& session_id,
                    const std::string& app_version, const std::optional<std::string>& secret,
                    std::vector<LogRecord>& buffer);

// Runs until the channel is closed and drained (in practice: for the whole process). Ends at
// once, closing the channel, when no poster can be built.
void run_log_sink(std::shared_ptr<LogRecordChannel> channel, LogSinkConfig config);

// The dedicated single-worker "log-sink" runtime running run_log_sink. Production detaches it
// (it lives as long as the process); tests close the channel and join.
class LogSinkRuntime {
 public:
  // Fails when the runtime's thread cannot be created.
  static Result<LogSinkRuntime> start(std::shared_ptr<LogRecordChannel> channel, LogSinkConfig config);
  LogSinkRuntime(LogSinkRuntime&&) = default;
  LogSinkRuntime& operator=(LogSinkRuntime&&) = delete;
  // Without join(), the runtime is left running (as detach()).
  ~LogSinkRuntime();
  void detach();
  // Waits until run_log_sink has ended (close the channel first), then stops the runtime.
  void join();

 private:
  LogSinkRuntime() = default;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_future<void> done_;  // ready when run_log_sink has returned
};

}  // namespace virel::logging
