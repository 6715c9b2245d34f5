// The application handle: plugin routing with the access table, the event hub with per-window
// queues, main-thread jobs and the task pool.
#include "shell/app.hpp"

#include <algorithm>
#include <cctype>
#include <csignal>

#include "runtime/async_runtime.hpp"
#include "runtime/log.hpp"
#include "shell/asset_protocol.hpp"
#include "shell/bridge_message.hpp"
#include "shell/plugins.hpp"

namespace virel::shell {

namespace {

constexpr const char* kTarget = "virel_assistant_lib::shell";
// Limit for each window's queue; once 512 events wait, further ones are dropped and the older ones
// stay.
constexpr std::size_t kMaxQueuedEvents = 512;

}  // namespace

std::optional<std::uint64_t> parse_channel_id(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  const std::string prefix = kChannelPrefix;
  // At least one and at most 15 digits may follow the prefix, so the value stays below 10^15 and
  // the sum below cannot overflow.
  if (text.rfind(prefix, 0) != 0 || text.size() == prefix.size() || text.size() > prefix.size() + 15)
    return std::nullopt;
  std::uint64_t id = 0;
  for (std::size_t i = prefix.size(); i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    // The digits "42" give 0 * 10 + 4 = 4, then 4 * 10 + 2 = 42.
    id = id * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  return id;
}

// A default-constructed channel has no application and reports false. True means the message was
// accepted for the main thread, not that the page has handled it.
bool Channel::send(const Json& message) const {
  if (!app_) return false;
  return app_->deliver(label_, id_, message);
}

// ---- Builder ----

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_events_ = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}
Builder& Builder::platform(PlatformDescriptor descriptor) {
  platform_ = std::move(descriptor);
  return *this;
}

// Hooks, descriptor and command handlers are moved out of the builder, so one builder serves one
// build. The back end does not exist yet while plugins initialise: an init function must not call
// run_on_main, exit or anything else that reaches it.
Result<std::unique_ptr<App>> Builder::build(config::ApplicationContext context,
                                            const std::function<std::unique_ptr<Backend>()>& make_backend) {
  std::unique_ptr<App> app(new App());
  app->context_ = std::move(context);
  app->window_events_ = std::move(window_events_);
  app->setup_ = std::move(setup_);
  app->invoke_ = std::move(invoke_);
  app->platform_ = std::move(platform_);
  // Gives init_script() a value while the plugins start; the script is built again once the back
  // end has settled the feature list.
  app->init_script_ = bridge_init_script(app->platform_);
  // Built-in commands go in first, so a plugin command with the same full name replaces one. Group
  // "g" with command "c" is stored as "plugin:g|c".
  for (auto& group : builtin_command_groups())
    for (auto& [name, handler] : group.commands)
      app->plugin_commands_["plugin:" + group.group + "|" + name] = std::move(handler);
  for (auto& plugin : plugins_) {
    app->plugin_names_.push_back(plugin.name);
    if (plugin.on_ready) app->plugin_ready_.push_back(plugin.on_ready);
    for (auto& [name, handler] : plugin.commands)
      app->plugin_commands_["plugin:" + plugin.group + "|" + name] = std::move(handler);
  }
  // Plugins start in registration order, before the window system (single instance needs that).
  for (auto& plugin : plugins_) {
    if (!plugin.init) continue;
    if (auto status = plugin.init(*app); !status)
      return fail("plugin " + plugin.name + " failed to initialise: " + status.error());
  }
  app->backend_ = make_backend();
  if (!app->backend_) return fail("no window back end");
  // Only the back end knows whether the desktop honours capture exclusion; the pages learn it
  // from the descriptor, so it is settled here, before any page exists.
  auto& features = app->platform_.features;
  // Any entry already in the descriptor is removed first, so the back end's answer alone decides
  // and the feature is never listed twice.
  std::erase(features, std::string(kCaptureExclusionFeature));
  if (app->backend_->capture_exclusion_supported()) features.emplace_back(kCaptureExclusionFeature);
  app->init_script_ = bridge_init_script(app->platform_);
  app->backend_->attach(app.get());
  return app;
}

// ---- App ----

App::~App() {
  // Members are destroyed in reverse order, so the page table and hooks go before the back end; it
  // loses its host pointer first. The pointer is null when build() gave up early.
  if (backend_) backend_->attach(nullptr);
}

int App::run(const std::function<void(App&)>& on_exit) {
  // The configured windows are created first, then the plugins' ready hooks run, then set-up,
  // which can therefore count on both.
  int code = backend_->run([this] {
    for (const auto& window : context_.config.windows) {
      if (!window.create) continue;
      if (auto status = create_window(window); !status) {
        std::fprintf(stderr, "Failed to setup app: %s\n", status.error().c_str());
        std::fflush(stderr);
        // Ends the process with status 1 without destructors, exit handlers or on_exit.
        std::_Exit(1);
      }
    }
    for (auto& ready : plugin_ready_) ready(*this);
    if (setup_) setup_(*this);
  });
  if (on_exit) on_exit(*this);
  return code;
}

// On the main thread the job has finished when this returns, so a caller must not hold a lock that
// the job takes.
Status App::run_on_main(std::function<void()> job) {
  if (backend_->is_main_thread()) {
    job();
    return {};
  }
  return backend_->post(std::move(job));
}

void reject_thrown(const Reply& reply, const std::string& command, std::string_view what) {
  log::emit_with(log::Level::error, "virel_assistant_lib::commands",
                 {log::field("command", command), log::field("error", std::string(what))}, "command handler failed");
  reply.reject("command " + command + " failed: " + std::string(what));
}

void App::spawn(std::function<void()> job) {
  // Counted from here until the job and everything it captured are gone, run or dropped unrun.
  struct Running {
    std::shared_ptr<Tasks> tasks;
    explicit Running(std::shared_ptr<Tasks> t) : tasks(std::move(t)) {
      std::lock_guard lock(tasks->mutex);
      ++tasks->running;
    }
    ~Running() {
      std::lock_guard lock(tasks->mutex);
      if (--tasks->running == 0) tasks->ended.notify_all();
    }
  };
  // Shared ownership keeps the count at one per task even if the closure is copied.
  auto running = std::make_shared<Running>(tasks_);
  // A job that throws is logged and dropped; a reply it held rejects when it goes away.
  runtime::shared_runtime().spawn_blocking([job = std::move(job), running]() mutable {
    {
      // The job moves into this inner scope so that its captures are destroyed at the closing
      // brace, before running.reset() lowers the count. Otherwise wait_for_tasks could return
      // while a capture still used the application.
      auto owned = std::move(job);
      try {
        owned();
      } catch (const std::exception& e) {
        log::emit_with(log::Level::error, "virel_assistant_lib::commands", {log::field("error", std::string(e.what()))},
                       "background job failed");
      } catch (...) {
        log::error("virel_assistant_lib::commands", "background job failed with an unknown exception");
      }
    }
    running.reset();
  });
}

bool App::wait_for_tasks(std::chrono::milliseconds limit) {
  std::unique_lock lock(tasks_->mutex);
  // The wait is for a count of zero, so a task spawned meanwhile prolongs it; with nothing running
  // it returns true at once.
  return tasks_->ended.wait_for(lock, limit, [&] { return tasks_->running == 0; });
}

Status App::create_window(const WindowSettings& settings) {
  // Checked before the page table is touched, since the assignment below would wipe the listeners
  // and queue of a live window with this label.
  if (backend_->has_window(settings.label)) return fail("a window with label `" + settings.label + "` already exists");
  {
    std::lock_guard lock(pages_mutex_);
    // The page entry exists before the window does, so events emitted during creation are queued
    // for it. It is taken out again if creation fails.
    pages_[settings.label] = Page{};
  }
  auto status = backend_->create_window(settings);
  if (!status) {
    std::lock_guard lock(pages_mutex_);
    pages_.erase(settings.label);
  }
  return status;
}

// Runs with pages_mutex_ held and only collects: one message for each matching listener, which the
// caller sends after unlocking. Listeners 3 and 5 on the same event give two messages, each with
// its own id.
void App::deliver_event(const std::string&, Page& page, const std::string& event, const Json& payload,
                        std::vector<std::pair<std::uint64_t, Json>>& out) {
  for (const auto& l : page.listeners)
    if (l.event == event) out.emplace_back(l.handler, Json{{"event", event}, {"id", l.id}, {"payload", payload}});
}

Status App::emit(const std::string& event, const Json& payload) {
  // Messages are gathered under the lock and sent after it is released, because deliver() locks
  // the same mutex and would deadlock.
  std::vector<std::pair<std::string, std::vector<std::pair<std::uint64_t, Json>>>> batches;
  {
    std::lock_guard lock(pages_mutex_);
    for (auto& [label, page] : pages_) {
      if (!page.ready) {
        // A queued or dropped event does not count as undelivered in the returned status.
        if (page.queued.size() < kMaxQueuedEvents) page.queued.emplace_back(event, payload);
        continue;
      }
      std::vector<std::pair<std::uint64_t, Json>> out;
      deliver_event(label, page, event, payload, out);
      if (!out.empty()) batches.emplace_back(label, std::move(out));
    }
  }
  std::vector<std::string> undelivered;
  // A failure does not stop the loop: the remaining messages are still tried, and a window with
  // several failures is named once.
  for (auto& [label, out] : batches)
    for (auto& [handler, message] : out)
      if (!deliver(label, handler, std::move(message)) &&
          std::find(undelivered.begin(), undelivered.end(), label) == undelivered.end())
        undelivered.push_back(label);
  if (undelivered.empty()) return {};
  std::string windows;
  // Two failing windows "home" and "main" read as 'home', 'main'.
  for (const auto& label : undelivered) windows += (windows.empty() ? "'" : ", '") + label + "'";
  return fail("event '" + event + "' not delivered to " + windows);
}

// Follows the same queue-or-send path as emit() for one window, but an unknown label or a failed
// delivery is silently ignored.
void App::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  std::vector<std::pair<std::uint64_t, Json>> out;
  {
    std::lock_guard lock(pages_mutex_);
    auto it = pages_.find(label);
    if (it == pages_.end()) return;
    if (!it->second.ready) {
      if (it->second.queued.size() < kMaxQueuedEvents) it->second.queued.emplace_back(event, payload);
      return;
    }
    deliver_event(label, it->second, event, payload, out);
  }
  for (auto& [handler, message] : out) deliver(label, handler, std::move(message));
}

// The result says that the window was known and the main thread took the job; what the back end
// reports later is discarded. The lock is released first because the job may run at once on this
// thread.
bool App::deliver(const std::string& label, std::uint64_t callback_id, Json message) {
  {
    std::lock_guard lock(pages_mutex_);
    if (!pages_.contains(label)) return false;
  }
  auto status = run_on_main([this, label, callback_id, message = std::move(message)] {
    (void)backend_->deliver(label, callback_id, message);
  });
  return status.has_value();
}

std::uint64_t App::listen(const std::string& label, const std::string& event, std::uint64_t handler) {
  // One counter serves all windows and starts at 1, so an id names a single listener in the whole
  // application.
  const std::uint64_t id = next_event_id_.fetch_add(1);
  std::lock_guard lock(pages_mutex_);
  pages_[label].listeners.push_back(Listener{event, id, handler});
  return id;
}

void App::unlisten(const std::string& label, const std::string& event, std::uint64_t event_id) {
  std::lock_guard lock(pages_mutex_);
  auto it = pages_.find(label);
  if (it == pages_.end()) return;
  // Both the id and the event name must match; otherwise nothing is removed.
  std::erase_if(it->second.listeners, [&](const Listener& l) { return l.id == event_id && l.event == event; });
}

// Queued events are matched against the listeners registered by now, and those without one are
// discarded, so a page must register its listeners before it says ready.
void App::page_ready_now(const std::string& label) {
  std::vector<std::pair<std::uint64_t, Json>> out;
  {
    std::lock_guard lock(pages_mutex_);
    auto it = pages_.find(label);
    if (it == pages_.end()) return;
    Page& page = it->second;
    // The first readiness of each page is logged: start-up measurements read it from the log.
    if (!page.ready) log::debug(kTarget, "page_ready label={}", label);
    // Set under the same lock that empties the queue, so a concurrent emit either lands in the
    // queue taken here or sees the page as ready; no event falls between.
    page.ready = true;
    auto queued = std::move(page.queued);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    page.queued.clear();
    for (const auto& [event, payload] : queued) deliver_event(label, page, event, payload, out);
  }
  for (auto& [handler, message] : out) deliver(label, handler, std::move(message));
}

bool App::page_ready(const std::string& label) const {
  std::lock_guard lock(pages_mutex_);
  auto it = pages_.find(label);
  return it != pages_.end() && it->second.ready;
}

void App::handle_call(InvokeCall call) {
  // Calls from a foreign origin are refused before any lookup, whatever the command.
  if (!call.own_origin) {
    call.reply.reject("Command " + call.command + " not allowed by ACL");
    return;
  }
  if (call.command.rfind("plugin:", 0) == 0) {
    if (auto allowed = context_.access.check(call.command, call.window_label, call.own_origin); !allowed) {
      call.reply.reject(allowed.error());
      return;
    }
    auto it = plugin_commands_.find(call.command);
    if (it == plugin_commands_.end()) {
      call.reply.reject(call.command + " is not supported by this shell");
      return;
    }
    // One faulty handler must not end the program (and a meeting's recording with it).
    const Reply reply = call.reply;
    const std::string command = call.command;
    try {
      it->second(*this, std::move(call));
    } catch (const std::exception& e) {
      reject_thrown(reply, command, e.what());
    } catch (...) {
      reject_thrown(reply, command, "unknown exception");
    }
    return;
  }
  // The dispatcher gets the call by reference and returns false when it does not know the command,
  // so it must leave the reply in place for the rejection below.
  if (invoke_ && invoke_(*this, call)) return;
  call.reply.reject("Command " + call.command + " not found");
}

void App::exit(int code) {
  backend_->request_exit(code);
}

void App::restart() {
  // Set before the loop is asked to end, so code that runs after the loop can tell a restart from
  // an ordinary exit with code 0.
  restart_requested_ = true;
  backend_->request_exit(0);
}

void App::set_restart_requested(bool on) { restart_requested_ = on; }

void App::set_exit_guard(std::function<bool(App&)> guard) {
  std::lock_guard lock(hooks_mutex_);
  exit_guard_ = std::move(guard);
}

bool App::claim_exit() {
  std::function<bool(App&)> guard;
  {
    std::lock_guard lock(hooks_mutex_);
    // Copied so the guard runs without the lock; a guard that called set_exit_guard under it would
    // deadlock.
    guard = exit_guard_;
  }
  if (guard) return guard(*this);
  exit(0);
  return true;
}

void App::set_tray_handlers(TrayHandler menu, TrayHandler icon) {
  std::lock_guard lock(hooks_mutex_);
  tray_menu_ = std::move(menu);
  tray_icon_ = std::move(icon);
}

AssetResponse App::serve_asset(std::string_view path) {
  if (!context_.assets) return AssetResponse{404, "text/plain", "not found", {{"Content-Type", "text/plain"}}};
  return serve(*context_.assets, context_.config.csp, path);
}

std::string App::init_script() { return init_script_; }

// Every early return answers the reply, so the page is not left waiting. The body
// {"cmd":"save","args":{"n":1}} becomes a call to "save" with {"n":1}.
void App::on_page_message(const std::string& label, bool own_origin, const std::string& body, Reply reply) {
  auto parsed = parse_bridge_json(body);
  if (!parsed) {
    reply.reject("malformed bridge message: " + parsed.error());
    return;
  }
  Json message = std::move(*parsed);
  if (!message.is_object()) {
    reply.reject("malformed bridge message: not an object");
    return;
  }
  if (!own_origin) {
    log::warn(kTarget, "bridge message refused from a foreign origin in window {}", label);
    reply.reject("bridge messages are accepted only from the program's own pages");
    return;
  }
  // The presence of the key is enough; its value is not read, and a "cmd" in the same message is
  // ignored.
  if (message.contains("ready")) {
    page_ready_now(label);
    reply.resolve(nullptr);
    return;
  }
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) {
    reply.reject("malformed bridge message: no command name");
    return;
  }
  InvokeCall call;
  call.command = cmd->get<std::string>();
  auto args = message.find("args");
  // Missing arguments become an empty object, while a value of another type is passed on unchanged
  // for the handler to judge.
  call.args = args == message.end() ? Json::object() : std::move(*args);
  call.window_label = label;
  call.own_origin = own_origin;
  call.reply = std::move(reply);
  handle_call(std::move(call));
}

// A new document is loading, so the old one's callbacks no longer apply and its listeners go.
// Events wait in the queue again until the page says ready, and those already queued are kept.
void App::on_page_loading(const std::string& label) {
  std::lock_guard lock(pages_mutex_);
  auto& page = pages_[label];
  page.ready = false;
  page.listeners.clear();
}

void App::on_window_event(const std::string& label, const WindowEvent& event) {
  // The page is erased before the program's hook runs, so an emit from that hook no longer targets
  // the destroyed window. The lock ends with this block, which lets the hook emit at all.
  if (event.kind == WindowEventKind::destroyed) {
    std::lock_guard lock(pages_mutex_);
    pages_.erase(label);
  }
  if (window_events_) window_events_(*this, label, event);
}

void App::on_exit_signal(int signal_number) {
  int expected = 0;
  // Zero means no signal yet. Only the first signal is recorded and acted on; later ones return
  // here.
  if (!exit_signal_.compare_exchange_strong(expected, signal_number)) return;
  log::info(kTarget, "exit requested by signal {}", signal_number == SIGINT ? "SIGINT" : "SIGTERM");
  backend_->request_exit(0);
}

std::optional<int> App::exit_signal() const {
  const int number = exit_signal_.load();
  return number ? std::optional<int>(number) : std::nullopt;
}

void App::on_tray_event(const TrayEvent& event) {
  TrayHandler handler;
  {
    std::lock_guard lock(hooks_mutex_);
    // Copied under the lock and called outside it, so a handler may replace the tray handlers
    // itself.
    handler = event.kind == TrayEventKind::menu_item ? tray_menu_ : tray_icon_;
  }
  if (handler) handler(*this, event);
}

}  // namespace virel::shell
