// The command boundary: an exception in a command handler becomes that call's rejection and an
// error log line, never the end of the program; and the monitor lookup by point refuses every
// argument shape that is not two finite numbers instead of throwing.
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "headless_fixture.hpp"
#include "log_capture.hpp"
#include "shell/plugins.hpp"

namespace virel::shell {
namespace {

TEST(CommandBoundary, MonitorFromPointTakesOnlyTwoFiniteNumbers) {
  ::virel::testing::LogCapture logs;
  testing::HeadlessApp h;
  const std::string refusal = "monitor_from_point: expected {x, y} of finite numbers";
  struct Case {
    const char* name;
    Json args;
  } refused[] = {
      {"x text", {{"x", "10"}, {"y", 10}}},
      {"y text", {{"x", 10}, {"y", "10"}}},
      {"x null", {{"x", nullptr}, {"y", 10}}},
      {"x boolean", {{"x", true}, {"y", 10}}},
      {"x array", {{"x", Json::array({10})}, {"y", 10}}},
      {"y object", {{"x", 10}, {"y", Json::object()}}},
      {"no y", {{"x", 10}}},
      {"no point", Json::object()},
      {"arguments an array", Json::array({10, 10})},
      {"arguments a text", Json("10,10")},
  };
  for (const auto& c : refused) {
    auto a = h.call("main", "plugin:window|monitor_from_point", c.args);
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.value, refusal) << c.name;
  }
  auto inside = h.call("main", "plugin:window|monitor_from_point", {{"x", 10.5}, {"y", 10}});
  ASSERT_TRUE(inside.ok) << inside.value;
  EXPECT_EQ(inside.value["size"]["width"], 1920);
  EXPECT_EQ(h.call("main", "plugin:window|monitor_from_point", {{"x", 5000}, {"y", 0}}).value, nullptr);
  EXPECT_TRUE(logs.with_message("command handler failed").empty());
  EXPECT_TRUE(h.backend->running());
}

TEST(CommandBoundary, AThrowingPluginHandlerBecomesARejection) {
  ::virel::testing::LogCapture logs;
  Builder b;
  Plugin faulty{"faulty", "window", {}, {}, {}};
  faulty.commands["title"] = [](App&, InvokeCall) { throw std::runtime_error("boom"); };
  faulty.commands["is_visible"] = [](App&, InvokeCall) { throw 7; };
  faulty.commands["is_focused"] = [](App& app, InvokeCall call) {
    // The reply travels with the job: it rejects when the throwing job drops it.
    app.spawn([call = std::move(call)] { throw std::runtime_error("late boom"); });
  };
  b.plugin(std::move(faulty));
  testing::HeadlessApp h(std::move(b));
  struct Case {
    const char* command;
    const char* text;
  } cases[] = {
      {"title", "command plugin:window|title failed: boom"},
      {"is_visible", "command plugin:window|is_visible failed: unknown exception"},
      {"is_focused", "command ended without an answer"},
  };
  for (const auto& c : cases) {
    auto a = h.call("main", std::string("plugin:window|") + c.command);
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_EQ(a.value, c.text) << c.command;
  }
  auto failed = logs.with_message("command handler failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].level, log::Level::error);
  EXPECT_EQ(failed[0].field("command"), "plugin:window|title");
  EXPECT_EQ(failed[0].field("error"), "boom");
  EXPECT_EQ(logs.with_message("background job failed").size(), 1u);
  // Still serving calls.
  EXPECT_TRUE(h.call("main", "plugin:window|available_monitors").ok);
  EXPECT_TRUE(h.backend->running());
}

}  // namespace
}  // namespace virel::shell
