// Global shortcut bindings: record, JSON forms, accelerator parsing and the registration plan.
#include "settings/global_shortcuts.hpp"

#include <algorithm>
#include <unordered_map>

#include "settings/text_util.hpp"

namespace virel::settings {
namespace {

using json::Json;

// Reads shortcut settings from JSON and writes them back, parses accelerator text into modifier
// bits and a key code, and expands the settings into the list of hot keys to register. Reading
// checks only the JSON shape; the accelerator text is judged later, by validate_shortcut_bindings.
// That function parses the bindings one after another and passes one set of hot key ids through
// the steps, so a clash between any two main entries is found, and it adds the numpad twins last.
// The order here matters: the same index selects a member in this array and its JSON name in
// kShortcutActionKeys.
constexpr std::array<ShortcutBinding GlobalShortcutSettings::*, 12> kMembers = {
    &GlobalShortcutSettings::toggle_overlay,  &GlobalShortcutSettings::quick_help,
    &GlobalShortcutSettings::quick_say,       &GlobalShortcutSettings::quick_questions,
    &GlobalShortcutSettings::quick_recap,     &GlobalShortcutSettings::open_shortcuts,
    &GlobalShortcutSettings::cancel_response, &GlobalShortcutSettings::move_window,
    &GlobalShortcutSettings::resize_window,   &GlobalShortcutSettings::accelerate_window,
    &GlobalShortcutSettings::change_monitor,  &GlobalShortcutSettings::reset_window};

// Changes ASCII letters only, whatever the locale, and leaves the bytes of UTF-8 text as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Key names in code order; a key's code is its position plus one.
struct KeyTable {
  // The order fixes the codes: KeyA is 1, KeyZ 26, Digit0 27, F1 37, ArrowUp 61, Slash 85, Numpad0
  // 86 and NumpadSubtract 103. A name put in the middle moves the codes of those after it.
  std::vector<std::string> names;
  std::unordered_map<std::string, std::uint32_t> by_lower_name;

  KeyTable() {
    for (char c = 'A'; c <= 'Z'; ++c) names.push_back(std::string("Key") + c);
    for (char c = '0'; c <= '9'; ++c) names.push_back(std::string("Digit") + c);
    for (int i = 1; i <= 24; ++i) names.push_back("F" + std::to_string(i));
    for (const char* n : {"ArrowUp",   "ArrowDown", "ArrowLeft",   "ArrowRight",   "Enter",  "Home",  "End",
                          "PageUp",    "PageDown",  "Insert",      "Delete",       "Escape", "Tab",   "Space",
                          "Backquote", "Backslash", "BracketLeft", "BracketRight", "Comma",  "Equal", "Minus",
                          "Period",    "Quote",     "Semicolon",   "Slash"})
      names.emplace_back(n);
    for (char c = '0'; c <= '9'; ++c) names.push_back(std::string("Numpad") + c);
    for (const char* n : {"NumpadAdd", "NumpadComma", "NumpadDecimal", "NumpadDivide", "NumpadEnter", "NumpadEqual",
                          "NumpadMultiply", "NumpadSubtract"})
      names.emplace_back(n);
    // The i + 1 leaves code 0 free, which shortcut_key_name answers with an empty name.
    for (std::size_t i = 0; i < names.size(); ++i) by_lower_name.emplace(ascii_lower(names[i]), i + 1);
  }
};

const KeyTable& key_table() {
  // Built on first use and kept until the program ends, so the views that shortcut_key_name
  // returns into it stay valid.
  static const KeyTable table;
  return table;
}

// For names known to be in the table only: it dereferences the lookup without a check.
std::uint32_t key(std::string_view name) { return *shortcut_key_code(name); }

// Expects lower-case text and gives one modifier bit. The combined words such as cmdorctrl mean
// Control here, while cmd alone means Super.
std::optional<std::uint32_t> modifier_word(std::string_view lower) {
  if (lower == "alt" || lower == "option") return kModAlt;
  if (lower == "ctrl" || lower == "control") return kModControl;
  if (lower == "shift") return kModShift;
  if (lower == "super" || lower == "cmd" || lower == "command") return kModSuper;
  if (lower == "commandorcontrol" || lower == "cmdorcontrol" || lower == "commandorctrl" || lower == "cmdorctrl")
    return kModControl;
  return std::nullopt;
}

// from must not be empty, or the search would match for ever. Moving past the inserted text keeps
// a replacement from being searched again.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

// The grammar: modifier words joined by "+", then exactly one key name.
std::optional<ParsedAccelerator> parse_grammar(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  for (;;) {
    std::size_t plus = text.find('+', start);
    // Empty parts are kept as tokens, so Ctrl++KeyA fails on its empty modifier and Ctrl+ on its
    // empty key.
    tokens.push_back(
        detail::trim_unicode(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  ParsedAccelerator parsed;
  // Stops before the last token, which is the key. Ctrl+Shift+KeyA gives two modifier bits and
  // code 1; KeyA alone passes here with no modifiers, and the caller decides whether that will do.
  // A repeated modifier changes nothing, as the bits are joined with OR.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    auto mod = modifier_word(ascii_lower(tokens[i]));
    if (!mod) return std::nullopt;
    parsed.modifiers |= *mod;
  }
  auto code = shortcut_key_code(tokens.back());
  if (!code) return std::nullopt;
  parsed.key = *code;
  return parsed;
}

}  // namespace

ShortcutBinding& shortcut_binding_at(GlobalShortcutSettings& settings, std::size_t index) {
  // at throws std::out_of_range for an index of 12 or more.
  return settings.*kMembers.at(index);
}
const ShortcutBinding& shortcut_binding_at(const GlobalShortcutSettings& settings, std::size_t index) {
  return settings.*kMembers.at(index);
}

std::optional<std::size_t> match_shortcut_action_key(std::string_view key) {
  for (std::size_t i = 0; i < kShortcutActionKeys.size(); ++i) {
    if (kShortcutActionKeys[i] == key) return i;
  }
  return std::nullopt;
}

GlobalShortcutSettings default_global_shortcuts() { return GlobalShortcutSettings{}; }
ShortcutBinding default_toggle_overlay_binding() { return ShortcutBinding{"CommandOrControl+Enter"}; }

// Takes an object with an accelerator field, whose other fields are ignored, or an array holding
// just the string. The text is not parsed here, so a binding that cannot be registered still
// loads.
Result<ShortcutBinding> read_shortcut_binding(const Json& value) {
  const Json* accelerator = nullptr;
  if (value.is_object()) {
    auto it = value.find("accelerator");
    if (it == value.end()) return fail("missing field `accelerator`");
    accelerator = &*it;
  } else if (value.is_array()) {
    if (value.size() != 1)
      return fail("invalid length " + std::to_string(value.size()) +
                  ", expected struct ShortcutBinding with 1 element");
    accelerator = &value[0];
  } else {
    return fail(detail::invalid_type(value, "struct ShortcutBinding"));
  }
  if (!accelerator->is_string()) return fail(detail::invalid_type(*accelerator, "a string"));
  return ShortcutBinding{accelerator->get<std::string>()};
}

Result<GlobalShortcutSettings> read_global_shortcut_settings(const Json& value) {
  // Starting from the defaults means that an action missing from the input keeps its default
  // binding.
  GlobalShortcutSettings settings = default_global_shortcuts();
  if (value.is_object()) {
    // Duplicate keys never reach here: the strict JSON reader refuses them.
    for (auto it = value.begin(); it != value.end(); ++it) {
      auto index = match_shortcut_action_key(it.key());
      // Unknown names are skipped, but one malformed binding under a known name fails the whole
      // read.
      if (!index) continue;
      auto binding = read_shortcut_binding(it.value());
      if (!binding) return fail(binding.error());
      shortcut_binding_at(settings, *index) = std::move(*binding);
    }
    return settings;
  }
  if (value.is_array()) {
    if (value.size() > kShortcutActionKeys.size())
      return fail("invalid length " + std::to_string(value.size()) +
                  ", expected struct GlobalShortcutSettings with 12 elements");
    // In the array form the position picks the action. A short array is accepted: with three
    // elements the first three actions are set and the other nine keep their defaults.
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto binding = read_shortcut_binding(value[i]);
      if (!binding) return fail(binding.error());
      shortcut_binding_at(settings, i) = std::move(*binding);
    }
    return settings;
  }
  return fail(detail::invalid_type(value, "struct GlobalShortcutSettings"));
}

Result<GlobalShortcutSettings> deserialize_global_shortcut_settings(const Json& value) {
  return read_global_shortcut_settings(value);
}

// Writes all twelve actions, defaults included. The ordered JSON type keeps them in the order of
// kShortcutActionKeys.
json::OrderedJson serialize_global_shortcut_settings(const GlobalShortcutSettings& settings) {
  json::OrderedJson out = json::OrderedJson::object();
  for (std::size_t i = 0; i < kShortcutActionKeys.size(); ++i) {
    json::OrderedJson binding = json::OrderedJson::object();
    binding["accelerator"] = shortcut_binding_at(settings, i).accelerator;
    out[std::string(kShortcutActionKeys[i])] = std::move(binding);
  }
  return out;
}

// Case does not matter, but the name must be complete: keya is found, a alone is not.
std::optional<std::uint32_t> shortcut_key_code(std::string_view name) {
  const auto& table = key_table();
  auto it = table.by_lower_name.find(ascii_lower(name));
  if (it == table.by_lower_name.end()) return std::nullopt;
  return it->second;
}

std::string_view shortcut_key_name(std::uint32_t code) {
  const auto& table = key_table();
  if (code == 0 || code > table.names.size()) return {};
  return table.names[code - 1];
}

Result<ParsedAccelerator> parse_shortcut_accelerator(std::string_view text, bool allow_bare_escape) {
  std::string_view trimmed = detail::trim_unicode(text);
  // The limit of 80 counts bytes, not characters, and applies after trimming.
  if (trimmed.empty() || trimmed.size() > 80) return fail(std::string(kShortcutInvalid));
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    char32_t cp = 0;
    if (!detail::next_code_point(trimmed, pos, cp)) {
      ++pos;  // a stray byte is no control character; the grammar refuses it below
      continue;
    }
    // Covers both control ranges, 0 to 31 and 127 to 159. The second needs decoded code points,
    // since in UTF-8 bytes of 128 to 159 also occur inside ordinary characters.
    if (cp < 32 || (cp >= 127 && cp <= 159)) return fail(std::string(kShortcutInvalid));
  }
  // Both Enter keys count as one shortcut.
  std::string normalised = replace_all(std::string(trimmed), "NumpadEnter", "Enter");
  auto parsed = parse_grammar(normalised);
  if (!parsed) return fail(std::string(kShortcutModifierRequired));
  // Shift does not count as the required modifier, so Shift+KeyA is refused while Ctrl+Shift+KeyA
  // passes.
  bool has_required = (parsed->modifiers & (kModAlt | kModControl | kModSuper)) != 0;
  // Escape without modifiers passes only where the caller allows it, which is the cancel binding.
  bool bare_escape = allow_bare_escape && parsed->modifiers == 0 && parsed->key == key("Escape");
  if (!has_required && !bare_escape) return fail(std::string(kShortcutModifierRequired));
  return *parsed;
}

// Stricter than modifier_word: the words must match in case and the short forms are missing, so
// Control is accepted and ctrl is not. The result is a single modifier bit.
Result<std::uint32_t> check_accelerator_modifier(std::string_view text) {
  std::string_view trimmed = detail::trim_unicode(text);
  if (trimmed == "Alt") return kModAlt;
  if (trimmed == "Shift") return kModShift;
  if (trimmed == "Control") return kModControl;
  if (trimmed == "Command") return kModSuper;
  if (trimmed == "CommandOrControl") return kModControl;
  return fail(std::string(kShortcutAcceleratorModifierInvalid));
}

// A motion binding records one key that stands for a group. Ctrl+ArrowUp with the four arrows as
// derived keys gives Ctrl with each arrow, in the order of derived_keys, and the callers rely on
// that order.
Result<std::vector<ParsedAccelerator>> check_motion_binding(std::string_view text, std::uint32_t required_key,
                                                            const std::vector<std::uint32_t>& derived_keys) {
  auto parsed = parse_shortcut_accelerator(text, false);
  if (!parsed) return fail(parsed.error());
  if (parsed->key != required_key) return fail(std::string(kShortcutDirectionRequired));
  std::vector<ParsedAccelerator> out;
  out.reserve(derived_keys.size());
  for (std::uint32_t k : derived_keys) out.push_back(ParsedAccelerator{parsed->modifiers, k});
  return out;
}

Status check_duplicate_accelerator(HotKeyIdSet& ids, const ParsedAccelerator& accelerator) {
  // insert reports false when the id is already there, which makes this both the test and the
  // registration. The later of two equal bindings is the one that fails.
  if (!ids.insert(accelerator.hot_key_id()).second) return fail(std::string(kShortcutDuplicate));
  return {};
}

// Stops at the first clash and leaves the ids added so far in the set, so the set is of no further
// use after an error.
Status check_duplicate_accelerators(HotKeyIdSet& ids, const std::vector<ParsedAccelerator>& accelerators) {
  for (const auto& a : accelerators) {
    if (auto ok = check_duplicate_accelerator(ids, a); !ok) return ok;
  }
  return {};
}

namespace {

PlannedShortcut action_entry(std::string id, ParsedAccelerator accelerator, bool accelerated = false) {
  return PlannedShortcut{ShortcutTarget::action, std::move(id), accelerated, accelerator};
}

// Adds eight entries, four plain and four accelerated. With Ctrl+ArrowUp, the prefix move and
// Shift as accelerator, Ctrl+ArrowLeft becomes move-left and Ctrl+Shift+ArrowLeft becomes
// move-left with the accelerated flag.
Status plan_motion(std::vector<PlannedShortcut>& plan, HotKeyIdSet& ids, const ShortcutBinding& binding,
                   std::string_view prefix, std::uint32_t accelerate_modifiers) {
  // Must match directions place by place, since the loop below pairs them by index.
  static const std::vector<std::uint32_t> arrows = {key("ArrowLeft"), key("ArrowRight"), key("ArrowUp"),
                                                    key("ArrowDown")};
  static const std::array<std::string_view, 4> directions = {"left", "right", "up", "down"};
  auto plain = check_motion_binding(binding.accelerator, key("ArrowUp"), arrows);
  if (!plain) return fail(plain.error());
  std::uint32_t modifiers = plain->front().modifiers;
  // If the binding already contains the accelerating modifier, adding it would change nothing and
  // the plain and accelerated hot keys would be the same.
  if ((modifiers & accelerate_modifiers) == accelerate_modifiers)
    return fail(std::string(kShortcutAcceleratorConflict));
  std::vector<ParsedAccelerator> accelerated;
  for (const auto& a : *plain) accelerated.push_back(ParsedAccelerator{a.modifiers | accelerate_modifiers, a.key});
  if (auto ok = check_duplicate_accelerators(ids, *plain); !ok) return ok;
  if (auto ok = check_duplicate_accelerators(ids, accelerated); !ok) return ok;
  for (std::size_t i = 0; i < 4; ++i) {
    std::string id = std::string(prefix) + "-" + std::string(directions[i]);
    plan.push_back(action_entry(id, (*plain)[i], false));
    plan.push_back(action_entry(id, accelerated[i], true));
  }
  return {};
}

// Entries on Digit0..Digit9 or Slash answer on the numpad too, unless that numpad accelerator is
// already taken by an entry of its own.
void add_numpad_twins(std::vector<PlannedShortcut>& plan, HotKeyIdSet& ids) {
  // Gathered apart because adding to plan inside the loop could move its storage and break the
  // iteration.
  std::vector<PlannedShortcut> twins;
  for (const auto& entry : plan) {
    std::string_view name = shortcut_key_name(entry.accelerator.key);
    std::optional<std::uint32_t> twin_key;
    // The length of 6 means Digit plus one character, and that last character completes the numpad
    // name.
    if (name.size() == 6 && name.starts_with("Digit")) twin_key = key(std::string("Numpad") + name.back());
    if (name == "Slash") twin_key = key("NumpadDivide");
    if (!twin_key) continue;
    PlannedShortcut twin = entry;
    twin.accelerator.key = *twin_key;
    // A taken accelerator is no error here: the twin is just left out.
    if (!ids.insert(twin.accelerator.hot_key_id()).second) continue;
    twins.push_back(std::move(twin));
  }
  plan.insert(plan.end(), twins.begin(), twins.end());
}

}  // namespace

// Returns the complete plan or the first error, never part of a plan. Before the twins it holds 26
// entries: the toggle, six standard actions, cancel, eight for moving, eight for resizing and two
// for changing the monitor.
Result<std::vector<PlannedShortcut>> validate_shortcut_bindings(const GlobalShortcutSettings& settings) {
  std::vector<PlannedShortcut> plan;
  plan.reserve(31);
  HotKeyIdSet ids;

  auto toggle = parse_shortcut_accelerator(settings.toggle_overlay.accelerator, false);
  if (!toggle) return fail(toggle.error());
  if (auto ok = check_duplicate_accelerator(ids, *toggle); !ok) return fail(ok.error());
  // The toggle has a target of its own and carries no action id.
  plan.push_back(PlannedShortcut{ShortcutTarget::toggle, std::nullopt, false, *toggle});

  const std::array<std::pair<const ShortcutBinding*, const char*>, 6> standard = {{
      {&settings.quick_help, "help"},
      {&settings.quick_say, "say"},
      {&settings.quick_questions, "ask"},
      {&settings.quick_recap, "recap"},
      {&settings.open_shortcuts, "open-shortcuts"},
      {&settings.reset_window, "reset"},
  }};
  for (const auto& [binding, id] : standard) {
    auto parsed = parse_shortcut_accelerator(binding->accelerator, false);
    if (!parsed) return fail(parsed.error());
    if (auto ok = check_duplicate_accelerator(ids, *parsed); !ok) return fail(ok.error());
    plan.push_back(action_entry(id, *parsed));
  }

  auto cancel = parse_shortcut_accelerator(settings.cancel_response.accelerator, true);
  if (!cancel) return fail(cancel.error());
  if (auto ok = check_duplicate_accelerator(ids, *cancel); !ok) return fail(ok.error());
  plan.push_back(action_entry("cancel", *cancel));

  // Needed before the motion bindings, which build their accelerated forms from it. It is a
  // modifier and no hot key, so it adds nothing to ids or plan.
  auto accelerate = check_accelerator_modifier(settings.accelerate_window.accelerator);
  if (!accelerate) return fail(accelerate.error());

  if (auto ok = plan_motion(plan, ids, settings.move_window, "move", *accelerate); !ok) return fail(ok.error());
  if (auto ok = plan_motion(plan, ids, settings.resize_window, "resize", *accelerate); !ok) return fail(ok.error());

  // One binding recorded with PageUp gives both directions: index 0 is PageUp for the previous
  // monitor, index 1 PageDown for the next, with the same modifiers.
  auto pages =
      check_motion_binding(settings.change_monitor.accelerator, key("PageUp"), {key("PageUp"), key("PageDown")});
  if (!pages) return fail(pages.error());
  if (auto ok = check_duplicate_accelerators(ids, *pages); !ok) return fail(ok.error());
  plan.push_back(action_entry("monitor-previous", (*pages)[0]));
  plan.push_back(action_entry("monitor-next", (*pages)[1]));

  add_numpad_twins(plan, ids);
  return plan;
}

}  // namespace virel::settings
