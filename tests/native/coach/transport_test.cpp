// The program's transport against the local stand-in: a failure while connecting is told apart
// from one after the connection was made, and a cancel ends a request in flight at once.
#include <gtest/gtest.h>

#include <thread>

#include "coach/coach_transport.hpp"
#include "standin.hpp"

namespace {

using namespace std::chrono_literals;

TEST(CoachTransport, ConnectFailureIsToldFromALaterOne) {
  auto service = virel::testing::StandIn::start();
  ASSERT_TRUE(service) << service.error();
  auto transport = virel::coach::curl_transport();

  virel::http::Request refused;
  refused.url = "http://127.0.0.1:" + std::to_string(virel::testing::refused_port()) + "/health";
  refused.timeout = 2s;
  auto a = transport->send(refused);
  ASSERT_FALSE(a);
  EXPECT_FALSE(a.error().connected) << a.error().error;

  ASSERT_TRUE((*service)->add_fault({{"path", "/health"}, {"stall_ms", 3000}}));
  virel::http::Request stalled;
  stalled.url = (*service)->url("/health");
  stalled.timeout = 300ms;
  auto b = transport->stream(stalled, [](const auto&) { return true; }, [](std::string_view) { return true; });
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().connected) << b.error().error;

  virel::coach::CoachCancel cancel;
  virel::http::Request waiting = stalled;
  waiting.timeout = 20s;
  waiting.cancel = cancel.request_token();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel.fire();
  });
  auto started = std::chrono::steady_clock::now();
  auto c = transport->send(waiting);
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

}  // namespace
