// The webview application shell: the builder, the application handle and its services.
//
// A Builder collects the plugins (initialised in registration order before the window system
// starts), the program's hooks (set-up, the command dispatcher, the window-event listener) and
// the platform descriptor; build() creates the App over a back end. App::run() runs the event
// loop: it creates the configured windows, calls set-up, then serves page calls, events and
// main-thread jobs until an exit is requested.
//
// Page calls: names beginning with "plugin:" are checked against the command access table and
// go to the plugin that owns the group; every other name goes to the program's dispatcher.
// Events go to every window; a window's events wait in its queue until its page says it is ready.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/app_config.hpp"
#include "shell/backend.hpp"
#include "shell/bridge_script.hpp"
#include "shell/reply.hpp"
#include "shell/state_registry.hpp"

namespace virel::shell {

class App;

using CommandHandler = std::function<void(App&, InvokeCall)>;

// Answers a call whose handler threw: an error log line (command and exception text) and the
// rejection "command <name> failed: <text>".
void reject_thrown(const Reply& reply, const std::string& command, std::string_view what);

struct Plugin {
  std::string name;   // e.g. "single-instance", "shell", "updater"
  std::string group;  // command group in "plugin:<group>|<command>"; may be empty
  std::function<Status(App&)> init;                // before the window system starts
  std::map<std::string, CommandHandler> commands;  // by command name within the group
  std::function<void(App&)> on_ready;              // when the event loop runs, before set-up
};

// A per-call message channel created by a page (argument text "__CHANNEL__:<id>").
class Channel {
 public:
  Channel() = default;
  Channel(App* app, std::string label, std::uint64_t id) : app_(app), label_(std::move(label)), id_(id) {}
  // Sends one message to the page; false when the window is gone.
  bool send(const Json& message) const;
  std::uint64_t id() const { return id_; }
  const std::string& label() const { return label_; }

 private:
  App* app_ = nullptr;
  std::string label_;
  std::uint64_t id_ = 0;
};
// Parses a channel argument value; none when it is not one.
std::optional<std::uint64_t> parse_channel_id(const Json& value);

using InvokeHandler = std::function<bool(App&, InvokeCall&)>;
using WindowEventHandler = std::function<void(App&, const std::string& label, const WindowEvent&)>;
using SetupHook = std::function<void(App&)>;
using TrayHandler = std::function<void(App&, const TrayEvent&)>;

class Builder {
 public:
  Builder& plugin(Plugin plugin);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& platform(PlatformDescriptor descriptor);
  // Initialises the plugins in order, then creates the back end with `make_backend`.
  Result<std::unique_ptr<App>> build(config::ApplicationContext context,
                                     const std::function<std::unique_ptr<Backend>()>& make_backend);

 private:
  std::vector<Plugin> plugins_;
  WindowEventHandler window_events_;
  SetupHook setup_;
  InvokeHandler invoke_;
  PlatformDescriptor platform_;
};

class App final : public BackendHost {
 public:
  ~App() override;

  // Runs the event loop until an exit is requested; `on_exit` runs once when the loop has ended.
  int run(const std::function<void(App&)>& on_exit = {});

  Backend& backend() { return *backend_; }
  StateRegistry& state() { return registry_; }
  const config::ApplicationContext& context() const { return context_; }
  const std::vector<std::string>& plugin_names() const { return plugin_names_; }

  // Main thread.
  bool on_main_thread() const { return backend_->is_main_thread(); }
  // Runs `job` on the main thread: at once when already there, else queued.
  Status run_on_main(std::function<void()> job);
  // Spawns a task on the shared async runtime's blocking pool (command tasks may wait). Tasks use
  // the application, so whoever destroys an App first waits for them (wait_for_tasks).
  void spawn(std::function<void()> job);
  // Waits until every task spawned so far has ended (its captures destroyed too), at most `limit`;
  // false when one still runs. The program never destroys its App; tests do, after this.
  bool wait_for_tasks(std::chrono::milliseconds limit);

  // Windows (main thread). create_window registers the window's page with the event hub.
  Status create_window(const WindowSettings& settings);
  bool has_window(std::string_view label) const { return backend_->has_window(label); }

  // Events to every window (sender included); thread-safe. Fails when the event could not be
  // handed to some window's page (the event loop no longer takes work); the other windows still
  // receive it.
  Status emit(const std::string& event, const Json& payload);
  void emit_to(const std::string& label, const std::string& event, const Json& payload);
  // Delivers a message to a page callback; thread-safe.
  bool deliver(const std::string& label, std::uint64_t callback_id, Json message);

  // A call as if made by the page in window `label` (the bridge and the test hooks use it).
  void handle_call(InvokeCall call);

  // Exit and restart. The event loop ends; run() returns the code.
  void exit(int code);
  void restart();
  bool restart_requested() const { return restart_requested_; }
  void set_restart_requested(bool on);

  // The guard that the process plugin consults before it exits or restarts on a page's request;
  // a granting guard has itself asked the shell to exit. Without a guard the exit is immediate.
  void set_exit_guard(std::function<bool(App&)> guard);
  bool claim_exit();

  void set_tray_handlers(TrayHandler menu, TrayHandler icon);
  // Test hooks and diagnostics: the pages that said ready.
  bool page_ready(const std::string& label) const;

  // BackendHost.
  AssetResponse serve_asset(std::string_view path) override;
  std::string init_script() override;
  void on_page_message(const std::string& label, bool own_origin, const std::string& body, Reply reply) override;
  void on_page_loading(const std::string& label) override;
  void on_window_event(const std::string& label, const WindowEvent& event) override;
  void on_tray_event(const TrayEvent& event) override;
  // A termination signal ends the loop at once (the session is going away; nothing may refuse).
  void on_exit_signal(int signal_number) override;
  // The signal that ended the loop, if one did.
  std::optional<int> exit_signal() const;

  // Event listener bookkeeping (the event plugin).
  std::uint64_t listen(const std::string& label, const std::string& event, std::uint64_t handler);
  void unlisten(const std::string& label, const std::string& event, std::uint64_t event_id);
  void page_ready_now(const std::string& label);

 private:
  friend class Builder;
  App() = default;

  struct Listener {
    std::string event;
    std::uint64_t id = 0;
    std::uint64_t handler = 0;
  };
  struct Page {
    bool ready = false;
    std::vector<Listener> listeners;
    std::vector<std::pair<std::string, Json>> queued;
  };
  void deliver_event(const std::string& label, Page& page, const std::string& event, const Json& payload,
                     std::vector<std::pair<std::uint64_t, Json>>& out);

  config::ApplicationContext context_;
  std::unique_ptr<Backend> backend_;
  StateRegistry registry_;
  std::vector<std::string> plugin_names_;
  std::vector<std::function<void(App&)>> plugin_ready_;
  std::map<std::string, CommandHandler> plugin_commands_;  // full "plugin:group|cmd" names
  WindowEventHandler window_events_;
  SetupHook setup_;
  InvokeHandler invoke_;
  PlatformDescriptor platform_;
  std::string init_script_;

  // The spawned tasks still running; shared with them, so the last one may end after the App.
  struct Tasks {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
  };
  std::shared_ptr<Tasks> tasks_ = std::make_shared<Tasks>();

  mutable std::mutex pages_mutex_;
  std::map<std::string, Page> pages_;
  std::atomic<std::uint64_t> next_event_id_{1};


  std::mutex hooks_mutex_;
  std::function<bool(App&)> exit_guard_;
  TrayHandler tray_menu_, tray_icon_;
  std::atomic<bool> restart_requested_{false};
  std::atomic<int> exit_signal_{0};
};

}  // namespace virel::shell
