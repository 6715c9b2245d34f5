// The twelve global shortcut actions the user can bind, their defaults and JSON forms, the
// accelerator grammar, and the validation that turns a set of bindings into the registration plan
// (the exact list of accelerators to register, each tagged with what it triggers).
//
// Everything here is pure: no files, windows or threads. The quick settings file stores the
// bindings, the shortcut worker validates them again on every synchronisation and key press and
// registers the plan, and the settings page shows the codes produced here.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace virel::settings {

struct ShortcutBinding {
  std::string accelerator;  // stored exactly as received; normalised only when parsed
  bool operator==(const ShortcutBinding&) const = default;
};

struct GlobalShortcutSettings {
  ShortcutBinding toggle_overlay{"CommandOrControl+Enter"};
  ShortcutBinding quick_help{"CommandOrControl+Digit1"};
  ShortcutBinding quick_say{"CommandOrControl+Digit2"};
  ShortcutBinding quick_questions{"CommandOrControl+Digit3"};
  ShortcutBinding quick_recap{"CommandOrControl+Digit4"};
  ShortcutBinding open_shortcuts{"CommandOrControl+Slash"};
  ShortcutBinding cancel_response{"Escape"};
  ShortcutBinding move_window{"CommandOrControl+ArrowUp"};
  ShortcutBinding resize_window{"Alt+ArrowUp"};
  ShortcutBinding accelerate_window{"Shift"};
  ShortcutBinding change_monitor{"CommandOrControl+PageUp"};
  ShortcutBinding reset_window{"CommandOrControl+Home"};
  bool operator==(const GlobalShortcutSettings&) const = default;
};

// The action keys in their fixed order (field order, JSON order, sequence order).
inline constexpr std::array<std::string_view, 12> kShortcutActionKeys = {
    "toggle_overlay",  "quick_help",  "quick_say",     "quick_questions",   "quick_recap",    "open_shortcuts",
    "cancel_response", "move_window", "resize_window", "accelerate_window", "change_monitor", "reset_window"};

// The binding of an action by its position in kShortcutActionKeys.
ShortcutBinding& shortcut_binding_at(GlobalShortcutSettings& settings, std::size_t index);
const ShortcutBinding& shortcut_binding_at(const GlobalShortcutSettings& settings, std::size_t index);
// Exact, case-sensitive match of an action key; its position, or nothing.
std::optional<std::size_t> match_shortcut_action_key(std::string_view key);

GlobalShortcutSettings default_global_shortcuts();
ShortcutBinding default_toggle_overlay_binding();

// Readers: an object keyed by action (absent actions take their defaults, other keys ignored) or a
// sequence in action order (at most twelve). Accelerators are not validated here. Errors are the
// JSON reader's texts.
Result<GlobalShortcutSettings> read_global_shortcut_settings(const json::Json& value);
// The same rules for a command argument.
Result<GlobalShortcutSettings> deserialize_global_shortcut_settings(const json::Json& value);
Result<ShortcutBinding> read_shortcut_binding(const json::Json& value);
// The object form: the twelve actions in order, each {"accelerator": text}.
json::OrderedJson serialize_global_shortcut_settings(const GlobalShortcutSettings& settings);

// ---- Accelerators -------------------------------------------------------------------------------

// Modifier bits. Meta, where it arises, is the Super ("Windows") key.
inline constexpr std::uint32_t kModAlt = 1u << 0;
inline constexpr std::uint32_t kModControl = 1u << 1;
inline constexpr std::uint32_t kModShift = 1u << 2;
inline constexpr std::uint32_t kModSuper = 1u << 3;

// Key codes are small positive numbers, one per W3C UI Events `code` name this program accepts.
std::optional<std::uint32_t> shortcut_key_code(std::string_view name);  // case-insensitive
std::string_view shortcut_key_name(std::uint32_t code);                 // "" for an unknown code

struct ParsedAccelerator {
  std::uint32_t modifiers = 0;
  std::uint32_t key = 0;
  // Equal ids mean the same shortcut; derived accelerators get theirs by the same rule.
  std::uint32_t hot_key_id() const { return (modifiers << 16) | key; }
  bool operator==(const ParsedAccelerator&) const = default;
};

// Error codes (plain texts, no details; the first failing check decides).
inline constexpr std::string_view kShortcutInvalid = "shortcut_invalid";
inline constexpr std::string_view kShortcutModifierRequired = "shortcut_modifier_required";
inline constexpr std::string_view kShortcutDuplicate = "shortcut_duplicate";
inline constexpr std::string_view kShortcutAcceleratorModifierInvalid = "shortcut_accelerator_modifier_invalid";
inline constexpr std::string_view kShortcutDirectionRequired = "shortcut_direction_required";
inline constexpr std::string_view kShortcutAcceleratorConflict = "shortcut_accelerator_conflict";

Result<ParsedAccelerator> parse_shortcut_accelerator(std::string_view text, bool allow_bare_escape);
// For accelerate_window: exactly "Alt", "Shift", "Control", "Command" or "CommandOrControl" after
// trimming; returns the modifier set.
Result<std::uint32_t> check_accelerator_modifier(std::string_view text);
// The binding's key must be `required_key`; the result holds one accelerator per derived key, each
// with the binding's modifiers, in the order of `derived_keys`.
Result<std::vector<ParsedAccelerator>> check_motion_binding(std::string_view text, std::uint32_t required_key,
                                                            const std::vector<std::uint32_t>& derived_keys);

using HotKeyIdSet = std::unordered_set<std::uint32_t>;
Status check_duplicate_accelerator(HotKeyIdSet& ids, const ParsedAccelerator& accelerator);
Status check_duplicate_accelerators(HotKeyIdSet& ids, const std::vector<ParsedAccelerator>& accelerators);

// ---- Registration plan --------------------------------------------------------------------------

enum class ShortcutTarget : std::uint8_t { toggle, action };

struct PlannedShortcut {
  ShortcutTarget target = ShortcutTarget::action;
  std::optional<std::string> action_id;  // absent for the toggle
  bool accelerated = false;
  ParsedAccelerator accelerator;
  bool operator==(const PlannedShortcut&) const = default;
};

// Checks all twelve bindings in the fixed order and returns the plan, or the first error code.
Result<std::vector<PlannedShortcut>> validate_shortcut_bindings(const GlobalShortcutSettings& settings);

}  // namespace virel::settings
