/*
 * Keeps the registered hot keys in step with a plan validated from the shortcut settings. Messages
 * enter through handle; a change of context, cancel switch, window surface or settings leads into
 * sync, which works out the bindings wanted now, registers and unregisters the difference, and
 * emits a snapshot if it changed. Presses go through press, which drops stale ones by comparing
 * two counters in the shared runtime object: registration_epoch for every shortcut, action_epoch
 * for all but the toggle. start comes before the first message, because it replaces settings that
 * fail validation with the defaults.
 */
#include "settings/shortcut_worker.hpp"

#include <algorithm>
#include <set>

#include "overlay/geometry.hpp"
#include "platform/atomic_file.hpp"
#include "platform/hotkeys.hpp"
#include "runtime/log.hpp"
#include "settings/quick_settings.hpp"
#include "settings/text_util.hpp"

namespace virel::settings {

namespace {

constexpr std::string_view kOverlayUnavailable = "overlay unavailable";
constexpr std::string_view kReadFailed = "настройки не прочитались: ";
constexpr std::string_view kFileDamaged = "файл настроек повреждён: ";
// A longer list is refused as a whole by build_held_direction, not cut: 32 bindings pass, 33 fail.
constexpr std::size_t kMaxMotionBindings = 32;

// Returns before the message is copied when warnings are off. The span only borrows the field
// list, which lives until the end of the caller's statement.
void warn(std::string_view message, std::initializer_list<log::Field> fields) {
  if (!log::enabled(log::Level::warn, kShortcutsLogTarget)) return;
  log::write(log::Level::warn, kShortcutsLogTarget, std::string(message),
             std::span<const log::Field>(fields.begin(), fields.size()));
}

// An entry without an id is not motion. These prefixes decide which presses become held directions
// and which entries make sync stop the motion before they are unregistered.
bool is_motion_id(const std::optional<std::string>& id) {
  return id && (id->starts_with("move-") || id->starts_with("resize-"));
}

bool is_action(const PlannedShortcut& entry) { return entry.target == ShortcutTarget::action; }

// The prefix of the registrar's error text tells a combination that is already taken from other
// failures, so it has to stay at the very start of that text.
std::string failure_code(const std::string& plugin_error) {
  return plugin_error.starts_with(platform::kHotKeyTakenPrefix) ? "shortcut_unavailable"
                                                                 : "shortcut_registration_failed";
}

void append_unique(std::vector<std::string>& list, const std::string& text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

// A default status counts as active, so action keys that have no binding in the plan need this one
// instead.
ShortcutRegistrationStatus inactive_status() {
  ShortcutRegistrationStatus s;
  s.active = false;
  return s;
}

// Bit layout of HeldChord::modifiers, independent of the kMod values: control 1, alt 2, shift 4,
// super 8. Control with shift gives 5. Code that reads the chords has to use the same layout.
std::uint8_t chord_modifiers(std::uint32_t modifiers) {
  std::uint8_t bits = 0;
  if (modifiers & kModControl) bits |= 1u << 0;
  if (modifiers & kModAlt) bits |= 1u << 1;
  if (modifiers & kModShift) bits |= 1u << 2;
  if (modifiers & kModSuper) bits |= 1u << 3;
  return bits;
}

// Left is 1, right 2, up 4, down 8. A key with another name gives nullopt, which makes
// build_held_direction refuse the request.
std::optional<std::uint8_t> arrow_bit(std::uint32_t key) {
  const std::string_view name = shortcut_key_name(key);
  if (name == "ArrowLeft") return 1u << 0;
  if (name == "ArrowRight") return 1u << 1;
  if (name == "ArrowUp") return 1u << 2;
  if (name == "ArrowDown") return 1u << 3;
  return std::nullopt;
}

}  // namespace

// ---- Pure helpers -------------------------------------------------------------------------------

std::string accelerator_text(const ParsedAccelerator& accelerator) {
  // The fixed order gives one chord one spelling, which snapshot relies on when it leaves out
  // duplicates by comparing texts.
  std::string text;
  if (accelerator.modifiers & kModShift) text += "shift+";
  if (accelerator.modifiers & kModControl) text += "control+";
  if (accelerator.modifiers & kModAlt) text += "alt+";
  if (accelerator.modifiers & kModSuper) text += "super+";
  text += shortcut_key_name(accelerator.key);
  return text;
}

// Maps many entries to one key, so snapshot merges their states: all "move-" ids share
// move_window. An action entry that has no id falls under toggle_overlay.
std::string shortcut_action_key(const PlannedShortcut& entry) {
  if (entry.target == ShortcutTarget::toggle || !entry.action_id) return "toggle_overlay";
  const std::string& id = *entry.action_id;
  if (id == "help") return "quick_help";
  if (id == "say") return "quick_say";
  if (id == "ask") return "quick_questions";
  if (id == "recap") return "quick_recap";
  if (id == "reset") return "reset_window";
  if (id == "cancel") return "cancel_response";
  if (id == "open-shortcuts") return "open_shortcuts";
  if (id.starts_with("move-")) return "move_window";
  if (id.starts_with("resize-")) return "resize_window";
  // Every id not matched above ends here, "monitor-next" for example. A new kind of action needs
  // its own line before this one or it is reported as a monitor change.
  return "change_monitor";
}

// The order of the checks is the rule: capture suspends everything, the toggle survives modal and
// editing, and the other actions need the normal context and a shown overlay. Cancel also needs
// its switch on.
bool shortcut_binding_active(const PlannedShortcut& entry, bool overlay_shown, bool cancel_enabled,
                             ShortcutContext context) {
  if (context == ShortcutContext::capture) return false;
  if (entry.target == ShortcutTarget::toggle) return true;
  if (context != ShortcutContext::normal) return false;
  if (entry.action_id && *entry.action_id == "cancel") return overlay_shown && cancel_enabled;
  return overlay_shown;
}

std::vector<MotionBinding> collect_motion_bindings(const std::vector<PlannedShortcut>& plan) {
  std::vector<MotionBinding> motion;
  for (const auto& entry : plan) {
    if (is_action(entry) && is_motion_id(entry.action_id))
      motion.push_back(MotionBinding{*entry.action_id, entry.accelerator, entry.accelerated});
  }
  return motion;
}

// Chords for all motion bindings go along, not just the pressed one. It is all or nothing: one
// binding with a non-arrow key or an unknown id fails the whole request, even when the pressed
// shortcut itself is fine.
Result<overlay::HeldDirection> build_held_direction(std::string_view pressed_id, bool accelerated,
                                                    const std::vector<MotionBinding>& motion) {
  auto direction = overlay::parse_overlay_direction(pressed_id);
  if (!direction) return fail("unknown overlay motion direction");
  if (motion.size() > kMaxMotionBindings) return fail("too many overlay motion bindings");
  overlay::HeldDirection request;
  request.direction = *direction;
  request.accelerated = accelerated;
  request.chords.reserve(motion.size());
  for (const auto& binding : motion) {
    auto arrows = arrow_bit(binding.accelerator.key);
    if (!arrows) return fail("overlay motion bindings must use arrow keys");
    auto dir = overlay::parse_overlay_direction(binding.id);
    if (!dir) return fail("unknown overlay motion binding");
    overlay::HeldChord chord;
    chord.mode = static_cast<std::uint8_t>(dir->mode);
    chord.dx = static_cast<std::int8_t>(dir->dx);
    chord.dy = static_cast<std::int8_t>(dir->dy);
    chord.accelerated = binding.accelerated ? 1 : 0;
    // For control+shift+ArrowUp this stores modifiers 5 and, on the next line, arrows 4.
    chord.modifiers = chord_modifiers(binding.accelerator.modifiers);
    chord.arrows = *arrows;
    request.chords.push_back(chord);
  }
  return request;
}

// ---- The settings file --------------------------------------------------------------------------

Status write_back_migrated_settings() {
  // The lock is held from the read to the write, so another writer that takes it cannot change the
  // file in between and have its change overwritten.
  auto guard = lock_quick_settings();
  if (!guard) return fail("settings lock unavailable");
  auto path = quick_settings_path();
  if (!path) return fail(path.error());
  auto read = platform::read_whole_file(*path);
  // Nothing readable, nothing to migrate.
  if (!read || read->missing) return {};
  if (!detail::is_valid_utf8(read->bytes)) return fail("stream did not contain valid UTF-8");
  auto value = json::parse(read->bytes);
  if (!value) return fail(value.error());
  if (value->is_object()) {
    auto it = value->find("global_shortcuts_schema_version");
    // A version equal to or above the present one leaves the file untouched. A missing version, or
    // one that is not an integer, such as a string, counts as old. The unsigned case is read as
    // unsigned so that a huge number does not turn negative and look old.
    const bool current = it != value->end() && it->is_number_integer() &&
                         (it->is_number_unsigned() ? it->get<std::uint64_t>() >= kShortcutSchemaVersion
                                                   : it->get<std::int64_t>() >= kShortcutSchemaVersion);
    if (current) return {};
  }
  auto record = read_quick_settings(read->bytes);
  if (!record) return fail(record.error());
  return persist_quick_settings(*record);
}

// Changes only the three shortcut fields and writes the rest of the stored record back as it was
// read. With a missing or damaged file, that rest comes from the defaults.
Status store_global_shortcuts(const GlobalShortcutSettings& settings) {
  auto guard = lock_quick_settings();
  if (!guard) return fail("настройки заняты другой записью");
  auto path = quick_settings_path();
  if (!path) return fail(path.error());
  // A file that is there but cannot be read (I/O error, a folder in its place, not UTF-8) is
  // never written over: it may hold the user's settings.
  auto raw = platform::read_whole_file(*path);
  if (!raw) return fail(std::string(kReadFailed) + raw.error());
  if (!raw->missing && !detail::is_valid_utf8(raw->bytes))
    return fail(std::string(kReadFailed) + "stream did not contain valid UTF-8");
  auto stored = read_stored_quick_settings(*path);
  if (!stored) return fail(std::string(kReadFailed) + stored.error());
  QuickSettings record = stored->missing || stored->corrupt ? default_quick_settings() : stored->settings;
  // A damaged file is kept beside under ".corrupt"; the settings start over from the defaults.
  if (stored->corrupt) {
    // Has to happen before the write below, which would otherwise replace the only copy of the
    // damaged file. If the move fails, nothing is written.
    if (auto moved = move_corrupt_quick_settings_aside(*path, *stored->corrupt); !moved)
      return fail(std::string(kFileDamaged) + *stored->corrupt);
  }
  record.global_shortcuts = settings;
  record.global_shortcuts_schema_version = kShortcutSchemaVersion;
  record.shortcut_migration_warning.reset();
  return persist_quick_settings(record);
}

// ---- The worker ---------------------------------------------------------------------------------

ShortcutWorker::ShortcutWorker(ShortcutRuntime& runtime, ShortcutPort& port, GlobalShortcutSettings settings)
    : runtime_(runtime), port_(port), settings_(std::move(settings)) {}

// Each step can set the migration warning. Invalid settings win over the warning from the loaded
// file, and a failed write-back replaces both. None of them stops the start: sync still runs with
// the settings in force.
void ShortcutWorker::start() {
  if (!plan()) {
    settings_ = default_global_shortcuts();
    migration_warning_ = std::string(kShortcutInvalid);
  }
  if (auto loaded = load_quick_settings(); loaded && !migration_warning_)
    migration_warning_ = loaded->shortcut_migration_warning;
  if (auto written = write_back_migrated_settings(); !written) {
    warn("shortcut migration could not be saved", {log::field("error", written.error())});
    migration_warning_ = "shortcut_migration_save_failed";
  }
  sync();
}

void ShortcutWorker::run(runtime::Receiver<ShortcutWorkerMessage>& queue) {
  start();
  while (auto message = queue.recv()) handle(std::move(*message));
}

// The cache holds the settings it was made from, so assigning settings_ is enough to make it
// stale. Failed validations are cached too. The returned reference dies when a later call rebuilds
// the plan, so a caller that changes settings_ meanwhile needs a copy.
const Result<std::vector<PlannedShortcut>>& ShortcutWorker::plan() {
  if (!plan_cache_ || plan_cache_->first != settings_)
    plan_cache_.emplace(settings_, validate_shortcut_bindings(settings_));
  return plan_cache_->second;
}

void ShortcutWorker::take_overlay_actions_down() {
  // Presses of overlay actions stamped with the earlier number are dropped in press. The toggle
  // ignores this counter, so it still works after a take-down.
  runtime_.action_epoch.fetch_add(1);
  // Makes run_motion_shortcut do nothing until sync stores the real state again.
  runtime_.overlay_shown.store(false);
  port_.stop_overlay_motion();
}

// Weighs the reported contexts of the visible, unminimized windows. Capture counts only for a
// window in front and then wins at once. Modal counts even behind another window and beats
// editing. For example, "home" in front with editing and "main" visible with modal gives modal.
// With no answer the context is normal.
ShortcutContext ShortcutWorker::effective_context() {
  std::optional<ShortcutContext> answer;
  bool fixed = false;
  for (const char* label : {"home", "main"}) {
    auto view = port_.window(label);
    if (!view || !view->visible || view->minimized) continue;
    auto it = contexts_.find(label);
    const ShortcutContext ctx = it == contexts_.end() ? ShortcutContext::normal : it->second;
    if (view->in_front && ctx == ShortcutContext::capture) return ShortcutContext::capture;
    if (ctx == ShortcutContext::modal) {
      answer = ShortcutContext::modal;
      fixed = true;
      continue;
    }
    if (!fixed && view->in_front && ctx != ShortcutContext::capture) {
      answer = ctx;
      // Editing settles the answer against a later normal window, but the modal and capture checks
      // above still override it.
      fixed = ctx == ShortcutContext::editing;
    }
  }
  return answer.value_or(ShortcutContext::normal);
}

// Compares what is wanted with what is registered and closes the gap. A failed step is recorded in
// failures_ and leaves registered_ as it was, so the next call tries it again.
void ShortcutWorker::sync() {
  const bool shown = port_.overlay_surface_shown();
  const ShortcutContext context = effective_context();
  // Presses queued under the former context must not act in the new one, and a held motion must
  // not run on into it.
  if (context != last_context_) {
    take_overlay_actions_down();
    last_context_ = context;
  }
  const auto& plan = this->plan();
  if (!plan) return;

  std::map<std::uint32_t, PlannedShortcut> desired;
  for (const auto& entry : *plan) {
    if (shortcut_binding_active(entry, shown, cancel_enabled_, context))
      desired.emplace(entry.accelerator.hot_key_id(), entry);
  }
  // The whole entry has to match, not just the id: the same keys with a different action count as
  // unwanted and are registered again.
  auto identical_wanted = [&](std::uint32_t id, const PlannedShortcut& entry) {
    auto it = desired.find(id);
    return it != desired.end() && it->second == entry;
  };

  // Motion stops before its shortcut is released. One take-down covers all entries, hence the
  // break.
  for (const auto& [id, entry] : registered_) {
    if (is_action(entry) && is_motion_id(entry.action_id) && !identical_wanted(id, entry)) {
      take_overlay_actions_down();
      break;
    }
  }

  // Collected first because erasing from registered_ while looping over it would invalidate the
  // loop's iterator.
  std::vector<std::pair<std::uint32_t, PlannedShortcut>> unwanted;
  for (const auto& [id, entry] : registered_)
    if (!identical_wanted(id, entry)) unwanted.emplace_back(id, entry);
  // Releasing comes before registering, since an entry whose meaning changed needs the same key
  // combination again.
  for (const auto& [id, entry] : unwanted) {
    if (auto done = port_.unregister_hot_key(entry, accelerator_text(entry.accelerator)); done) {
      registered_.erase(id);
      failures_.erase(id);
    } else {
      warn("shortcut unregister failed", {log::field("error", done.error())});
      failures_[id] = "shortcut_restore_failed";
    }
  }

  for (const auto& [id, entry] : desired) {
    if (auto it = registered_.find(id); it != registered_.end() && it->second == entry) {
      // Clears an old failure as well, for example when an entry that could not be unregistered
      // has become wanted again.
      failures_.erase(id);
      continue;
    }
    const std::string text = accelerator_text(entry.accelerator);
    if (auto done = port_.register_hot_key(entry, text); done) {
      registered_[id] = entry;
      failures_.erase(id);
    } else {
      warn("shortcut registration failed", {log::field("error", done.error()), log::field("shortcut", text)});
      failures_[id] = failure_code(done.error());
    }
  }

  // The exchange is true only if the flag was still set, so a take-down done earlier in this call
  // is not repeated.
  if (!shown && runtime_.overlay_shown.exchange(false)) take_overlay_actions_down();
  runtime_.overlay_shown.store(shown);
  bool toggle = false;
  for (const auto& [id, entry] : desired) {
    if (entry.target == ShortcutTarget::toggle) {
      auto it = registered_.find(id);
      toggle = toggle || (it != registered_.end() && it->second == entry);
    }
  }
  // True only when the registrar holds the toggle exactly as planned; being wanted is not enough.
  runtime_.toggle_registered.store(toggle);

  ShortcutSnapshot current = snapshot();
  // Keeps repeated resyncs quiet: windows hear about a status only when something in it differs.
  if (last_snapshot_ && *last_snapshot_ == current) return;
  if (auto sent = port_.emit("shortcut-status-changed", shortcut_snapshot_json(current)); !sent)
    warn("shortcut status delivery failed", {log::field("error", sent.error())});
  last_snapshot_ = std::move(current);
}

// Merges plan, registrations and failures into one status per action key. With the overlay hidden,
// move_window is inactive and suspended but carries no error, which sets it apart from a failed
// registration.
ShortcutSnapshot ShortcutWorker::snapshot() {
  const bool shown = port_.overlay_surface_shown();
  const ShortcutContext context = effective_context();
  ShortcutSnapshot snap;
  snap.settings = settings_;
  snap.revision = revision_;
  snap.migration_warning = migration_warning_;
  const auto& plan = this->plan();
  if (plan) {
    for (const auto& entry : *plan) {
      std::vector<std::string> keys{shortcut_action_key(entry)};
      // An accelerated action is reported under two keys, so an accelerated move shows in both
      // move_window and accelerate_window.
      if (is_action(entry) && entry.accelerated) keys.emplace_back("accelerate_window");
      const std::uint32_t id = entry.accelerator.hot_key_id();
      const std::string text = accelerator_text(entry.accelerator);
      for (const auto& key : keys) {
        auto& status = snap.registrations[key];  // created {active: true, …} when absent
        status.accelerators.push_back(text);
        // One missing accelerator makes the whole key inactive: with four move bindings and three
        // registered, move_window is not active.
        status.active = status.active && registered_.contains(id);
        status.suspended = status.suspended || !shortcut_binding_active(entry, shown, cancel_enabled_, context);
        if (auto f = failures_.find(id); f != failures_.end()) {
          status.error = f->second;
          status.failed_accelerators.push_back(text);
        }
      }
    }
  }
  // Picks up entries that are still registered although releasing them failed. Their action may
  // have left the plan, so the key can be new here; if the plan loop already listed the text,
  // append_unique avoids a second copy.
  for (const auto& [id, entry] : registered_) {
    auto f = failures_.find(id);
    if (f == failures_.end()) continue;
    const std::string key = shortcut_action_key(entry);
    auto [it, created] = snap.registrations.try_emplace(key, inactive_status());
    auto& status = it->second;
    status.error = f->second;
    const std::string text = accelerator_text(entry.accelerator);
    append_unique(status.failed_accelerators, text);
    append_unique(status.accelerators, text);
  }
  if (auto it = snap.registrations.find("toggle_overlay"); it != snap.registrations.end())
    snap.toggle_overlay = it->second;
  else
    snap.toggle_overlay = inactive_status();
  return snap;
}

void ShortcutWorker::handle(ShortcutWorkerMessage message) {
  std::visit(
      [this](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, ShortcutEvent>) {
          // Releases end nothing here: held motion ends when the motion worker reads the keys up.
          if (m.state == KeyState::pressed) press(m);
        } else if constexpr (std::is_same_v<M, Resync>) {
          sync();
        } else if constexpr (std::is_same_v<M, SurfaceJob>) {
          // Presses queued before the job, the toggle included, were meant for the old surfaces,
          // so both counters move before it runs.
          runtime_.registration_epoch.fetch_add(1);
          take_overlay_actions_down();
          if (m.job) m.job();
          // Drops the callable, and whatever it captured, before sync looks at the windows again.
          m.job = nullptr;
          sync();
        } else if constexpr (std::is_same_v<M, SetContext>) {
          // The reply goes out after sync has run, so the sender finds the new context already
          // applied.
          Status outcome = set_context(m);
          (void)m.reply.try_send(std::move(outcome));
        } else if constexpr (std::is_same_v<M, SetCancelEnabled>) {
          cancel_enabled_ = m.enabled;
          sync();
          (void)m.reply.try_send(true);
        } else if constexpr (std::is_same_v<M, Snapshot>) {
          (void)m.reply.try_send(snapshot());
        } else if constexpr (std::is_same_v<M, ReplaceSettings>) {
          auto outcome = replace(m);
          (void)m.reply.try_send(std::move(outcome));
        }
      },
      message);
}

Status ShortcutWorker::set_context(const SetContext& message) {
  std::optional<ShortcutContext> old;
  if (auto it = contexts_.find(message.window_label); it != contexts_.end()) old = it->second;
  contexts_[message.window_label] = message.context;
  // The first report from a window has no old value and therefore counts as a change, even when it
  // says normal.
  if (old != message.context) {
    // Entering or leaving capture also outdates queued toggle presses, so keys pressed while a
    // shortcut is being recorded do not switch the overlay.
    if (old == ShortcutContext::capture || message.context == ShortcutContext::capture)
      runtime_.registration_epoch.fetch_add(1);
    take_overlay_actions_down();
  }
  port_.set_reduced_motion(message.reduced_motion);
  sync();
  // Only a suspension that was due and did not happen is a failure: a capture report from a window
  // that is not in front suspends nothing on purpose.
  if (message.context == ShortcutContext::capture && last_context_ == ShortcutContext::capture && !registered_.empty())
    return fail("shortcut_suspend_failed");
  return {};
}

// Works in the order check, preflight, store, switch. Until the file is written settings_ stays as
// it was, so on a failed preflight or store a plain sync brings back the old registrations.
Result<ShortcutSnapshot> ShortcutWorker::replace(ReplaceSettings& message) {
  runtime_.registration_epoch.fetch_add(1);
  if (!message.settings) return fail(std::string(kShortcutInvalid));
  const GlobalShortcutSettings& next = *message.settings;
  auto new_plan = validate_shortcut_bindings(next);
  if (!new_plan) return fail(new_plan.error());
  // Refuses a request based on an older revision, so that two editors do not overwrite each other.
  // Without an expected revision this check is skipped.
  if (message.expected_revision && *message.expected_revision != revision_) return fail("shortcut_settings_changed");
  if (next == settings_) {
    sync();
    return snapshot();
  }
  take_overlay_actions_down();
  // A copy, because the cached plan is replaced once settings_ changes.
  const auto old_plan = plan();
  if (!old_plan) return fail(old_plan.error());
  std::set<std::uint32_t> old_ids;
  for (const auto& entry : *old_plan) old_ids.insert(entry.accelerator.hot_key_id());

  // Preflight: every accelerator the new settings add must be available before anything is stored.
  for (const auto& entry : *new_plan) {
    const std::uint32_t id = entry.accelerator.hot_key_id();
    // Combinations of the old plan are not tested, even if suspended at the moment; only new ones
    // can fail the preflight.
    if (registered_.contains(id) || old_ids.contains(id)) continue;
    const std::string text = accelerator_text(entry.accelerator);
    if (auto done = port_.register_hot_key(entry, text); done) {
      // Recorded at once so that sync can release it again, either after a failure or because the
      // binding is not wanted right now.
      registered_[id] = entry;
      continue;
    } else {
      warn("shortcut preflight failed", {log::field("error", done.error()), log::field("shortcut", text)});
      sync();
      return fail(failure_code(done.error()) + ":" + shortcut_action_key(entry) + ":" + text);
    }
  }

  if (auto stored = store_global_shortcuts(next); !stored) {
    sync();
    return fail(stored.error());
  }

  // Accelerators that stay registered take their new meaning without a new registration.
  for (const auto& entry : *new_plan) {
    auto it = registered_.find(entry.accelerator.hot_key_id());
    // Makes the entry equal to the new plan, so sync does not release and register it again. If
    // two actions swap their keys, both combinations stay registered throughout.
    if (it != registered_.end()) it->second = entry;
  }
  settings_ = next;
  ++revision_;
  failures_.clear();
  migration_warning_.reset();
  sync();
  (void)port_.emit("shortcut-settings-changed", serialize_global_shortcut_settings(settings_));
  return snapshot();
}

// Checks everything again at the time of handling, since overlay, context or settings may have
// changed while the press waited in the queue. A press that no longer fits is dropped without an
// error.
void ShortcutWorker::press(const ShortcutEvent& event) {
  auto reg = registered_.find(event.hot_key_id);
  if (reg == registered_.end()) return;
  // A copy, because the sync after a toggle may erase or replace the registered entry.
  const PlannedShortcut entry = reg->second;
  if (event.registration_epoch != runtime_.registration_epoch.load()) return;
  if (entry.target != ShortcutTarget::toggle && event.action_epoch != runtime_.action_epoch.load()) return;
  const auto& plan = this->plan();
  if (!plan) return;
  // Stops a combination that could not be released from still acting after it has left the plan.
  if (std::none_of(plan->begin(), plan->end(),
                   [&](const PlannedShortcut& p) { return p.accelerator.hot_key_id() == event.hot_key_id; }))
    return;
  if (!shortcut_binding_active(entry, port_.overlay_surface_shown(), cancel_enabled_, effective_context())) return;

  Status outcome;
  if (entry.target == ShortcutTarget::toggle) {
    // Queued overlay actions and held motion end before the surfaces change; the sync afterwards
    // registers what fits the new state.
    take_overlay_actions_down();
    outcome = port_.toggle_assistant_surfaces();
    sync();
  } else {
    const std::string& id = *entry.action_id;
    if (id == "reset" || (id.size() >= 8 && id.starts_with("monitor-"))) {
      outcome = port_.window_exists("main") ? port_.overlay_window_action(id, entry.accelerated)
                                            : Status(fail(std::string(kOverlayUnavailable)));
    } else if (is_motion_id(entry.action_id)) {
      outcome = run_motion_shortcut(entry);
    } else if (!port_.window_exists("main")) {
      outcome = fail(std::string(kOverlayUnavailable));
    } else {
      json::OrderedJson payload = json::OrderedJson::object();
      payload["accelerated"] = entry.accelerated;
      payload["action"] = id;
      // Actions with no window or motion work of their own, such as "help" or "say", are passed on
      // to the windows as an event.
      outcome = port_.emit("shortcut-overlay-action", payload);
    }
  }
  if (!outcome) {
    const std::string key = shortcut_action_key(entry);
    warn("shortcut action failed", {log::field("error", outcome.error()), log::field("action", key)});
    json::OrderedJson payload = json::OrderedJson::object();
    payload["action"] = key;
    payload["error"] = "shortcut_action_failed";
    (void)port_.emit("shortcut-action-error", payload);
  }
}

// A hidden overlay counts as success, not as an error. The plan is read anew so that the request
// carries the motion bindings now in force.
Status ShortcutWorker::run_motion_shortcut(const PlannedShortcut& entry) {
  const std::string& id = *entry.action_id;
  if (!overlay::parse_overlay_direction(id)) return fail("unknown overlay motion direction");
  if (!runtime_.overlay_shown.load()) return {};
  const auto& plan = this->plan();
  std::vector<MotionBinding> motion = plan ? collect_motion_bindings(*plan) : std::vector<MotionBinding>{};
  auto request = build_held_direction(id, entry.accelerated, motion);
  if (!request) return fail(request.error());
  return port_.held_direction(std::move(*request));
}

}  // namespace virel::settings
