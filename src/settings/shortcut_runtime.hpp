// The shortcut runtime: the one way into the `assistant-shortcuts` worker. It holds the sending
// end of the worker's unbounded queue, the two epochs that make queued key presses safe against
// later changes, and the two flags the worker publishes for other threads. Also the records the
// shortcut commands and events carry (context, registration status, snapshot) and the bodies of
// the four shortcut commands.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"
#include "settings/global_shortcuts.hpp"

namespace virel::settings {

inline constexpr const char* kShortcutsLogTarget = "virel_assistant_lib::shortcuts";
inline constexpr std::string_view kShortcutRuntimeUnavailable = "shortcut_runtime_unavailable";

enum class ShortcutContext : std::uint8_t { normal, editing, modal, capture };
std::string_view shortcut_context_name(ShortcutContext context);
// Exactly one of the four lower-case names; else the JSON reader's text for an unknown variant.
Result<ShortcutContext> parse_shortcut_context(std::string_view text);

struct ShortcutRegistrationStatus {
  bool active = true;
  std::optional<std::string> error;
  std::vector<std::string> accelerators;
  std::vector<std::string> failed_accelerators;
  bool suspended = false;
  bool operator==(const ShortcutRegistrationStatus&) const = default;
};

struct ShortcutSnapshot {
  GlobalShortcutSettings settings;
  ShortcutRegistrationStatus toggle_overlay;
  std::map<std::string, ShortcutRegistrationStatus> registrations;
  std::uint64_t revision = 1;
  std::optional<std::string> migration_warning;
  bool operator==(const ShortcutSnapshot&) const = default;
};

json::OrderedJson registration_status_json(const ShortcutRegistrationStatus& status);
json::OrderedJson shortcut_snapshot_json(const ShortcutSnapshot& snapshot);

// One-shot reply channels: the worker answers once; a dropped message closes them.
template <class T>
using ReplyTo = runtime::Sender<T>;
using ContextReply = ReplyTo<Status>;
using SnapshotReply = ReplyTo<Result<ShortcutSnapshot>>;

enum class KeyState : std::uint8_t { pressed, released };

struct ShortcutEvent {
  std::uint64_t action_epoch = 0;
  std::uint64_t registration_epoch = 0;
  std::uint32_t hot_key_id = 0;
  KeyState state = KeyState::pressed;
};
struct Resync {};
// A window-surface job; the sender binds the application handle.
struct SurfaceJob {
  std::function<void()> job;
};
struct SetContext {
  std::string window_label;
  ShortcutContext context = ShortcutContext::normal;
  bool reduced_motion = false;
  ContextReply reply;
};
struct SetCancelEnabled {
  bool enabled = false;
  ReplyTo<bool> reply;
};
struct Snapshot {
  SnapshotReply reply;
};
struct ReplaceSettings {
  std::optional<std::uint64_t> expected_revision;
  std::unique_ptr<GlobalShortcutSettings> settings;
  SnapshotReply reply;
};

using ShortcutWorkerMessage =
    std::variant<ShortcutEvent, Resync, SurfaceJob, SetContext, SetCancelEnabled, Snapshot, ReplaceSettings>;

class ShortcutRuntime {
 public:
  // Set-up: stores the sending end (replacing any earlier one).
  void set_sender(runtime::Sender<ShortcutWorkerMessage> sender);
  // Never blocks on the worker; "shortcut_runtime_unavailable" when there is no sender or the
  // worker's receiving end is gone (the message is dropped, its reply channel closed).
  Status enqueue(ShortcutWorkerMessage message);

  std::atomic<std::uint64_t> action_epoch{0};
  std::atomic<std::uint64_t> registration_epoch{0};
  std::atomic<bool> overlay_shown{false};
  std::atomic<bool> toggle_registered{false};

 private:
  std::mutex mutex_;
  std::optional<runtime::Sender<ShortcutWorkerMessage>> sender_;
};

// ---- The command bodies (each sends one message and waits for the worker) -----------------------

// A missing runtime counts as unavailable.
Status enqueue_shortcut_message(ShortcutRuntime* runtime, ShortcutWorkerMessage message);
// The plugin's key handler: reads both epochs, queues the event; a failure is logged.
void on_global_shortcut(ShortcutRuntime* runtime, std::uint32_t hot_key_id, KeyState state);
// Queues a resynchronisation; a failure is logged as a warning.
void enqueue_shortcut_sync(ShortcutRuntime* runtime);

Result<ShortcutSnapshot> set_global_shortcuts(ShortcutRuntime* runtime, GlobalShortcutSettings settings,
                                              std::optional<std::uint64_t> expected_revision);
Result<ShortcutSnapshot> get_global_shortcuts(ShortcutRuntime* runtime);
Status set_shortcut_context(ShortcutRuntime* runtime, const std::string& window_label, ShortcutContext context,
                            bool reduced_motion);
Status set_overlay_shortcut_cancel_enabled(ShortcutRuntime* runtime, bool enabled);

}  // namespace virel::settings
