// The log sink: record text and redaction, the upload body, batching by size and by quiet time
// (driven by a manual clock), dropping when the channel is full while an upload hangs, and the
// start of logging with its filter and console.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "logging/log_sink.hpp"
#include "logging/start_logging.hpp"
#include "runtime/log_stack.hpp"

namespace virel::logging {
namespace {

using namespace std::chrono_literals;

struct RedactCase {
  const char* name;
  const char* input;
  const char* expected;
};

class Redaction : public ::testing::TestWithParam<RedactCase> {};

TEST_P(Redaction, Masks) { EXPECT_EQ(redact_secrets(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Table, Redaction,
    ::testing::Values(
        RedactCase{"bearer", "header Authorization: Bearer abc.DEF-123_x~/+= sent",
                   "header Authorization: Bearer [redacted] sent"},
        RedactCase{"bearer_lower", "authorization=bearer tok3n", "authorization=bearer [redacted]"},
        RedactCase{"jwt_bare",
                   "claims from eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl parsed",
                   "claims from [redacted] parsed"},
        RedactCase{"jwt_unsigned", "t=eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0. end", "t=[redacted] end"},
        RedactCase{"query_code", "redirect /callback?code=SplxlOBeZQ&state=af0i", "redirect /callback?code=[redacted]&state=af0i"},
        RedactCase{"json_tokens",
                   R"({"access_token":"at-1","refresh_token": "rt\"2","id_token":"x","expires_in":300})",
                   R"({"access_token":"[redacted]","refresh_token": "[redacted]","id_token":"[redacted]","expires_in":300})"},
        RedactCase{"field_form", "token refresh failed [refresh_token=rt-9 status=400]",
                   "token refresh failed [refresh_token=[redacted] status=400]"},
        RedactCase{"colon_form", "access_token: secret123, next", "access_token: [redacted], next"},
        RedactCase{"not_other_keys", "status_code=200 error_code=5 codes=3 encode=1", "status_code=200 error_code=5 codes=3 encode=1"},
        RedactCase{"plain_text_untouched", "tray: build failed (non-fatal)", "tray: build failed (non-fatal)"},
        RedactCase{"version_not_jwt", "version 0.1.567 eyJ.short", "version 0.1.567 eyJ.short"},
        RedactCase{"empty_value_kept", "callback?code=&state=1", "callback?code=&state=1"},
        RedactCase{"spaced_value", "code = 4/0AX end", "code = [redacted] end"}),
    [](const auto& info) { return std::string(info.param.name); });

log::Record record_of(log::Level level, std::string_view target, std::string_view message,
                      const std::vector<log::Field>& fields,
                      std::chrono::system_clock::time_point time = std::chrono::system_clock::time_point(1700000000123ms)) {
  return log::Record{level, target, message, fields, time};
}

TEST(LogRecordText, MessageAndFields) {
  std::vector<log::Field> none;
  std::vector<log::Field> err{log::field("error", "home unavailable")};
  std::vector<log::Field> only{log::field("status", 200), log::field("elapsed_ms", 35)};
  std::vector<log::Field> replaced{log::field("message", "from field"), log::field("ok", false)};

  auto a = make_log_record(record_of(log::Level::warn, "virel_assistant_lib::home", "home recovery failed", err));
  EXPECT_EQ(a, (LogRecord{1700000000123, "WARN", "virel_assistant_lib::home", "home recovery failed [error=home unavailable]"}));
  EXPECT_EQ(make_log_record(record_of(log::Level::debug, "t", "", only)).message, "status=200 elapsed_ms=35");
  EXPECT_EQ(make_log_record(record_of(log::Level::info, "t", "plain", none)).message, "plain");
  EXPECT_EQ(make_log_record(record_of(log::Level::info, "t", "ignored", replaced)).message, "from field [ok=false]");
  // Secrets in fields are masked before the record is queued.
  std::vector<log::Field> secret{log::field("access_token", "at-secret")};
  EXPECT_EQ(make_log_record(record_of(log::Level::error, "t", "refresh", secret)).message, "refresh [access_token=[redacted]]");
  // A wall clock before 1970 gives 0.
  EXPECT_EQ(make_log_record(record_of(log::Level::info, "t", "m", none, std::chrono::system_clock::time_point(-5s))).ts_ms, 0u);
}

TEST(LogBatchBody, SortedKeysAndIntegerTime) {
  LogBatch batch{"1767225600-42", "0.1.567", "linux", {LogRecord{5, "INFO", "virel_assistant_lib", "virel-assistant starting"}}};
  EXPECT_EQ(log_batch_json(batch).dump(),
            R"({"app_version":"0.1.567","events":[{"level":"INFO","message":"virel-assistant starting","target":"virel_assistant_lib","ts_ms":5}],"os":"linux","session_id":"1767225600-42"})");
}

// A poster that records uploads and can hang like a stalled server until released.
struct FakePoster {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<http::Request> requests;
  bool stall = false;
  int in_flight = 0;

  LogPoster poster(std::shared_ptr<FakePoster> self) {
    return [self](const http::Request& request) {
      std::unique_lock lock(self->mutex);
      self->requests.push_back(request);
      ++self->in_flight;
      self->cv.notify_all();
      self->cv.wait(lock, [&] { return !self->stall; });
      --self->in_flight;
      self->cv.notify_all();
    };
  }
  bool wait_requests(std::size_t n, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return requests.size() >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    stall = false;
    cv.notify_all();
  }
  std::vector<nlohmann::json> bodies() {
    std::lock_guard lock(mutex);
    std::vector<nlohmann::json> out;
    for (auto& r : requests) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }
};

struct SinkFixture : ::testing::Test {
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<FakePoster> fake = std::make_shared<FakePoster>();
  std::shared_ptr<LogRecordChannel> channel;
  std::optional<LogSinkRuntime> sink;
  std::uint64_t sent = 0;

  void start(std::size_t capacity = kLogChannelCapacity, std::optional<std::string> secret = std::nullopt) {
    channel = std::make_shared<LogRecordChannel>(capacity);
    LogSinkConfig config;
    config.session_id = "1767225600-42";
    config.backend_origin = "http://127.0.0.1:1";
    config.app_secret = std::move(secret);
    config.clock = clock;
    config.poster = fake->poster(fake);
    auto started = LogSinkRuntime::start(channel, std::move(config));
    ASSERT_TRUE(started);
    sink.emplace(std::move(*started));
  }
  void TearDown() override {
    if (!sink) return;
    fake->release();
    channel->close();
    sink->join();
  }
  void send(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(channel->try_send(LogRecord{sent, "INFO", "virel_assistant_lib", "r" + std::to_string(sent)}), LogSend::sent);
      ++sent;
    }
  }
  // Waits (real time, with a deadline) until the sink has taken everything sent so far and is
  // waiting on its quiet timer again.
  void wait_idle() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    auto before = channel->idle_state().sleeps;
    while (std::chrono::steady_clock::now() < deadline) {
      auto idle = channel->idle_state();
      if (idle.received == sent && (idle.sleeps > before || clock->waiters() > 0)) {
        if (clock->wait_for_waiters(1, 10s)) return;
      }
      std::this_thread::yield();
    }
    FAIL() << "sink never became idle";
  }
  std::size_t uploads() {
    std::lock_guard lock(fake->mutex);
    return fake->requests.size();
  }
};

TEST_F(SinkFixture, BurstOf33GivesBatchOf32ThenRest) {
  start();
  send(33);
  ASSERT_TRUE(fake->wait_requests(1));
  wait_idle();
  EXPECT_EQ(uploads(), 1u);
  clock->advance(1s);
  ASSERT_TRUE(fake->wait_requests(2));
  auto bodies = fake->bodies();
  ASSERT_EQ(bodies[0]["events"].size(), 32u);
  EXPECT_EQ(bodies[0]["events"][0]["message"], "r0");
  EXPECT_EQ(bodies[0]["events"][31]["message"], "r31");
  ASSERT_EQ(bodies[1]["events"].size(), 1u);
  EXPECT_EQ(bodies[1]["events"][0]["message"], "r32");
  EXPECT_EQ(bodies[0]["session_id"], "1767225600-42");
  EXPECT_EQ(bodies[0]["os"], "linux");
  EXPECT_EQ(bodies[0]["app_version"], kDefaultAppVersion);

  std::lock_guard lock(fake->mutex);
  const auto& request = fake->requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "http://127.0.0.1:1/api/logs");
  EXPECT_EQ(request.timeout, 10000ms);
  for (const auto& h : request.headers) {
    EXPECT_NE(h.name, "X-App-Secret");  // no secret configured
    EXPECT_NE(h.name, "Authorization");
  }
}

TEST_F(SinkFixture, PartialBatchAfterOneQuietSecond) {
  start();
  send(5);
  wait_idle();
  clock->advance(999ms);
  wait_idle();
  EXPECT_EQ(uploads(), 0u);
  clock->advance(1ms);
  ASSERT_TRUE(fake->wait_requests(1));
  EXPECT_EQ(fake->bodies()[0]["events"].size(), 5u);
}

TEST_F(SinkFixture, SteadyStreamWaitsForAFullBatch) {
  start();
  for (int i = 0; i < 31; ++i) {
    send(1);
    wait_idle();
    clock->advance(500ms);  // every record restarts the quiet timer
  }
  wait_idle();
  EXPECT_EQ(uploads(), 0u);
  send(1);
  ASSERT_TRUE(fake->wait_requests(1));
  EXPECT_EQ(fake->bodies()[0]["events"].size(), 32u);
}

TEST_F(SinkFixture, ABadByteInOneRecordIsReplacedAndTheBatchStillGoes) {
  start();
  send(30);
  // A Latin-1 folder name in a message, a broken sequence in a target.
  ASSERT_EQ(channel->try_send(LogRecord{sent++, "WARN", "virel_assistant_lib", "open /home/Jos\xe9/x failed"}),
            LogSend::sent);
  ASSERT_EQ(channel->try_send(LogRecord{sent++, "INFO", "virel_assistant_lib::\xc3", "ok"}), LogSend::sent);
  ASSERT_TRUE(fake->wait_requests(1));
  auto bodies = fake->bodies();
  ASSERT_EQ(bodies[0]["events"].size(), 32u);
  EXPECT_EQ(bodies[0]["events"][0]["message"], "r0");
  EXPECT_EQ(bodies[0]["events"][30]["message"], "open /home/Jos\uFFFD/x failed");
  EXPECT_EQ(bodies[0]["events"][31]["target"], "virel_assistant_lib::\uFFFD");
}

TEST_F(SinkFixture, SecretHeaderOnlyWithSecret) {
  start(kLogChannelCapacity, std::string("s3cret"));
  send(32);
  ASSERT_TRUE(fake->wait_requests(1));
  std::lock_guard lock(fake->mutex);
  int found = 0;
  for (const auto& h : fake->requests[0].headers) {
    if (h.name == "X-App-Secret") {
      EXPECT_EQ(h.value, "s3cret");
      ++found;
    }
  }
  EXPECT_EQ(found, 1);
}

TEST_F(SinkFixture, FullChannelDropsWhileUploadHangs) {
  fake->stall = true;
  start();
  LogSinkLayer layer(channel);
  std::vector<log::Field> none;
  auto log_one = [&] { layer.on_log_event(record_of(log::Level::info, "virel_assistant_lib", "x", none)); };
  for (int i = 0; i < 32; ++i) log_one();
  ASSERT_TRUE(fake->wait_requests(1));  // the first upload hangs, the channel is empty again
  for (std::size_t i = 0; i < kLogChannelCapacity; ++i) log_one();
  EXPECT_EQ(layer.dropped(), 0u);
  log_one();  // the 8193rd
  EXPECT_EQ(layer.dropped(), 1u);
  {
    std::lock_guard lock(fake->mutex);
    EXPECT_EQ(fake->in_flight, 1);  // logging went on while the upload still hung
  }
  fake->release();
  ASSERT_TRUE(fake->wait_requests(1 + kLogChannelCapacity / kLogBatchSize));
  // The HTTP client's own records never enter the channel.
  layer.on_log_event(record_of(log::Level::error, "virel_assistant_lib::http", "send failed", none));
  layer.on_log_event(record_of(log::Level::error, "virel_assistant_lib::http::pool", "x", none));
  EXPECT_EQ(layer.dropped(), 1u);
  sent = 32 + kLogChannelCapacity;
  wait_idle();  // everything sent arrived and nothing more
}

TEST_F(SinkFixture, ClosedChannelUploadsTheRestAndEnds) {
  start();
  send(3);
  channel->close();
  sink->join();
  ASSERT_EQ(uploads(), 1u);
  EXPECT_EQ(fake->bodies()[0]["events"].size(), 3u);
  EXPECT_EQ(channel->try_send(LogRecord{}), LogSend::closed);
}

// The start of logging, with the filter and NO_COLOR taken from a scripted environment. The
// sink uploads on the real clock here, so the test waits (with a deadline) for its quiet flush.
struct StartLoggingTest : ::testing::Test {
  std::shared_ptr<FakePoster> fake = std::make_shared<FakePoster>();
  std::FILE* console = std::tmpfile();

  std::shared_ptr<std::vector<std::string>> extra_seen = std::make_shared<std::vector<std::string>>();

  StartedLogging start(std::optional<std::string> filter, std::optional<std::string> no_color) {
    StartLoggingOptions options;
    options.extra_layers.push_back([seen = extra_seen](const log::Record& r) { seen->push_back(std::string(r.message)); });
    options.backend_url = [] { return std::string("http://127.0.0.1:1"); };
    options.app_secret = [] { return std::optional<std::string>(); };
    options.getenv = [=](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "VIREL_ASSISTANT_LOG") return filter;
      if (std::string_view(name) == "NO_COLOR") return no_color;
      return std::nullopt;
    };
    options.make_console = [this](bool colors) { return log::Console::to_stream(console, colors); };
    options.poster = fake->poster(fake);
    options.replace_installed_for_tests = true;
    auto started = start_logging(std::move(options));
    EXPECT_TRUE(started) << started.error();
    return std::move(*started);
  }
  std::string console_text() {
    std::fflush(console);
    std::rewind(console);
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, console)) > 0) out.append(buf, n);
    return out;
  }
  // Logs a WARN marker and returns the first upload, which holds everything logged before it.
  nlohmann::json flush_with_marker() {
    log::warn("virel_assistant_lib::test", "marker");
    EXPECT_TRUE(fake->wait_requests(1));
    return fake->bodies().at(0);
  }
  void TearDown() override {
    log::reset_stack_for_tests();
    std::fclose(console);
  }
};

TEST_F(StartLoggingTest, DefaultFilterWritesTheStartLineEverywhere) {
  auto started = start(std::nullopt, std::nullopt);
  auto batch = flush_with_marker();
  ASSERT_EQ(batch["events"].size(), 2u);
  EXPECT_EQ(batch["events"][0]["level"], "INFO");
  EXPECT_EQ(batch["events"][0]["target"], "virel_assistant_lib");
  EXPECT_EQ(batch["events"][0]["message"], "virel-assistant starting [session_id=" + started.session_id + "]");
  EXPECT_EQ(batch["session_id"], started.session_id);
  std::string text = console_text();
  EXPECT_NE(text.find("virel_assistant_lib: virel-assistant starting session_id=" + started.session_id), std::string::npos);
  EXPECT_NE(text.find("\033["), std::string::npos);  // colours by default
  // An extra layer sees the same records after the sink's.
  ASSERT_FALSE(extra_seen->empty());
  EXPECT_EQ(extra_seen->front(), "virel-assistant starting");
}

TEST_F(StartLoggingTest, WarnSuppressesTheStartLineOnConsoleAndSink) {
  start(std::string("warn"), std::string("1"));
  auto batch = flush_with_marker();
  ASSERT_EQ(batch["events"].size(), 1u);
  EXPECT_EQ(batch["events"][0]["message"], "marker");
  std::string text = console_text();
  EXPECT_EQ(text.find("virel-assistant starting"), std::string::npos);
  EXPECT_EQ(text.find('\033'), std::string::npos);  // NO_COLOR=1: plain
}

TEST_F(StartLoggingTest, UnparsableFilterFallsBackToDefault) {
  start(std::string("virel_assistant_lib=shouty"), std::string(""));
  auto batch = flush_with_marker();
  ASSERT_EQ(batch["events"].size(), 2u);
  EXPECT_EQ(batch["events"][0]["target"], "virel_assistant_lib");
  std::string text = console_text();
  EXPECT_NE(text.find("virel-assistant starting"), std::string::npos);
  EXPECT_NE(text.find("\033["), std::string::npos);  // NO_COLOR set but empty: colours stay
}

TEST_F(StartLoggingTest, SecondInstallIsRefused) {
  log::reset_stack_for_tests();
  ASSERT_TRUE(log::install(log::StackOptions{}));
  StartLoggingOptions options;
  options.poster = fake->poster(fake);
  options.make_console = [this](bool colors) { return log::Console::to_stream(console, colors); };
  auto started = start_logging(std::move(options));
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("failed to set global default subscriber: ")) << started.error();
}

}  // namespace
}  // namespace virel::logging
