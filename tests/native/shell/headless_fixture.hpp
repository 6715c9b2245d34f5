// A running App on the in-memory back end: the event loop on its own thread, calls made as a
// given window and waited for with a deadline.
#pragma once
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "shell/app.hpp"
#include "shell/headless_backend.hpp"
#include "shell/main_thread.hpp"

namespace virel::shell::testing {

struct Answer {
  bool ok = false;
  Json value;
};

class HeadlessApp {
 public:
  explicit HeadlessApp(Builder builder = Builder(), const config::EmbeddedAssetTable* assets = nullptr) {
    static const config::EmbeddedAssetTable empty;
    auto ctx = config::build_app_context(assets ? *assets : empty);
    auto built = builder.build(std::move(ctx), [this] {
      auto b = std::make_unique<HeadlessBackend>();
      backend = b.get();
      return b;
    });
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
    app = std::move(*built);
    loop = std::thread([this] { exit_code = app->run(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!backend->running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Wait until the ready step (windows + set-up) has run.
    run_on_main_blocking(*app, [] { return Status{}; });
  }
  // The tasks the application spawned use it: it goes only once they have ended. One still running
  // after the loop has ended fails the test, and the application is left allocated rather than
  // freed under it.
  ~HeadlessApp() {
    app->exit(0);
    loop.join();
    if (!app->wait_for_tasks(std::chrono::seconds(30))) {
      ADD_FAILURE() << "a spawned task still uses the application after its loop ended";
      (void)app.release();
    }
  }

  // A page call from window `label`; waits up to 5 s for the answer.
  Answer call(const std::string& label, const std::string& cmd, Json args = Json::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    InvokeCall c;
    c.command = cmd;
    c.args = std::move(args);
    c.window_label = label;
    c.reply = Reply([promise](bool ok, Json v) { promise->set_value(Answer{ok, std::move(v)}); });
    EXPECT_TRUE(app->run_on_main([this, c = std::move(c)]() mutable { app->handle_call(std::move(c)); }));
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer to " << cmd;
      return {};
    }
    return future.get();
  }

  // Runs `fn` on the main thread and waits.
  void on_main(std::function<void()> fn) {
    run_on_main_blocking(*app, [&]() -> Status {
      fn();
      return {};
    });
  }

  std::unique_ptr<App> app;
  HeadlessBackend* backend = nullptr;
  std::thread loop;
  int exit_code = -1;
};

}  // namespace virel::shell::testing
