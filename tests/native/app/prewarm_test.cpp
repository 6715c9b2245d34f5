// Start-up prewarm against the stand-in: what is sent, what is logged, and that failures are
// only logged.
#include <gtest/gtest.h>

#include "app/prewarm.hpp"
#include "log_capture.hpp"
#include "runtime/http_client.hpp"
#include "scoped_env.hpp"
#include "standin.hpp"
#include "standin_backend_fixture.hpp"

using namespace virel::app;
using virel::log::Level;
using virel::testing::LogCapture;
using virel::testing::ScopedEnv;
using namespace std::chrono_literals;

namespace {

class PrewarmTest : public virel::testing::StandInBackendTest {};

TEST_F(PrewarmTest, BackendHealthGoesToTheOverriddenOriginWithoutProgramHeaders) {
  // A secret is configured on purpose. Without one, the missing X-App-Secret header checked below
  // would prove nothing, as there would be no secret to send.
  env.set("VIREL_ASSISTANT_APP_SECRET", "prewarm-secret");
  LogCapture logs;
  auto outcome = prewarm_backend();
  EXPECT_EQ(outcome.result, PrewarmResult::ok);

  auto records = logs.with_message_prefix("prewarm_backend:");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::info);
  EXPECT_EQ(records[0].target, "virel_assistant_lib::commands");
  EXPECT_EQ(records[0].message, "prewarm_backend: OK");
  EXPECT_EQ(records[0].field("status"), "200");
  EXPECT_EQ(records[0].field("version"), "HTTP/1.1");
  // The elapsed time differs from run to run, so only its presence is checked: `field` answers
  // "<absent>" for a field the record lacks.
  EXPECT_NE(records[0].field("elapsed_ms"), "<absent>");

  auto arrived = service->requests("/health");
  ASSERT_TRUE(arrived);
  ASSERT_EQ(arrived->size(), 1u);
  for (const char* header : {"X-App-Secret", "Authorization", "X-Client-Session"})
    EXPECT_FALSE((*arrived)[0]["headers"].contains(header)) << header;
}

TEST_F(PrewarmTest, TheWarmedConnectionServesTheNextRequest) {
  ASSERT_EQ(prewarm_backend().result, PrewarmResult::ok);
  ASSERT_TRUE(virel::http::send({.url = service->url("/health")}));
  auto arrived = service->requests("/health");
  ASSERT_TRUE(arrived);
  ASSERT_EQ(arrived->size(), 2u);
  EXPECT_EQ((*arrived)[0]["peer_port"], (*arrived)[1]["peer_port"]);
}

TEST_F(PrewarmTest, AnEndlessHealthBodyIsNotReadOn) {
  ASSERT_TRUE(service->add_fault({{"path", "/health"}, {"endless", true}}));
  // The status is known once the response headers are in. A prewarm that read the body to its end
  // would never finish here and would run into the 5 s limit instead of answering ok.
  auto outcome = prewarm_request(service->url("/health"), 5s);
  EXPECT_EQ(outcome.result, PrewarmResult::ok) << outcome.error;
  EXPECT_EQ(outcome.status, 200);
}

TEST_F(PrewarmTest, AnyStatusIsOk) {
  ASSERT_TRUE(service->add_fault({{"path", "/health"}, {"status", 503}}));
  LogCapture logs;
  // Any answer shows that the host was reached and the connection opened, so a 503 gives the same
  // `ok` result as a 200 and differs only in the status carried along.
  auto outcome = prewarm_backend();
  EXPECT_EQ(outcome.result, PrewarmResult::ok);
  EXPECT_EQ(outcome.status, 503);
  auto records = logs.with_message_prefix("prewarm_backend:");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].field("status"), "503");
}

TEST_F(PrewarmTest, StalledBackendLogsTheTimeoutRecord) {
  ASSERT_TRUE(service->add_fault({{"path", "/health"}, {"stall_ms", 5000}}));
  LogCapture logs;
  // The 300 ms limit is far below the 5000 ms stall, so the timeout comes first and the test stays
  // short. The logged text is fixed: it says 5s whatever limit is passed.
  auto outcome = prewarm_backend(300ms);
  EXPECT_EQ(outcome.result, PrewarmResult::timed_out);
  auto records = logs.with_message_prefix("prewarm_backend:");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::warn);
  EXPECT_EQ(records[0].message, "prewarm_backend: timeout 5s (non-fatal — backend cold or unreachable)");
  EXPECT_TRUE(records[0].fields.empty());
}

TEST_F(PrewarmTest, UserinfoRefusalIsStillAnOkAtDebug) {
  LogCapture logs;
  // The caller passes the realm's protocol base and `prewarm_auth` appends "/userinfo", as the
  // path looked up below shows. No token is sent, so 401 is the expected answer and still counts
  // as a warmed connection.
  auto outcome = prewarm_auth(service->base_url() + "/realms/virel/protocol/openid-connect");
  EXPECT_EQ(outcome.result, PrewarmResult::ok);
  EXPECT_EQ(outcome.status, 401);
  auto records = logs.with_message_prefix("prewarm_auth:");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::debug);
  EXPECT_EQ(records[0].target, "virel_assistant_lib");
  EXPECT_EQ(records[0].message, "prewarm_auth: OK (тёплое соединение к auth-хосту)");
  EXPECT_EQ(records[0].field("status"), "401");
  auto arrived = service->requests("/realms/virel/protocol/openid-connect/userinfo");
  ASSERT_TRUE(arrived);
  ASSERT_EQ(arrived->size(), 1u);
  EXPECT_FALSE((*arrived)[0]["headers"].contains("Authorization"));
}

TEST(PrewarmFailures, RefusedPortsAreLoggedAndNothingElse) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(virel::testing::refused_port());
  ScopedEnv env;
  env.set("VIREL_ASSISTANT_BACKEND_URL", refused);
  LogCapture logs;

  EXPECT_EQ(prewarm_backend().result, PrewarmResult::failed);
  auto backend = logs.with_message_prefix("prewarm_backend:");
  ASSERT_EQ(backend.size(), 1u);
  EXPECT_EQ(backend[0].level, Level::warn);
  EXPECT_EQ(backend[0].message, "prewarm_backend: request failed (non-fatal)");
  // Only the prefix is compared, because the rest of the text describes the network error itself.
  EXPECT_TRUE(backend[0].field("error").starts_with("network: ")) << backend[0].field("error");

  EXPECT_EQ(prewarm_auth(refused + "/realms/virel/protocol/openid-connect").result, PrewarmResult::failed);
  auto auth = logs.with_message_prefix("prewarm_auth:");
  ASSERT_EQ(auth.size(), 1u);
  // A failed auth prewarm is logged at debug, while a failed backend prewarm above is a warning.
  EXPECT_EQ(auth[0].level, Level::debug);
  EXPECT_EQ(auth[0].message, "prewarm_auth: request failed (non-fatal)");
}

}  // namespace
