// The bridge on the in-memory back end: access checks for shell commands, events queued per
// window until its page is ready, channels, and replies that always come.
#include <gtest/gtest.h>

#include <limits>

#include "headless_fixture.hpp"
#include "runtime/utf8.hpp"
#include "shell/bridge_message.hpp"
#include "shell/plugins.hpp"

namespace virel::shell {
namespace {

using testing::Answer;
using testing::HeadlessApp;

Builder with_windows(std::vector<std::string> labels) {
  Builder b;
  b.setup([labels](App& app) {
    for (const auto& label : labels) {
      WindowSettings w;
      w.label = label;
      w.url = label + ".html";
      ASSERT_TRUE(app.create_window(w));
    }
  });
  return b;
}

// The pages word the stealth mode by what the window back end reports: the descriptor carries the
// capture-exclusion feature exactly when the back end can keep windows out of screen capture, and
// a descriptor handed in by the caller cannot claim it on its own.
TEST(Bridge, DescriptorCarriesCaptureExclusionOnlyWhenTheBackEndHonoursIt) {
  for (bool supported : {true, false}) {
    PlatformDescriptor claimed;
    claimed.features = {"tray", kCaptureExclusionFeature};
    Builder b;
    b.platform(claimed);
    static const config::EmbeddedAssetTable empty;
    auto built = b.build(config::build_app_context(empty), [supported] {
      auto backend = std::make_unique<HeadlessBackend>();
      backend->set_capture_exclusion_supported(supported);
      return backend;
    });
    ASSERT_TRUE(built.has_value());
    const std::string script = (*built)->init_script();
    EXPECT_EQ(script.find("\"capture-exclusion\"") != std::string::npos, supported) << supported;
    EXPECT_NE(script.find("\"tray\""), std::string::npos);
  }
}

TEST(Bridge, ShellCommandsAreCheckedAgainstTheAccessTable) {
  HeadlessApp h(with_windows({"home", "meeting-prompt"}));
  auto refused = h.call("meeting-prompt", "plugin:event|listen", {{"event", "quick-settings-changed"}, {"handler", 1}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Command plugin:event|listen not allowed by ACL");
  auto home = h.call("home", "plugin:window|set_size", {{"width", 10}, {"height", 10}});
  EXPECT_EQ(home.value, "Command plugin:window|set_size not allowed by ACL");
  auto listened = h.call("home", "plugin:event|listen", {{"event", "x"}, {"target", "any"}, {"handler", 3}});
  EXPECT_TRUE(listened.ok);
  EXPECT_TRUE(listened.value.is_number_unsigned());
  auto version = h.call("main", "plugin:app|version");
  EXPECT_EQ(version.value, "0.1.567");
}

TEST(Bridge, UnknownProgramCommandIsNotFound) {
  HeadlessApp h;
  auto r = h.call("main", "no_such_command");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Command no_such_command not found");
}

// A page's message is outside text: huge or deeply nested ones are refused before they become a
// tree (copying a tree some 100,000 levels deep recursed off the main thread's stack), and the
// refusal itself is valid UTF-8 however broken the message was.
TEST(Bridge, OversizedOrDeeplyNestedMessagesAreRefusedBeforeParsing) {
  HeadlessApp h;
  auto nested = [](std::size_t depth) {
    return R"({"cmd":"plugin:app|version","args":{"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
  };
  struct Case {
    std::string body;
    bool ok;
    std::string text;  // expected answer (ok: the value; else the start of the rejection)
  } cases[] = {
      {nested(kMaxBridgeNesting - 2), true, "0.1.567"},
      {nested(kMaxBridgeNesting), false, "malformed bridge message: nested deeper than 128 levels"},
      {nested(100000), false, "malformed bridge message: nested deeper than 128 levels"},
      {std::string(200000, '['), false, "malformed bridge message: nested deeper than 128 levels"},
      // Brackets inside strings are text, not nesting.
      {R"({"cmd":"plugin:app|version","args":{"x":")" + std::string(5000, '[') + R"("}})", true, "0.1.567"},
      {R"({"cmd":"plugin:app|version","args":{"x":")" + std::string(kMaxBridgeMessageBytes, 'a') + R"("}})", false,
       "malformed bridge message: message too large"},
      {"{\"cmd\":\"x\xff\"}", false, "malformed bridge message: "},
  };
  for (auto& c : cases) {
    std::promise<Answer> p;
    auto f = p.get_future();
    h.on_main([&] {
      h.app->on_page_message("main", true, c.body, Reply([&](bool ok, Json v) { p.set_value({ok, std::move(v)}); }));
    });
    Answer a = f.get();
    EXPECT_EQ(a.ok, c.ok) << c.body.substr(0, 80);
    ASSERT_TRUE(a.value.is_string()) << a.value.dump(-1, ' ', false, Json::error_handler_t::replace);
    const std::string text = a.value.get<std::string>();
    EXPECT_TRUE(text.starts_with(c.text)) << text;
    EXPECT_TRUE(utf8::is_valid(text)) << bridge_text(a.value);
  }
  // The hand-over of a second launch is read with the same checks.
  EXPECT_FALSE(parse_bridge_json(R"({"args":[)" + std::string(50000, '[') + "]}", 1 << 20));
  EXPECT_EQ(bridge_text(Json("a\xff" "b")), "\"a\xEF\xBF\xBD" "b\"");
}

// A question's files travel as base64 text inside one message. Every set the attachment command
// still reads itself reaches it whole, so that its own texts (such as the one for more than
// 50 MiB in all) answer, not a technical refusal of the message.
TEST(Bridge, AttachmentQuestionsUpToTheCommandsOwnLimitsReachTheCommand) {
  Builder b;
  b.invoke_handler([](App&, InvokeCall& call) {
    if (call.command != "meeting_ask_with_attachments") return false;
    Json lengths = Json::array();
    for (const auto& f : call.args.at("files")) lengths.push_back(f.at("dataBase64").get_ref<const std::string&>().size());
    call.reply.resolve(std::move(lengths));
    return true;
  });
  HeadlessApp h(std::move(b));
  constexpr std::size_t kMiB = 1u << 20;
  auto base64_length = [](std::size_t bytes) { return (bytes + 2) / 3 * 4; };
  auto message = [](const std::vector<std::size_t>& texts) {
    std::string body = R"({"cmd":"meeting_ask_with_attachments","args":{"meetingId":"0b7c6a52-1d2e-4f3a-9b8c-7d6e5f4a3b2c",)"
                       R"("question":"Что в файлах?","userMode":"interview","files":[)";
    for (std::size_t i = 0; i < texts.size(); ++i) {
      body += (i ? "," : "") + std::string(R"({"name":"file)") + std::to_string(i) + R"(.pdf","dataBase64":")";
      body.append(texts[i], 'A');
      body += R"(","mediaType":"application/pdf"})";
    }
    return body + "]}}";
  };
  struct Case {
    const char* name;
    std::vector<std::size_t> texts;  // base64 characters per file
  } cases[] = {
      {"20 + 20 + 9 MiB", {base64_length(20 * kMiB), base64_length(20 * kMiB), base64_length(9 * kMiB)}},
      {"3 x 20 MiB (over the 50 MiB total)", {base64_length(20 * kMiB), base64_length(20 * kMiB), base64_length(20 * kMiB)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<Answer> p;
    auto f = p.get_future();
    {
      const std::string body = message(c.texts);
      h.on_main([&] {
        h.app->on_page_message("home", true, body, Reply([&](bool ok, Json v) { p.set_value({ok, std::move(v)}); }));
      });
    }
    Answer a = f.get();
    ASSERT_TRUE(a.ok) << bridge_text(a.value);
    EXPECT_EQ(a.value, Json(c.texts));
  }
}

TEST(Bridge, ForeignOriginIsRefusedBeforeAnyHandler) {
  HeadlessApp h;
  std::promise<Answer> p;
  auto f = p.get_future();
  h.on_main([&] {
    h.app->on_page_message("main", false, R"({"cmd":"plugin:app|version","args":{}})",
                           Reply([&](bool ok, Json v) { p.set_value({ok, v}); }));
  });
  auto a = f.get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "bridge messages are accepted only from the program's own pages");
}

TEST(Bridge, EventsWaitForThePageToBeReadyThenGoToMatchingListeners) {
  HeadlessApp h(with_windows({"home"}));
  auto id = h.call("home", "plugin:event|listen", {{"event", "update-status"}, {"handler", 7}});
  ASSERT_TRUE(id.ok);
  h.app->emit("update-status", Json{{"stage", "checking"}});
  h.app->emit("other-event", 1);
  h.on_main([] {});
  EXPECT_TRUE(h.backend->deliveries().empty());
  h.on_main([&] { h.app->on_page_message("home", true, R"({"ready":true})", Reply()); });
  h.on_main([] {});
  auto d = h.backend->deliveries();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].label, "home");
  EXPECT_EQ(d[0].callback_id, 7u);
  EXPECT_EQ(d[0].message["event"], "update-status");
  EXPECT_EQ(d[0].message["id"], id.value);
  EXPECT_EQ(d[0].message["payload"]["stage"], "checking");
  // After unlisten nothing more arrives; a page emit reaches every window, the sender included.
  ASSERT_TRUE(h.call("home", "plugin:event|unlisten", {{"event", "update-status"}, {"eventId", id.value}}).ok);
  h.app->emit("update-status", 2);
  ASSERT_TRUE(h.call("home", "plugin:event|listen", {{"event", "open-home"}, {"handler", 9}}).ok);
  ASSERT_TRUE(h.call("home", "plugin:event|emit", {{"event", "open-home"}, {"payload", nullptr}}).ok);
  h.on_main([] {});
  d = h.backend->deliveries();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[1].callback_id, 9u);
}

TEST(Bridge, ReloadDropsListenersAndQueuesAgain) {
  HeadlessApp h(with_windows({"home"}));
  h.on_main([&] { h.app->page_ready_now("home"); });
  ASSERT_TRUE(h.call("home", "plugin:event|listen", {{"event", "e"}, {"handler", 1}}).ok);
  h.on_main([&] { h.app->on_page_loading("home"); });
  h.app->emit("e", 1);
  h.on_main([] {});
  EXPECT_TRUE(h.backend->deliveries().empty());
  EXPECT_FALSE(h.app->page_ready("home"));
}

TEST(Bridge, ChannelArgumentsAndDelivery) {
  EXPECT_EQ(parse_channel_id(Json("__CHANNEL__:42")), 42u);
  EXPECT_FALSE(parse_channel_id(Json("__CHANNEL__:")).has_value());
  EXPECT_FALSE(parse_channel_id(Json("__CHANNEL__:4x")).has_value());
  EXPECT_FALSE(parse_channel_id(Json(42)).has_value());
  HeadlessApp h(with_windows({"main2"}));
  Channel channel(h.app.get(), "main2", 5);
  EXPECT_TRUE(channel.send(Json{{"event", "delta"}}));
  h.on_main([] {});
  ASSERT_EQ(h.backend->deliveries().size(), 1u);
  EXPECT_EQ(h.backend->deliveries()[0].callback_id, 5u);
  EXPECT_FALSE(Channel(h.app.get(), "gone", 1).send(1));
}

TEST(Bridge, DroppedReplyRejects) {
  bool ok = true;
  Json value;
  {
    Reply r([&](bool o, Json v) {
      ok = o;
      value = v;
    });
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, "command ended without an answer");
}

TEST(Bridge, MalformedMessagesAreRejected) {
  HeadlessApp h;
  for (const char* body : {"not json", "[1]", R"({"args":{}})"}) {
    std::promise<Answer> p;
    auto f = p.get_future();
    h.on_main([&] { h.app->on_page_message("main", true, body, Reply([&](bool ok, Json v) { p.set_value({ok, v}); })); });
    auto a = f.get();
    EXPECT_FALSE(a.ok) << body;
    EXPECT_TRUE(a.value.get<std::string>().starts_with("malformed bridge message")) << body;
  }
}

TEST(MainThreadJobs, RunInlineOnTheLoopAndReportAnEndedLoop) {
  auto h = std::make_unique<HeadlessApp>();
  bool inline_ran = false;
  h->on_main([&] {
    auto r = run_on_main_blocking(*h->app, [&]() -> Status {
      inline_ran = true;
      return fail("job error");
    });
    EXPECT_EQ(r.outcome, JobOutcome::done);
    EXPECT_EQ(r.status.error(), "job error");
  });
  EXPECT_TRUE(inline_ran);
  App* app = h->app.get();
  h->app->exit(0);
  h->loop.join();
  auto r = run_on_main_blocking(*app, [] { return Status{}; });
  EXPECT_EQ(r.outcome, JobOutcome::post_failed);
  h->loop = std::thread([] {});
}

TEST(Plugins, ProcessExitGoesThroughTheGuard) {
  Builder b;
  b.plugin(process_plugin());
  HeadlessApp h(std::move(b));
  int asked = 0;
  h.app->set_exit_guard([&](App&) {
    ++asked;
    return false;
  });
  auto r = h.call("main", "plugin:process|exit", {{"code", 0}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(h.app->restart_requested());
  r = h.call("main", "plugin:process|restart");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(h.app->restart_requested());
  EXPECT_EQ(h.call("home", "plugin:process|exit").value, "Command plugin:process|exit not allowed by ACL");
}

TEST(Plugins, OpenerChecksThePatternAndRefusesReveal) {
  Builder b;
  b.plugin(shell_plugin(Json{{"open", config::open_pattern()}})).plugin(opener_plugin(config::open_pattern()));
  HeadlessApp h(std::move(b));
  setenv("VIREL_OPENER", "/bin/true", 1);
  auto refused = h.call("home", "plugin:opener|open_url", {{"url", "http://evil.example/"}, {"with", "sh"}});
  EXPECT_FALSE(refused.ok);
  auto shell_refused = h.call("main", "plugin:shell|open", {{"path", "file:///etc/passwd"}});
  EXPECT_FALSE(shell_refused.ok);
  auto mail = h.call("home", "plugin:opener|open_url", {{"url", "mailto:a@example.org"}});
  EXPECT_TRUE(mail.ok) << mail.value;
  auto reveal = h.call("home", "plugin:opener|reveal_item_in_dir", {{"path", "/tmp"}});
  EXPECT_FALSE(reveal.ok);
}

}  // namespace
}  // namespace virel::shell

namespace virel::shell {
namespace {

TEST(WindowGroup, MonitorAndGeometryQueries) {
  testing::HeadlessApp h;
  auto current = h.call("main", "plugin:window|current_monitor");
  ASSERT_TRUE(current.ok);
  EXPECT_EQ(current.value["size"]["width"], 1920);
  EXPECT_EQ(current.value["workArea"]["size"]["height"], 1080);
  EXPECT_EQ(h.call("main", "plugin:window|available_monitors").value.size(), 1u);
  EXPECT_EQ(h.call("main", "plugin:window|monitor_from_point", {{"x", 5000}, {"y", 0}}).value, nullptr);
  EXPECT_TRUE(h.call("main", "plugin:window|set_position", {{"value", {{"Logical", {{"x", 40}, {"y", 60}}}}}}).ok);
  auto pos = h.call("main", "plugin:window|outer_position");
  EXPECT_EQ(pos.value, (Json{{"x", 40.0}, {"y", 60.0}}));
  EXPECT_FALSE(h.call("main", "plugin:window|set_position", {{"value", "left"}}).ok);
  EXPECT_TRUE(h.call("main", "plugin:window|start_dragging").ok);
}

// The overlay asks for a fresh redraw of its page when something of it closes. Only a shown
// transparent window gets one: an opaque or hidden window has no stale pixels to lose. The home
// window may not ask.
TEST(WindowGroup, SurfaceRefreshIsForTheShownTransparentOverlay) {
  HeadlessApp h(with_windows({"home"}));  // the overlay "main" is transparent, as configured
  ASSERT_TRUE(h.backend->window_state("main")->transparent);
  ASSERT_FALSE(h.backend->window_state("home")->transparent);
  h.on_main([&] { ASSERT_TRUE(h.backend->hide("main")); });
  EXPECT_TRUE(h.call("main", "plugin:window|refresh_surface").ok);
  EXPECT_EQ(h.backend->surface_refreshes("main"), 0);  // not shown yet
  h.on_main([&] {
    ASSERT_TRUE(h.backend->show("main"));
    ASSERT_TRUE(h.backend->show("home"));
  });
  EXPECT_TRUE(h.call("main", "plugin:window|refresh_surface").ok);
  EXPECT_EQ(h.backend->surface_refreshes("main"), 1);
  EXPECT_FALSE(h.call("home", "plugin:window|refresh_surface").ok);
  EXPECT_TRUE(h.call("main", "plugin:window|refresh_surface", {{"label", "home"}}).ok);
  EXPECT_EQ(h.backend->surface_refreshes("home"), 0);  // opaque
  EXPECT_FALSE(h.call("main", "plugin:window|refresh_surface", {{"label", "nowhere"}}).ok);
}

// Geometry from a page: non-finite numbers are refused and the rest clamped to the int range
// before any window system sees them (a double outside it cast to int is undefined).
TEST(WindowGroup, OutOfRangeGeometryIsRefusedOrClamped) {
  testing::HeadlessApp h;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* command;
    Json args;
    bool ok;
    Json state;  // outer_position / inner_size afterwards
  } cases[] = {
      {"set_position", {{"x", -1e300}, {"y", 5e9}}, true, {{"x", -2147483648.0}, {"y", 2147483647.0}}},
      {"set_position", {{"x", 12.7}, {"y", -3.2}}, true, {{"x", 12.0}, {"y", -3.0}}},
      {"set_position", {{"x", nan}, {"y", 0}}, false, {{"x", 12.0}, {"y", -3.0}}},
      {"set_position", {{"x", 0}, {"y", -inf}}, false, {{"x", 12.0}, {"y", -3.0}}},
      {"set_size", {{"width", 5e9}, {"height", 300}}, true, {{"width", 2147483647.0}, {"height", 300.0}}},
      {"set_size", {{"width", inf}, {"height", 300}}, false, {{"width", 2147483647.0}, {"height", 300.0}}},
  };
  for (const auto& c : cases) {
    auto a = h.call("main", std::string("plugin:window|") + c.command, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.command << " " << a.value;
    const char* query = std::string(c.command) == "set_position" ? "plugin:window|outer_position" : "plugin:window|inner_size";
    EXPECT_EQ(h.call("main", query).value, c.state) << c.command;
  }
  // The conversion the window system back end uses as well.
  EXPECT_EQ(window_int(-1e300), std::numeric_limits<int>::min());
  EXPECT_EQ(window_int(nan), std::nullopt);
  EXPECT_EQ(window_int_within(5e9, -32768, 32767), 32767);
  EXPECT_EQ(window_int_within(nan, 1, 32767, 1), 1);
}

}  // namespace
}  // namespace virel::shell
