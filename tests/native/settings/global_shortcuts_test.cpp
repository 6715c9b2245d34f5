// Global shortcut bindings: readers, accelerator parsing, validation codes and their precedence,
// and the default registration plan entry by entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/global_shortcuts.hpp"

namespace virel::settings {
namespace {

using json::Json;

// Looks a key code up by name for the expected values. EXPECT is used because GoogleTest's fatal
// ASSERT macros only work in functions that return void. An unknown name therefore fails the test,
// and the helper goes on with 0.
std::uint32_t code(std::string_view name) {
  auto c = shortcut_key_code(name);
  EXPECT_TRUE(c.has_value()) << name;
  return c.value_or(0);
}

// Builds an expected accelerator from modifier bits and a key name. It goes through code(), so a
// misspelt key name is reported while a case table is being built, before any case runs.
ParsedAccelerator acc(std::uint32_t mods, std::string_view key) { return ParsedAccelerator{mods, code(key)}; }

// The reader takes two shapes: an object keyed by action, or an array whose elements are matched
// to actions by position. In both, an action that is not given keeps its default binding.
TEST(ShortcutReaders, ObjectSequenceAndBindingForms) {
  // An empty object is valid input and yields the full default set.
  auto empty = read_global_shortcut_settings(Json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, default_global_shortcuts());

  // Quick_Say differs from quick_say only in case, so it counts as an unknown key and its "x" must
  // not reach the result. Comparing with a whole expected record also proves that no other action
  // moved.
  auto one = read_global_shortcut_settings(
      Json::parse(R"({"quick_help":{"accelerator":"Alt+KeyH"},"Quick_Say":{"accelerator":"x"},"extra":1})"));
  ASSERT_TRUE(one);
  GlobalShortcutSettings expected;
  expected.quick_help.accelerator = "Alt+KeyH";
  EXPECT_EQ(*one, expected) << "keys match exactly; other keys are ignored";

  // Positions 0, 1 and 2 are toggle_overlay, quick_help and quick_say. The second element shows
  // that a binding may itself be a one-element array, and the third that extra members of a
  // binding are ignored. The array stops after three, so quick_questions and the later actions
  // stay on their defaults.
  auto seq = read_global_shortcut_settings(Json::parse(R"([{"accelerator":"Alt+KeyA"},["Alt+KeyB"],{"accelerator":"Alt+KeyC","x":1}])"));
  ASSERT_TRUE(seq);
  EXPECT_EQ(seq->toggle_overlay.accelerator, "Alt+KeyA");
  EXPECT_EQ(seq->quick_help.accelerator, "Alt+KeyB");
  EXPECT_EQ(seq->quick_say.accelerator, "Alt+KeyC");
  EXPECT_EQ(seq->quick_questions, default_global_shortcuts().quick_questions);
  EXPECT_EQ(seq->reset_window, default_global_shortcuts().reset_window);

  // One element more than the twelve actions. The surplus makes the whole read fail; it is not cut
  // off.
  Json thirteen = Json::array();
  for (int i = 0; i < 13; ++i) thirteen.push_back(Json{{"accelerator", "Alt+KeyA"}});
  EXPECT_FALSE(read_global_shortcut_settings(thirteen));

  // Accelerators are stored exactly as received, never validated by the reader.
  auto raw = read_global_shortcut_settings(Json::parse(R"({"toggle_overlay":{"accelerator":"  nonsense  "}})"));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->toggle_overlay.accelerator, "  nonsense  ");
}

// Each input is well-formed JSON, so Json::parse succeeds and the refusal comes from the reader. A
// single bad binding fails the whole record.
TEST(ShortcutReaders, UnreadableRecords) {
  struct Case {
    const char* json;
    const char* error_contains;
  };
  // An absent action takes its default, but an action that is present must be complete: {} lacks
  // the accelerator, and null is a type error, not another way to say "absent". The array form of
  // a binding must hold exactly one element, so two give "invalid length 2". The last two cases
  // have neither an object nor an array at the top.
  const std::vector<Case> cases = {
      {R"({"quick_help":{}})", "missing field `accelerator`"},
      {R"({"quick_help":null})", "struct ShortcutBinding"},
      {R"({"quick_help":{"accelerator":5}})", "expected a string"},
      {R"({"quick_help":["a","b"]})", "invalid length 2"},
      {R"("CommandOrControl+Enter")", "struct GlobalShortcutSettings"},
      {R"(7)", "struct GlobalShortcutSettings"},
  };
  for (const auto& c : cases) {
    auto read = read_global_shortcut_settings(Json::parse(c.json));
    ASSERT_FALSE(read) << c.json;
    // Only a fragment is compared, so the wording around it may change without breaking the test.
    EXPECT_NE(read.error().find(c.error_contains), std::string::npos) << c.json << " -> " << read.error();
  }
}

// Compared as text, so the order of the actions and the lack of whitespace are part of what is
// checked. The order matters beyond looks: the array form accepted by the reader assigns bindings
// by position.
TEST(ShortcutReaders, SerializeWritesTwelveActionsInOrder) {
  EXPECT_EQ(serialize_global_shortcut_settings(default_global_shortcuts()).dump(),
            R"({"toggle_overlay":{"accelerator":"CommandOrControl+Enter"},)"
            R"("quick_help":{"accelerator":"CommandOrControl+Digit1"},)"
            R"("quick_say":{"accelerator":"CommandOrControl+Digit2"},)"
            R"("quick_questions":{"accelerator":"CommandOrControl+Digit3"},)"
            R"("quick_recap":{"accelerator":"CommandOrControl+Digit4"},)"
            R"("open_shortcuts":{"accelerator":"CommandOrControl+Slash"},)"
            R"("cancel_response":{"accelerator":"Escape"},)"
            R"("move_window":{"accelerator":"CommandOrControl+ArrowUp"},)"
            R"("resize_window":{"accelerator":"Alt+ArrowUp"},)"
            R"("accelerate_window":{"accelerator":"Shift"},)"
            R"("change_monitor":{"accelerator":"CommandOrControl+PageUp"},)"
            R"("reset_window":{"accelerator":"CommandOrControl+Home"}})");
}

// Two error codes split the failures. shortcut_invalid is for text that is empty, too long or
// holds control characters; shortcut_modifier_required is for readable text that does not form
// modifiers plus one known key.
TEST(AcceleratorParsing, Table) {
  struct Case {
    std::string text;
    // Admits the bare Escape key and nothing more: Shift+Escape is still refused with the flag
    // set, because Shift does not count as a sufficient modifier.
    bool allow_escape;
    std::string error;  // empty: parses
    // Stays at its default in the error cases, where it is not compared.
    ParsedAccelerator expected{};
  };
  // Names match in any letter case, spaces around the text and around each part are dropped, and
  // aliases collapse: CmdOrCtrl gives Control, Option gives Alt, Cmd gives Super. Meta is not an
  // alias. The key must come last, so Alt+KeyK+Shift fails. NumpadEnter becomes plain Enter, while
  // Numpad5 stays a key of its own. A tab is refused even where a space would be dropped, as
  // Alt+\tKeyK shows.
  const std::vector<Case> cases = {
      {"CommandOrControl+Digit1", false, "", acc(kModControl, "Digit1")},
      {"  CommandOrControl+Digit1 \u3000", false, "", acc(kModControl, "Digit1")},
      {"control+keyk", false, "", acc(kModControl, "KeyK")},
      {"CmdOrCtrl + Alt + F24", false, "", acc(kModControl | kModAlt, "F24")},
      {"Option+Super+Shift+Space", false, "", acc(kModAlt | kModSuper | kModShift, "Space")},
      {"Cmd+Numpad5", false, "", acc(kModSuper, "Numpad5")},
      {"CommandOrControl+NumpadEnter", false, "", acc(kModControl, "Enter")},
      {"Escape", true, "", acc(0, "Escape")},
      {"", false, "shortcut_invalid"},
      {" \t ", false, "shortcut_invalid"},
      {"Alt+" + std::string(77, 'K'), false, "shortcut_invalid"},  // 81 bytes
      {"Alt+\tKeyK", false, "shortcut_invalid"},
      {"Alt+Key\u0085K", false, "shortcut_invalid"},  // C1 control inside the text
      {"Alt+KeyK\x7f", false, "shortcut_invalid"},
      {"Shift+KeyK", false, "shortcut_modifier_required"},
      {"KeyK", false, "shortcut_modifier_required"},
      {"Control+Shift", false, "shortcut_modifier_required"},
      {"Alt+KeyK+Shift", false, "shortcut_modifier_required"},
      {"Alt++KeyK", false, "shortcut_modifier_required"},
      {"Alt+Hyper", false, "shortcut_modifier_required"},
      {"Meta+KeyK", false, "shortcut_modifier_required"},
      {"Escape", false, "shortcut_modifier_required"},
      {"Shift+Escape", true, "shortcut_modifier_required"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_shortcut_accelerator(c.text, c.allow_escape);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << "'" << c.text << "': " << parsed.error();
      EXPECT_EQ(*parsed, c.expected) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
  // An 80-byte accelerator is still valid.
  EXPECT_TRUE(parse_shortcut_accelerator("Alt+" + std::string(68, ' ') + "KeyK" + "    ", false));
  // 8 bytes of "Control+", 68 spaces and 4 bytes of "KeyK" make 80. The length is taken from the
  // raw text, before the padding is dropped.
  std::string eighty = "Control+" + std::string(68, ' ') + "KeyK";
  ASSERT_EQ(eighty.size(), 80u);
  EXPECT_TRUE(parse_shortcut_accelerator(eighty, false));
  // At 81 bytes the key would also be the unknown KeyKx, which by itself gives
  // shortcut_modifier_required, as Alt+Hyper does. Getting shortcut_invalid shows that the length
  // is checked first.
  EXPECT_EQ(parse_shortcut_accelerator(eighty + "x", false).error(), "shortcut_invalid");
}

// The id depends on the parsed modifiers and key, not on the spelling. Two spellings of
// Control+KeyK share an id, and so do NumpadEnter and Enter, while changing only the modifier from
// Control to Super gives another one.
TEST(AcceleratorParsing, HotKeyIdsIdentifyModifiersAndKey) {
  auto a = parse_shortcut_accelerator("Control+KeyK", false);
  auto b = parse_shortcut_accelerator("ctrl+KEYK", false);
  auto c = parse_shortcut_accelerator("CommandOrControl+NumpadEnter", false);
  auto d = parse_shortcut_accelerator("CommandOrControl+Enter", false);
  auto e = parse_shortcut_accelerator("Super+KeyK", false);
  // Must stay fatal, because the results are dereferenced below.
  ASSERT_TRUE(a && b && c && d && e);
  EXPECT_EQ(a->hot_key_id(), b->hot_key_id());
  EXPECT_EQ(c->hot_key_id(), d->hot_key_id());
  EXPECT_NE(a->hot_key_id(), e->hot_key_id());
}

// The accelerate setting is one modifier word without a key, and it is read more strictly than a
// normal accelerator: surrounding spaces are dropped, but case must match and short aliases are
// refused. Ctrl works in parse_shortcut_accelerator and fails here.
TEST(AcceleratorModifier, Table) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> modifiers;
  };
  // CommandOrControl gives Control while Command gives Super, the same mapping the accelerator
  // parser uses. Two modifiers, or a modifier with a key, are refused with the same code as an
  // unknown word.
  const std::vector<Case> cases = {
      {"Alt", kModAlt},         {"  Shift ", kModShift},     {"Control", kModControl},
      {"Command", kModSuper},   {"CommandOrControl", kModControl},
      {"shift", std::nullopt},  {"Ctrl", std::nullopt},      {"Shift+Alt", std::nullopt},
      {"Shift+KeyK", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = check_accelerator_modifier(c.text);
    if (c.modifiers) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.modifiers) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), "shortcut_accelerator_modifier_invalid") << c.text;
    }
  }
}

// A motion binding is stored once, for its leading key, and stands for a family of keys. The
// modifiers of the text are kept and the key is swapped for each one in the list.
TEST(MotionBinding, DerivesOneAcceleratorPerKey) {
  // Alt+Shift+ArrowUp with ArrowLeft and ArrowDown gives Alt+Shift+ArrowLeft and
  // Alt+Shift+ArrowDown, in list order. ArrowUp is checked as the required key but is not in the
  // result, because the list does not name it.
  auto r = check_motion_binding("Alt+Shift+ArrowUp", code("ArrowUp"), {code("ArrowLeft"), code("ArrowDown")});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<ParsedAccelerator>{acc(kModAlt | kModShift, "ArrowLeft"), acc(kModAlt | kModShift, "ArrowDown")}));
  // The text is parsed before its key is compared. A bare ArrowUp has the right key and still
  // fails for want of a modifier; the direction error needs an accelerator that parsed.
  EXPECT_EQ(check_motion_binding("Alt+ArrowDown", code("ArrowUp"), {}).error(), "shortcut_direction_required");
  EXPECT_EQ(check_motion_binding("ArrowUp", code("ArrowUp"), {}).error(), "shortcut_modifier_required");
  EXPECT_EQ(check_motion_binding("", code("ArrowUp"), {}).error(), "shortcut_invalid");
}

// One binding changed from the defaults (or several), and the code validation must answer.
TEST(ShortcutValidation, CodeTable) {
  struct Case {
    const char* name;
    // These are laid over the defaults, so a case may collide with a binding it does not list.
    std::vector<std::pair<std::string, std::string>> bindings;  // action key -> accelerator
    std::string error;                                          // empty: valid
  };
  // Several collisions come from the defaults. NumpadEnter with Control meets toggle_overlay's
  // Control+Enter. Accelerate set to Alt clashes with resize, whose default is already
  // Alt+ArrowUp. Toggle on Control+PageDown meets the second key that change_monitor derives from
  // its PageUp binding. The precedence cases put two faults in one record, and the answer shows
  // the order: the ordinary actions with reset among them, then cancel, accelerate, move, resize
  // and monitor.
  const std::vector<Case> cases = {
      {"defaults", {}, ""},
      {"trimmed text validates", {{"quick_help", "  CommandOrControl+Digit1  "}}, ""},
      {"too long", {{"quick_help", "Alt+" + std::string(77, 'K')}}, "shortcut_invalid"},
      {"tab inside", {{"quick_help", "Alt+\tKeyH"}}, "shortcut_invalid"},
      {"case-insensitive duplicate at the later action",
       {{"quick_help", "Control+KeyK"}, {"quick_say", "control+keyk"}}, "shortcut_duplicate"},
      {"NumpadEnter is Enter", {{"quick_help", "CommandOrControl+NumpadEnter"}}, "shortcut_duplicate"},
      {"shift alone", {{"quick_help", "Shift+KeyK"}}, "shortcut_modifier_required"},
      {"bare key", {{"quick_help", "KeyK"}}, "shortcut_modifier_required"},
      {"modifiers only", {{"quick_help", "Control+Shift"}}, "shortcut_modifier_required"},
      {"bare Escape outside cancel", {{"toggle_overlay", "Escape"}}, "shortcut_modifier_required"},
      {"Shift+Escape for cancel", {{"cancel_response", "Shift+Escape"}}, "shortcut_modifier_required"},
      {"Alt+Escape for cancel", {{"cancel_response", "Alt+Escape"}}, ""},
      {"accelerate lower case", {{"accelerate_window", "shift"}}, "shortcut_accelerator_modifier_invalid"},
      {"accelerate Ctrl", {{"accelerate_window", "Ctrl"}}, "shortcut_accelerator_modifier_invalid"},
      {"accelerate two", {{"accelerate_window", "Shift+Alt"}}, "shortcut_accelerator_modifier_invalid"},
      {"accelerate spaced", {{"accelerate_window", "  Shift  "}}, ""},
      {"move not ArrowUp", {{"move_window", "CommandOrControl+ArrowDown"}}, "shortcut_direction_required"},
      {"monitor not PageUp", {{"change_monitor", "CommandOrControl+PageDown"}}, "shortcut_direction_required"},
      {"resize conflict", {{"accelerate_window", "Alt"}}, "shortcut_accelerator_conflict"},
      // move's accelerated arrows (Ctrl+Shift) equal resize's plain ones; resize already holds the
      // accelerate modifier, and that check comes first.
      {"resize holds accelerate", {{"resize_window", "CommandOrControl+Shift+ArrowUp"}}, "shortcut_accelerator_conflict"},
      {"resize equals move", {{"resize_window", "CommandOrControl+ArrowUp"}}, "shortcut_duplicate"},
      {"move accelerated equals a standard action", {{"reset_window", "CommandOrControl+Shift+ArrowLeft"}},
       "shortcut_duplicate"},
      {"numpad binding beside digit", {{"quick_help", "CommandOrControl+Numpad1"}}, ""},
      {"monitor PageDown collides with toggle", {{"toggle_overlay", "CommandOrControl+PageDown"}}, "shortcut_duplicate"},
      // Precedence: the earlier step decides.
      {"invalid reset before move conflict", {{"reset_window", ""}, {"accelerate_window", "Alt"}}, "shortcut_invalid"},
      {"cancel before accelerate", {{"cancel_response", "KeyK"}, {"accelerate_window", "x"}},
       "shortcut_modifier_required"},
      {"accelerate before move direction", {{"accelerate_window", "x"}, {"move_window", "Alt+KeyK"}},
       "shortcut_accelerator_modifier_invalid"},
      {"move before resize", {{"move_window", "Alt+KeyK"}, {"resize_window", ""}}, "shortcut_direction_required"},
      {"resize before monitor", {{"resize_window", "Alt+ArrowDown"}, {"change_monitor", ""}},
       "shortcut_direction_required"},
      {"toggle before help", {{"toggle_overlay", "KeyK"}, {"quick_help", ""}}, "shortcut_modifier_required"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so changes from one case cannot leak into the next.
    GlobalShortcutSettings settings;
    for (const auto& [key, accelerator] : c.bindings) {
      // Stops on a misspelt action key, which would otherwise leave the defaults in place and test
      // nothing.
      auto index = match_shortcut_action_key(key);
      ASSERT_TRUE(index) << key;
      shortcut_binding_at(settings, *index).accelerator = accelerator;
    }
    auto plan = validate_shortcut_bindings(settings);
    if (c.error.empty()) {
      EXPECT_TRUE(plan) << c.name << ": " << (plan ? "" : plan.error());
    } else {
      ASSERT_FALSE(plan) << c.name;
      EXPECT_EQ(plan.error(), c.error) << c.name;
    }
  }
}

// Turns a plan entry into one comparable line: target, a star for the accelerated variant,
// modifiers, key. The modifiers come out in a fixed order whatever the binding's own order, as in
// "move-left* Control+Shift+ArrowLeft". The toggle entry carries no action id, so it is recognised
// by its target; a "?" would reveal any other entry that lacks one.
std::string describe(const PlannedShortcut& p) {
  std::string mods;
  if (p.accelerator.modifiers & kModControl) mods += "Control+";
  if (p.accelerator.modifiers & kModAlt) mods += "Alt+";
  if (p.accelerator.modifiers & kModShift) mods += "Shift+";
  if (p.accelerator.modifiers & kModSuper) mods += "Super+";
  std::string target = p.target == ShortcutTarget::toggle ? "toggle" : p.action_id.value_or("?");
  return target + (p.accelerated ? "*" : "") + " " + mods + std::string(shortcut_key_name(p.accelerator.key));
}

// Order is part of the contract here, since later tests address plan entries by index.
TEST(ShortcutValidation, DefaultPlanEntryByEntry) {
  auto plan = validate_shortcut_bindings(default_global_shortcuts());
  ASSERT_TRUE(plan) << plan.error();
  std::vector<std::string> got;
  for (const auto& p : *plan) got.push_back(describe(p));
  // The twelve bindings grow into 31 entries: seven ordinary ones, cancel, eight for move, eight
  // for resize, two for monitor and five numpad twins. Move and resize produce four directions,
  // each plain and then with the accelerate modifier added; monitor has no accelerated variant.
  // The twins come last and repeat Digit1 to Digit4 on the numpad and Slash on NumpadDivide.
  const std::vector<std::string> expected = {
      "toggle Control+Enter",
      "help Control+Digit1",
      "say Control+Digit2",
      "ask Control+Digit3",
      "recap Control+Digit4",
      "open-shortcuts Control+Slash",
      "reset Control+Home",
      "cancel Escape",
      "move-left Control+ArrowLeft",
      "move-left* Control+Shift+ArrowLeft",
      "move-right Control+ArrowRight",
      "move-right* Control+Shift+ArrowRight",
      "move-up Control+ArrowUp",
      "move-up* Control+Shift+ArrowUp",
      "move-down Control+ArrowDown",
      "move-down* Control+Shift+ArrowDown",
      "resize-left Alt+ArrowLeft",
      "resize-left* Alt+Shift+ArrowLeft",
      "resize-right Alt+ArrowRight",
      "resize-right* Alt+Shift+ArrowRight",
      "resize-up Alt+ArrowUp",
      "resize-up* Alt+Shift+ArrowUp",
      "resize-down Alt+ArrowDown",
      "resize-down* Alt+Shift+ArrowDown",
      "monitor-previous Control+PageUp",
      "monitor-next Control+PageDown",
      "help Control+Numpad1",
      "say Control+Numpad2",
      "ask Control+Numpad3",
      "recap Control+Numpad4",
      "open-shortcuts Control+NumpadDivide",
  };
  EXPECT_EQ(got, expected);
  EXPECT_FALSE((*plan)[0].action_id.has_value());
  // Deterministic: the same settings give the same plan.
  EXPECT_EQ(*plan, *validate_shortcut_bindings(default_global_shortcuts()));
}

// A numpad twin is a convenience and gives way to a binding the user made. The clash is resolved
// by leaving the twin out, not by reporting shortcut_duplicate.
TEST(ShortcutValidation, ExplicitNumpadBindingKeepsItsKeyAndDropsTheTwin) {
  GlobalShortcutSettings settings;
  // Help takes Numpad1 directly, so it has no digit to mirror. Say moves to Digit1, whose twin
  // would be Numpad1, and that key is already taken.
  settings.quick_help.accelerator = "CommandOrControl+Numpad1";
  settings.quick_say.accelerator = "CommandOrControl+Digit1";
  auto plan = validate_shortcut_bindings(settings);
  ASSERT_TRUE(plan) << plan.error();
  // The default 31 entries less the twins of help and say.
  ASSERT_EQ(plan->size(), 29u);
  EXPECT_EQ(describe((*plan)[1]), "help Control+Numpad1");
  EXPECT_EQ(describe((*plan)[2]), "say Control+Digit1");
  std::vector<std::string> numpad;
  // Collects numpad entries of both kinds. The first one found is help's own binding from the
  // front of the plan; the other three are twins from its end, and say is absent.
  for (const auto& p : *plan) {
    auto d = describe(p);
    if (d.find("Numpad") != std::string::npos) numpad.push_back(d);
  }
  EXPECT_EQ(numpad, (std::vector<std::string>{"help Control+Numpad1", "ask Control+Numpad3", "recap Control+Numpad4",
                                              "open-shortcuts Control+NumpadDivide"}));
}

// Shift in the default plan is only the value of accelerate_window. Another modifier must show up
// in the motion entries instead of it.
TEST(ShortcutValidation, AccelerateModifierIsAddedToMotionVariants) {
  GlobalShortcutSettings settings;
  // Command means Super, which neither move (Control) nor resize (Alt) holds by default, so there
  // is no conflict.
  settings.accelerate_window.accelerator = "Command";
  auto plan = validate_shortcut_bindings(settings);
  ASSERT_TRUE(plan) << plan.error();
  // Entries 0 to 7 are the single-key actions, 8 to 15 belong to move and 16 is the plain
  // resize-left, so 17 is its accelerated variant. Adding a binding earlier in the plan shifts
  // this index.
  EXPECT_EQ(describe((*plan)[17]), "resize-left* Alt+Super+ArrowLeft");
}

}  // namespace
}  // namespace virel::settings
