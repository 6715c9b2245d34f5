// The program's plugins: shell (open), updater, process, OAuth loopback, opener, global shortcut
// and autostart. Their work that belongs to other subsystems (the update flow, the sign-in
// server, the shortcut registrations) is reached through hook records in the managed state.
#include <unistd.h>

#include <climits>

#include "config/app_config.hpp"
#include "runtime/log.hpp"
#include "shell/desktop.hpp"
#include "shell/plugins.hpp"

namespace virel::shell {

namespace {

// Builds plugins that work in two ways. Shell, opener, process and autostart act directly inside
// their command lambdas. Updater, OAuth and global shortcut place a shared record in `app.state()`
// when their init runs, and other code, or the OAuth commands here, finds it there; init therefore
// has to run before those records are needed. Global shortcut has no page commands: its events
// travel from the registrar's listener through GlobalShortcutHooks to the handler.
constexpr const char* kTarget = "virel_assistant_lib::shell";

// Opens `target` when the whole text matches the open pattern.
void open_checked(const std::string& pattern, const InvokeCall& call, const char* key) {
  // `key` is the argument name that differs between the callers: "path" for the shell group and
  // "url" for the opener.
  auto it = call.args.find(key);
  if (it == call.args.end() || !it->is_string()) return call.reply.reject(std::string("missing `") + key + "`");
  const std::string target = it->get<std::string>();
  // The check comes before any hand-over to the desktop. Neither the log line nor the rejection
  // repeats the target.
  if (!config::open_target_allowed(pattern, target)) {
    log::warn(kTarget, "open refused: target is not on the allow-list");
    return call.reply.reject("refused to open the target: it is not on the allow-list");
  }
  if (auto status = desktop::open_with_desktop(target); !status) return call.reply.reject(status.error());
  call.reply.resolve(nullptr);
}

}  // namespace

Plugin shell_plugin(const Json& settings) {
  // The is_object test comes first because the JSON library's `value` throws when called on
  // something that is not an object.
  const std::string pattern = settings.is_object() ? settings.value("open", std::string()) : std::string();
  Plugin p{"shell", "shell", {}, {}, {}};
  p.commands["open"] = [pattern](App&, InvokeCall call) { open_checked(pattern, call, "path"); };
  return p;
}

Plugin opener_plugin(std::string open_pattern) {
  Plugin p{"opener", "opener", {}, {}, {}};
  p.commands["open_url"] = [pattern = std::move(open_pattern)](App&, InvokeCall call) {
    open_checked(pattern, call, "url");
  };
  p.commands["reveal_item_in_dir"] = [](App&, InvokeCall call) {
    call.reply.reject("revealing files is not allowed");
  };
  return p;
}

Plugin updater_plugin(const Json& settings) {
  Plugin p{"updater", "updater", {}, {}, {}};
  // The settings are copied into the lambda, since the reference passed to updater_plugin may be
  // gone when init runs.
  p.init = [settings](App& app) -> Status {
    auto hooks = std::make_shared<UpdaterHooks>();
    hooks->settings = settings;
    app.state().manage(hooks);
    return {};
  };
  // Updates are checked, verified and installed only by the program's own update run, under the
  // update gate; a page can start that run with check_for_updates_now but never install directly.
  auto refused = [](App&, InvokeCall call) {
    call.reply.reject("updater: updates are checked and installed by the program itself (check_for_updates_now)");
  };
  // One refusing lambda is copied under all four names, so each answers with the same text.
  for (const char* name : {"check", "download", "install", "download_and_install"}) p.commands[name] = refused;
  return p;
}

Plugin process_plugin() {
  Plugin p{"process", "process", {}, {}, {}};
  p.commands["exit"] = [](App& app, InvokeCall call) {
    if (!app.claim_exit()) return call.reply.reject("exit refused: a meeting, its saving or an update is in progress");
    call.reply.resolve(nullptr);
  };
  p.commands["restart"] = [](App& app, InvokeCall call) {
    // The flag is set before the claim so that it is already in place once the exit is granted. A
    // refusal has to clear it again, or a later plain exit would still carry the restart request.
    app.set_restart_requested(true);
    if (!app.claim_exit()) {
      app.set_restart_requested(false);
      return call.reply.reject("restart refused: a meeting, its saving or an update is in progress");
    }
    call.reply.resolve(nullptr);
  };
  return p;
}

Plugin oauth_plugin(OAuthHooks hooks) {
  Plugin p{"oauth", "oauth", {}, {}, {}};
  p.init = [hooks = std::move(hooks)](App& app) -> Status {
    // The record is copied, not moved, because captures of a non-mutable lambda are const.
    app.state().manage(std::make_shared<OAuthHooks>(hooks));
    return {};
  };
  // The program starts only with both hooks given; without them a call is refused as a defect.
  p.commands["start"] = [](App& app, InvokeCall call) {
    auto hooks = app.state().try_get<OAuthHooks>();
    // Both the record and its function are tested: calling an empty std::function would throw.
    if (!hooks || !hooks->start) return call.reply.reject("internal error: oauth start has no implementation");
    // The whole call moves to the hook, reply included, so the hook may answer later and from
    // another thread. If it drops the call unanswered, Reply itself rejects it.
    hooks->start(app, std::move(call));
  };
  p.commands["cancel"] = [](App& app, InvokeCall call) {
    auto hooks = app.state().try_get<OAuthHooks>();
    if (!hooks || !hooks->cancel) return call.reply.reject("internal error: oauth cancel has no implementation");
    hooks->cancel(app, std::move(call));
  };
  return p;
}

// The registrar must not be null, since the methods use it unchecked; global_shortcut_plugin fills
// in a fallback before constructing this.
GlobalShortcutHooks::GlobalShortcutHooks(GlobalShortcutHandler handler,
                                         std::shared_ptr<platform::HotKeyRegistrar> registrar)
    : handler_(std::move(handler)), registrar_(std::move(registrar)) {}

// The id enters the table only after the registrar accepts the key. The mutex is not held during
// the registrar call, so an event raised inside that call can still take it in is_registered.
Status GlobalShortcutHooks::register_shortcut(const platform::HotKey& key) {
  if (auto status = registrar_->register_hot_key(key); !status) return status;
  std::lock_guard lock(mutex_);
  table_.insert(key.id);
  return {};
}

// If the registrar refuses, the id stays in the table and its events keep reaching the handler.
Status GlobalShortcutHooks::unregister_shortcut(std::uint32_t id) {
  if (auto status = registrar_->unregister_hot_key(id); !status) return status;
  std::lock_guard lock(mutex_);
  table_.erase(id);
  return {};
}

bool GlobalShortcutHooks::is_registered(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  return table_.contains(id);
}

// is_registered releases the mutex before the handler runs, so a handler may register or
// unregister shortcuts without locking itself out.
void GlobalShortcutHooks::deliver(App& app, std::uint32_t id, platform::HotKeyState state) {
  if (!is_registered(id) || !handler_) return;
  handler_(app, id, state == platform::HotKeyState::pressed ? ShortcutState::pressed : ShortcutState::released);
}

Plugin global_shortcut_plugin(GlobalShortcutHandler handler, std::shared_ptr<platform::HotKeyRegistrar> registrar) {
  Plugin p{"global-shortcut", "global-shortcut", {}, {}, {}};
  // The lambda is mutable because the fallback registrar is stored back into its capture.
  p.init = [handler = std::move(handler), registrar = std::move(registrar)](App& app) mutable -> Status {
    if (!registrar) registrar = std::make_shared<platform::FakeHotKeys>();
    auto hooks = std::make_shared<GlobalShortcutHooks>(handler, registrar);
    // The hooks own the registrar and the registrar keeps the listener, so a strong pointer in the
    // listener would form a cycle that is never freed. Once the hooks are gone, lock() fails and
    // events are dropped.
    std::weak_ptr<GlobalShortcutHooks> weak = hooks;
    // A plain pointer: the App has to outlive the delivery of registrar events.
    App* a = &app;
    registrar->set_listener([weak, a](std::uint32_t id, platform::HotKeyState state) {
      if (auto h = weak.lock()) h->deliver(*a, id, state);
    });
    app.state().manage(hooks);
    return {};
  };
  return p;
}

Plugin autostart_plugin() {
  Plugin p{"autostart", "autostart", {}, {}, {}};
  p.commands["enable"] = [](App&, InvokeCall call) {
    char buf[PATH_MAX];
    // readlink writes no terminating zero, so the text is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return call.reply.reject("autostart: cannot find the program file");
    auto status = desktop::autostart_enable(std::string(buf, static_cast<std::size_t>(n)));
    if (!status) return call.reply.reject(status.error());
    call.reply.resolve(nullptr);
  };
  p.commands["disable"] = [](App&, InvokeCall call) {
    auto status = desktop::autostart_disable();
    if (!status) return call.reply.reject(status.error());
    call.reply.resolve(nullptr);
  };
  p.commands["is_enabled"] = [](App&, InvokeCall call) {
    auto enabled = desktop::autostart_is_enabled();
    // A failed lookup is rejected, which keeps it distinct from the answer false.
    if (!enabled) return call.reply.reject(enabled.error());
    call.reply.resolve(*enabled);
  };
  return p;
}

}  // namespace virel::shell
