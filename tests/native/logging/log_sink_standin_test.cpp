// The log sink against the service stand-in: real uploads to /api/logs over loopback, the quiet
// flush on the real clock (waited for with deadlines), the secret header, a stalled server and
// an unreachable one.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "logging/log_sink.hpp"
#include "standin.hpp"

namespace virel::logging {
namespace {

using namespace std::chrono_literals;

class SinkAgainstStandIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = testing::StandIn::start();
    ASSERT_TRUE(started) << started.error();
    service_ = std::move(*started);
  }
  static void TearDownTestSuite() { service_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(service_);
    ASSERT_TRUE(service_->reset());
  }
  void TearDown() override {
    if (channel_) channel_->close();
    if (sink_) sink_->join();
  }

  void start(std::optional<std::string> secret, std::string origin = {}) {
    channel_ = std::make_shared<LogRecordChannel>(kLogChannelCapacity);
    layer_.emplace(channel_);
    LogSinkConfig config;
    config.session_id = "1767225600-77";
    config.backend_origin = origin.empty() ? service_->base_url() : origin;
    config.app_secret = std::move(secret);
    config.on_uploaded = [this](std::size_t) {
      std::lock_guard lock(mutex_);
      ++uploads_done_;
      uploaded_.notify_all();
    };
    auto sink = LogSinkRuntime::start(channel_, std::move(config));
    ASSERT_TRUE(sink) << sink.error();
    sink_.emplace(std::move(*sink));
  }

  void log_n(int n, std::string_view prefix = "event") {
    std::vector<log::Field> none;
    for (int i = 0; i < n; ++i) {
      std::string message = std::string(prefix) + " " + std::to_string(logged_++);
      layer_->on_log_event(log::Record{log::Level::info, "virel_assistant_lib::test", message, none,
                                       std::chrono::system_clock::now()});
    }
  }

  nlohmann::json uploads() {
    auto requests = service_->requests("/api/logs");
    EXPECT_TRUE(requests) << requests.error();
    return requests ? *requests : nlohmann::json::array();
  }

  bool wait_uploads_done(int n, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return uploaded_.wait_for(lock, limit, [&] { return uploads_done_.load() >= n; });
  }

  static inline std::unique_ptr<testing::StandIn> service_;
  std::shared_ptr<LogRecordChannel> channel_;
  std::optional<LogSinkLayer> layer_;
  std::optional<LogSinkRuntime> sink_;
  std::mutex mutex_;
  std::condition_variable uploaded_;
  std::atomic<int> uploads_done_{0};
  int logged_ = 0;
};

TEST_F(SinkAgainstStandIn, BatchOf32ThenTheRestAfterQuiet) {
  start(std::nullopt);
  log_n(33);
  ASSERT_EQ(service_->wait_for_requests("/api/logs", 2, 10s).value_or(0), 2);
  auto posts = uploads();
  ASSERT_EQ(posts.size(), 2u);
  const auto& first = posts[0];
  EXPECT_EQ(first["method"], "POST");
  EXPECT_EQ(first["json"]["events"].size(), 32u);
  EXPECT_EQ(first["json"]["events"][0]["message"], "event 0");
  EXPECT_EQ(first["json"]["events"][0]["level"], "INFO");
  EXPECT_EQ(first["json"]["session_id"], "1767225600-77");
  EXPECT_EQ(first["json"]["os"], "linux");
  EXPECT_TRUE(first["headers"].value("Content-Type", "").starts_with("application/json"));
  EXPECT_FALSE(first["headers"].contains("X-App-Secret"));
  EXPECT_FALSE(first["headers"].contains("Authorization"));
  EXPECT_FALSE(first["headers"].contains("X-Client-Session"));
  // The 33rd goes out alone once the sink has been quiet for a second.
  ASSERT_EQ(posts[1]["json"]["events"].size(), 1u);
  EXPECT_EQ(posts[1]["json"]["events"][0]["message"], "event 32");
}

TEST_F(SinkAgainstStandIn, PartialBatchWithSecretHeader) {
  start(std::string("dev-secret"));
  log_n(5);
  ASSERT_EQ(service_->wait_for_requests("/api/logs", 1, 10s).value_or(0), 1);
  auto posts = uploads();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["json"]["events"].size(), 5u);
  EXPECT_EQ(posts[0]["headers"].value("X-App-Secret", ""), "dev-secret");
}

TEST_F(SinkAgainstStandIn, StalledServerDropsThe8193rdAndNothingBlocks) {
  ASSERT_TRUE(service_->add_fault({{"path", "/api/logs"}, {"stall_ms", 4000}, {"times", 1}}));
  start(std::nullopt);
  log_n(32);
  // The first upload has reached the server, which holds it; the channel is empty again.
  ASSERT_EQ(service_->wait_for_requests("/api/logs", 1, 10s).value_or(0), 1);
  log_n(static_cast<int>(kLogChannelCapacity));
  EXPECT_EQ(layer_->dropped(), 0u);
  log_n(1);
  EXPECT_EQ(layer_->dropped(), 1u);
  // All of that happened while the upload still hung.
  EXPECT_EQ(uploads_done_.load(), 0);
  // Once the server answers, the queued records follow in full batches.
  int expected = 1 + static_cast<int>(kLogChannelCapacity / kLogBatchSize);
  ASSERT_EQ(service_->wait_for_requests("/api/logs", expected, 30s).value_or(0), expected);
  auto posts = uploads();
  EXPECT_EQ(posts.back()["json"]["events"].back()["message"], "event " + std::to_string(32 + kLogChannelCapacity - 1));
}

TEST_F(SinkAgainstStandIn, FailedUploadsLoseOnlyTheirBatch) {
  // A server error loses that batch; the next one goes out normally.
  ASSERT_TRUE(service_->add_fault({{"path", "/api/logs"}, {"status", 503}, {"times", 1}}));
  start(std::nullopt);
  log_n(64);
  ASSERT_EQ(service_->wait_for_requests("/api/logs", 2, 10s).value_or(0), 2);
  EXPECT_EQ(uploads()[1]["json"]["events"][0]["message"], "event 32");
}

TEST_F(SinkAgainstStandIn, UnreachableBackendKeepsLogging) {
  start(std::nullopt, "http://127.0.0.1:" + std::to_string(testing::refused_port()));
  log_n(32);
  log_n(32);
  ASSERT_TRUE(wait_uploads_done(2, 20s));
  log_n(32);
  ASSERT_TRUE(wait_uploads_done(3, 20s));
  EXPECT_EQ(layer_->dropped(), 0u);
}

}  // namespace
}  // namespace virel::logging
