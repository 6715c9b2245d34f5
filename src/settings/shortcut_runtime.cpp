/*
 * Carries shortcut commands and key events to a single worker through a queue, and turns its
 * records into JSON. A command body creates a reply channel, moves the sending end into its
 * message, queues it and blocks until the worker answers or the channel closes. Key events and
 * resync requests are queued without waiting, and their failures are only logged. set_sender has
 * to run first; until then enqueue answers "shortcut_runtime_unavailable". The command bodies must
 * not be called on the worker itself, which would wait for a message that only it can handle.
 */
#include "settings/shortcut_runtime.hpp"

#include "runtime/log.hpp"

namespace virel::settings {

namespace {

// The order must match the ShortcutContext enumerators, since the index is cast both ways: modal
// is 2 and kContextNames[2] is "modal". A new enumerator needs its name here at the same position.
constexpr std::array<std::string_view, 4> kContextNames = {"normal", "editing", "modal", "capture"};

std::string unavailable() { return std::string(kShortcutRuntimeUnavailable); }

json::OrderedJson text_list(const std::vector<std::string>& items) {
  // Created explicitly as an array so that an empty list is written as [] and not as null.
  json::OrderedJson out = json::OrderedJson::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// Waits for the worker's one answer; a channel closed without one is "unavailable".
template <class T>
Result<T> await_reply(runtime::Receiver<T>& rx) {
  auto answer = rx.recv();
  if (!answer) return fail(unavailable());
  return std::move(*answer);
}

}  // namespace

std::string_view shortcut_context_name(ShortcutContext context) {
  return kContextNames[static_cast<std::size_t>(context)];
}

Result<ShortcutContext> parse_shortcut_context(std::string_view text) {
  for (std::size_t i = 0; i < kContextNames.size(); ++i) {
    // The comparison is exact and case-sensitive, so "Modal" falls through to the error.
    if (kContextNames[i] == text) return static_cast<ShortcutContext>(i);
  }
  return fail("unknown variant `" + std::string(text) +
              "`, expected one of `normal`, `editing`, `modal`, `capture`");
}

json::OrderedJson registration_status_json(const ShortcutRegistrationStatus& status) {
  json::OrderedJson out = json::OrderedJson::object();
  out["active"] = status.active;
  // The key is present even without an error, with null as its value.
  out["error"] = status.error ? json::OrderedJson(*status.error) : json::OrderedJson(nullptr);
  out["accelerators"] = text_list(status.accelerators);
  out["failed_accelerators"] = text_list(status.failed_accelerators);
  out["suspended"] = status.suspended;
  return out;
}

json::OrderedJson shortcut_snapshot_json(const ShortcutSnapshot& snapshot) {
  json::OrderedJson out = json::OrderedJson::object();
  out["settings"] = serialize_global_shortcut_settings(snapshot.settings);
  out["toggle_overlay"] = registration_status_json(snapshot.toggle_overlay);
  // Starts as an object so that an empty map gives {}. The map iterates in key order and
  // OrderedJson keeps insertion order, so equal snapshots list their registrations in the same
  // order.
  json::OrderedJson registrations = json::OrderedJson::object();
  for (const auto& [key, status] : snapshot.registrations) registrations[key] = registration_status_json(status);
  out["registrations"] = std::move(registrations);
  out["revision"] = snapshot.revision;
  out["migration_warning"] =
      snapshot.migration_warning ? json::OrderedJson(*snapshot.migration_warning) : json::OrderedJson(nullptr);
  return out;
}

void ShortcutRuntime::set_sender(runtime::Sender<ShortcutWorkerMessage> sender) {
  std::lock_guard lock(mutex_);
  sender_ = std::move(sender);
}

// Copies the sender under the mutex and sends after releasing it, so the lock is held only for the
// copy. A message racing with set_sender may still go to the earlier queue.
Status ShortcutRuntime::enqueue(ShortcutWorkerMessage message) {
  std::optional<runtime::Sender<ShortcutWorkerMessage>> handle;
  {
    std::lock_guard lock(mutex_);
    if (!sender_) return fail(unavailable());
    handle = *sender_;
  }
  // Unbounded: never waits. A closed queue drops the message, which closes its reply channel.
  if (handle->try_send(std::move(message)) != runtime::SendResult::sent) return fail(unavailable());
  return {};
}

Status enqueue_shortcut_message(ShortcutRuntime* runtime, ShortcutWorkerMessage message) {
  if (!runtime) return fail(unavailable());
  return runtime->enqueue(std::move(message));
}

// Stamps the event with the epochs as they are when the key arrives, not when the worker gets to
// it, so a change made in between can be detected. Without a runtime both stay 0, and the event is
// not queued but logged as a failure.
void on_global_shortcut(ShortcutRuntime* runtime, std::uint32_t hot_key_id, KeyState state) {
  ShortcutEvent event;
  if (runtime) {
    event.action_epoch = runtime->action_epoch.load();
    event.registration_epoch = runtime->registration_epoch.load();
  }
  event.hot_key_id = hot_key_id;
  event.state = state;
  if (auto queued = enqueue_shortcut_message(runtime, event); !queued)
    log::emit_with(log::Level::error, kShortcutsLogTarget, {log::field("error", queued.error())},
                   "shortcut event enqueue failed");
}

void enqueue_shortcut_sync(ShortcutRuntime* runtime) {
  if (auto queued = enqueue_shortcut_message(runtime, Resync{}); !queued)
    log::emit_with(log::Level::warn, kShortcutsLogTarget, {log::field("error", queued.error())},
                   "shortcut sync enqueue failed");
}

Result<ShortcutSnapshot> set_global_shortcuts(ShortcutRuntime* runtime, GlobalShortcutSettings settings,
                                              std::optional<std::uint64_t> expected_revision) {
  // One slot is enough because the worker answers once, so its send need not wait for this side to
  // be receiving.
  auto [tx, rx] = runtime::bounded_channel<Result<ShortcutSnapshot>>(1);
  // The sending end is moved, not copied. If a copy stayed here, a dropped message would not close
  // the channel and the wait below would never end.
  ReplaceSettings message{expected_revision, std::make_unique<GlobalShortcutSettings>(std::move(settings)),
                          std::move(tx)};
  if (auto queued = enqueue_shortcut_message(runtime, std::move(message)); !queued) return fail(queued.error());
  auto answer = await_reply(rx);
  // Two results are nested here. The outer one fails when no answer came; the inner one, returned
  // below, is the worker's own success or error.
  if (!answer) return fail(answer.error());
  return std::move(*answer);
}

Result<ShortcutSnapshot> get_global_shortcuts(ShortcutRuntime* runtime) {
  auto [tx, rx] = runtime::bounded_channel<Result<ShortcutSnapshot>>(1);
  if (auto queued = enqueue_shortcut_message(runtime, Snapshot{std::move(tx)}); !queued) return fail(queued.error());
  auto answer = await_reply(rx);
  if (!answer) return fail(answer.error());
  return std::move(*answer);
}

Status set_shortcut_context(ShortcutRuntime* runtime, const std::string& window_label, ShortcutContext context,
                            bool reduced_motion) {
  auto [tx, rx] = runtime::bounded_channel<Status>(1);
  if (auto queued = enqueue_shortcut_message(runtime, SetContext{window_label, context, reduced_motion, std::move(tx)});
      !queued)
    return queued;
  auto answer = await_reply(rx);
  if (!answer) return fail(answer.error());
  // Passes on the worker's own status, which may be an error even though the reply arrived.
  return *answer;
}

Status set_overlay_shortcut_cancel_enabled(ShortcutRuntime* runtime, bool enabled) {
  auto [tx, rx] = runtime::bounded_channel<bool>(1);
  if (auto queued = enqueue_shortcut_message(runtime, SetCancelEnabled{enabled, std::move(tx)}); !queued)
    return queued;
  auto answer = await_reply(rx);
  if (!answer) return fail(answer.error());
  // Only the arrival of the reply counts: the bool it carries is not looked at, so false is also
  // reported as success.
  return {};
}

}  // namespace virel::settings
