/*
 * Turns log records into masked text on the logging thread, queues them, and posts them in batches
 * from one worker. A record passes the HTTP-target check, the full-channel check, text building
 * and masking before it is offered to the queue. The worker loop then gathers records until a
 * batch is full, a quiet spell passes or the channel closes. Closing the channel is what ends the
 * worker, so it has to come before a join, while detaching leaves the worker running.
 */
#include "logging/log_sink.hpp"

#include <array>
#include <cctype>
#include <future>
#include <mutex>

#include "runtime/env.hpp"

namespace virel::logging {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

bool is_ident(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_b64url(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }
bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' ||
         c == '/' || c == '=';
}
bool is_space(char c) { return c == ' ' || c == '\t'; }

// Only the text is lower-cased, so `word` must be given in lower case. A word that would run past
// the end of the text does not match.
bool iequals_at(std::string_view text, std::size_t pos, std::string_view word) {
  if (pos + word.size() > text.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(text[pos + k])) != word[k]) return false;
  }
  return true;
}

// "Bearer <token>": the end of the token, or npos when there is none.
std::size_t match_bearer(std::string_view t, std::size_t i, std::size_t& token_start) {
  if (!iequals_at(t, i, "bearer")) return std::string_view::npos;
  std::size_t j = i + 6;
  if (j >= t.size() || !is_space(t[j])) return std::string_view::npos;
  while (j < t.size() && is_space(t[j])) ++j;
  token_start = j;
  while (j < t.size() && is_token_char(t[j])) ++j;
  // "Bearer" followed only by spaces has no token, so the text stays as it is.
  return j > token_start ? j : std::string_view::npos;
}

// A JWT: "eyJ…" "." segment "." optional segment, base64url throughout.
std::size_t match_jwt(std::string_view t, std::size_t i) {
  if (t.substr(i, 3) != "eyJ") return std::string_view::npos;
  std::size_t j = i;
  while (j < t.size() && is_b64url(t[j])) ++j;
  // The first segment needs at least 10 characters, "eyJ" included, and a dot after it; this keeps
  // short dotted words from being taken for a token.
  if (j - i < 10 || j >= t.size() || t[j] != '.') return std::string_view::npos;
  std::size_t payload = ++j;
  while (j < t.size() && is_b64url(t[j])) ++j;
  // The second segment needs 2 characters and its own dot. The third may be empty, so
  // "eyJabcdefg.ab." matches up to its end.
  if (j - payload < 2 || j >= t.size() || t[j] != '.') return std::string_view::npos;
  ++j;
  while (j < t.size() && is_b64url(t[j])) ++j;
  return j;
}

// key, optional closing quote, separator (= or :) with spaces, optional opening quote, value.
// Returns the end of the value and sets value_start; npos when this is not such a pair.
std::size_t match_secret_pair(std::string_view t, std::size_t i, std::size_t& value_start) {
  static constexpr std::array<std::string_view, 4> kKeys = {"access_token", "refresh_token", "id_token", "code"};
  for (auto key : kKeys) {
    if (!iequals_at(t, i, key)) continue;
    std::size_t j = i + key.size();
    // A longer name is not a key: "codec=x" fails here because "c" follows "code".
    if (j < t.size() && is_ident(t[j])) continue;
    if (j < t.size() && (t[j] == '"' || t[j] == '\'')) ++j;
    while (j < t.size() && is_space(t[j])) ++j;
    if (j >= t.size() || (t[j] != '=' && t[j] != ':')) continue;
    ++j;
    while (j < t.size() && is_space(t[j])) ++j;
    char quote = 0;
    if (j < t.size() && (t[j] == '"' || t[j] == '\'')) quote = t[j++];
    value_start = j;
    // A quoted value runs to the matching quote and steps over a backslash together with the
    // character after it, so an escaped quote does not end it. The closing quote is not part of
    // the value: `"code": "a b"` becomes `"code": "[redacted]"`.
    if (quote != 0) {
      while (j < t.size() && t[j] != quote) j += (t[j] == '\\' && j + 1 < t.size()) ? 2 : 1;
      if (j > t.size()) j = t.size();
    } else {
      // An unquoted value ends at a separator, bracket, quote or blank, so "code=abc&x=1" becomes
      // "code=[redacted]&x=1".
      static constexpr std::string_view kStops = "&,;\"'[]{}()<> \t\r\n";
      while (j < t.size() && kStops.find(t[j]) == std::string_view::npos) ++j;
    }
    if (j == value_start) return std::string_view::npos;
    return j;
  }
  return std::string_view::npos;
}

}  // namespace

// Makes one pass from left to right, trying the three matchers at each word boundary and copying a
// character when none fits. After a match `i` jumps to the end of the secret, so the masked text
// is not scanned again.
std::string redact_secrets(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  std::size_t i = 0;
  while (i < t.size()) {
    // Without the boundary check a key could match inside a longer name, as "code" in "barcode=7".
    bool boundary = i == 0 || !is_ident(t[i - 1]);
    if (boundary) {
      std::size_t start = 0;
      std::size_t end = match_bearer(t, i, start);
      if (end != std::string_view::npos) {
        // The scheme word and its spaces are kept: "Bearer abc, ok" becomes "Bearer [redacted],
        // ok".
        out.append(t.substr(i, start - i));
        out.append(kRedacted);
        i = end;
        continue;
      }
      // A "-" counts as a word boundary but is also a base64url character, so this second check
      // keeps a match from starting in the middle of such a run.
      end = (i == 0 || !is_b64url(t[i - 1])) ? match_jwt(t, i) : std::string_view::npos;
      if (end != std::string_view::npos) {
        out.append(kRedacted);
        i = end;
        continue;
      }
      end = match_secret_pair(t, i, start);
      if (end != std::string_view::npos) {
        out.append(t.substr(i, start - i));
        out.append(kRedacted);
        i = end;
        continue;
      }
    }
    out.push_back(t[i]);
    ++i;
  }
  return out;
}

nlohmann::json log_batch_json(const LogBatch& batch) {
  // nlohmann::json keeps object keys sorted, which is the order the upload uses.
  nlohmann::json events = nlohmann::json::array();
  for (const auto& r : batch.events) {
    // A braced list whose items are all pairs starting with a string becomes a JSON object.
    // `events` is made an array beforehand, so a batch without records still gives [] and not
    // null.
    events.push_back({{"ts_ms", r.ts_ms}, {"level", r.level}, {"target", r.target}, {"message", r.message}});
  }
  return {{"session_id", batch.session_id}, {"app_version", batch.app_version}, {"os", batch.os}, {"events", events}};
}

// After the prefix only the end or "::" is accepted, so "virel_assistant_lib::httpx" is not taken
// for the HTTP client.
bool is_http_client_target(std::string_view target) {
  constexpr std::string_view kHttp = "virel_assistant_lib::http";
  if (!target.starts_with(kHttp)) return false;
  return target.size() == kHttp.size() || target.substr(kHttp.size()).starts_with("::");
}

// Each field other than "message" is added as " name=value"; with several "message" fields the
// last one wins. The message "saved" with n=2 and k=a gives "saved [n=2 k=a]".
LogRecord make_log_record(const log::Record& record) {
  std::string_view message = record.message;
  std::string others;
  for (const auto& f : record.fields) {
    if (f.name == "message") {
      message = f.value;
      continue;
    }
    others.push_back(' ');
    others.append(f.name);
    others.push_back('=');
    others.append(f.value);
  }
  std::string text;
  if (others.empty()) {
    text = std::string(message);
  } else if (message.empty()) {
    text = env::trim(others);
  } else {
    text.reserve(message.size() + others.size() + 3);
    text.append(message);
    text.append(" [");
    text.append(env::trim(others));
    text.push_back(']');
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(record.time.time_since_epoch()).count();
  // Masking runs on the joined text, because only there does a field named `code` with the value
  // 42 read as "code=42" and get caught.
  return LogRecord{ms < 0 ? 0 : static_cast<std::uint64_t>(ms), std::string(log::level_name(record.level)),
                   std::string(record.target), redact_secrets(text)};
}

// Copies of the layer share one State, so this runs when the last copy goes. Records already
// queued can still be received after the close.
LogSinkLayer::State::~State() {
  if (channel) channel->close();
}

LogSinkLayer::LogSinkLayer(std::shared_ptr<LogRecordChannel> channel) : state_(std::make_shared<State>()) {
  state_->channel = std::move(channel);
}

void LogSinkLayer::on_log_event(const log::Record& record) const {
  // Skipped HTTP records are not counted as dropped.
  if (is_http_client_target(record.target)) return;
  // While the channel is full (an upload hangs), drop before building the record's text.
  if (state_->channel->looks_full() || state_->channel->closed()) {
    state_->dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // The earlier check is only a hint, as other threads may fill the channel in between, so the
  // send result counts too. An exception while the text is built becomes one more drop and does
  // not reach the caller that logs.
  try {
    if (state_->channel->try_send(make_log_record(record)) != LogSend::sent) {
      state_->dropped.fetch_add(1, std::memory_order_relaxed);
    }
  } catch (...) {
    state_->dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

Result<LogPoster> make_http_log_poster() {
  http::ClientOptions options;
  options.thread_name = "log-sink-http";
  auto client = http::Client::create(options);
  if (!client) return fail(client.error());
  // The lambda holds its own copy of the client handle, and the outcome of the send is discarded.
  return LogPoster([client = *client](const http::Request& request) { (void)client->send(request); });
}

void post_log_batch(const LogPoster& poster, const std::string& url, const std::string& session_id,
                    const std::string& app_version, const std::optional<std::string>& secret,
                    std::vector<LogRecord>& buffer) {
  try {
    LogBatch batch{session_id, app_version, kLogSinkOs, std::move(buffer)};
    http::Request request = http::json_request("POST", url, log_batch_json(batch));
    request.timeout = kLogUploadTimeout;
    if (secret) request.headers.push_back({"X-App-Secret", *secret});
    poster(request);
  } catch (...) {
    // Whatever happened, this batch is gone and the sink carries on.
  }
  // A moved-from vector has no guaranteed content, and an exception before the move leaves the
  // records in place; clearing covers both.
  buffer.clear();
}

void run_log_sink(std::shared_ptr<LogRecordChannel> channel, LogSinkConfig config) {
  if (!config.poster) {
    auto poster = make_http_log_poster();
    if (!poster) {
      // Closing makes later sends count as drops at once, where an open channel without a consumer
      // would first fill up.
      channel->close();
      return;
    }
    config.poster = std::move(*poster);
  }
  std::shared_ptr<runtime::Clock> clock = config.clock ? config.clock : runtime::real_clock();
  const std::string url = config.backend_origin + "/api/logs";
  const std::size_t batch_size = config.batch_size == 0 ? 1 : config.batch_size;
  std::vector<LogRecord> buffer;
  buffer.reserve(batch_size);

  auto upload = [&] {
    // The count is taken first because posting empties the buffer.
    const std::size_t count = buffer.size();
    post_log_batch(config.poster, url, config.session_id, config.app_version, config.app_secret, buffer);
    if (config.on_uploaded) config.on_uploaded(count);
  };

  while (true) {
    // A fresh quiet timer on every turn: it measures the time since the last record or upload.
    const auto deadline = clock->now_steady() + config.quiet_time;
    std::optional<LogRecord> record;
    switch (channel->recv_until(*clock, deadline, record)) {
      case LogRecv::item:
        buffer.push_back(std::move(*record));
        // The upload runs on this same worker, so nothing is received meanwhile and new records
        // wait in the channel. Of 33 quick records at batch size 32, 32 go out here and the last
        // one after the quiet time.
        if (buffer.size() >= batch_size) upload();
        break;
      case LogRecv::timeout:
        if (!buffer.empty()) upload();
        break;
      case LogRecv::closed:
        // `closed` is reported only once the queue is drained, so this sends the last partial
        // batch.
        if (!buffer.empty()) upload();
        return;
    }
  }
}

Result<LogSinkRuntime> LogSinkRuntime::start(std::shared_ptr<LogRecordChannel> channel, LogSinkConfig config) {
  auto runtime = runtime::Runtime::create_single_worker("log-sink");
  if (!runtime) return fail(runtime.error());
  LogSinkRuntime sink;
  sink.runtime_ = std::move(*runtime);
  // The one task of this runtime: it occupies the worker until the channel closes.
  auto done = std::make_shared<std::promise<void>>();
  // The future is taken before the task starts, so join() has something to wait on from the
  // beginning.
  sink.done_ = done->get_future().share();
  sink.runtime_->spawn([channel = std::move(channel), config = std::move(config), done]() mutable {
    run_log_sink(std::move(channel), std::move(config));
    done->set_value();
  });
  return sink;
}

LogSinkRuntime::~LogSinkRuntime() { detach(); }

// Moving `runtime_` out leaves it null, so a second call, the destructor or a later join() does
// nothing. A sink that was moved from is null in the same way.
void LogSinkRuntime::detach() {
  if (!runtime_) return;
  // Never shut down: records may arrive until the process ends. Kept reachable on purpose.
  static auto* kept = new std::vector<std::unique_ptr<runtime::Runtime>>();
  static auto* kept_mutex = new std::mutex();
  // Sinks may be detached from different threads, and they all add to the one shared list.
  std::lock_guard lock(*kept_mutex);
  kept->push_back(std::move(runtime_));
}

// Blocks for as long as the channel stays open.
void LogSinkRuntime::join() {
  if (!runtime_) return;
  done_.wait();
  runtime_->shutdown();
  runtime_.reset();
}

}  // namespace virel::logging
