// The start-up check of the program's wiring: a complete wiring passes, and each empty neighbour
// operation, command body or sign-in hook is named (the program refuses to start with the message).
#include <gtest/gtest.h>

#include <set>

#include "app/run.hpp"
#include "app_fixture.hpp"

namespace virel::app {
namespace {

using testing::test_command_services;
using testing::test_neighbours;
using testing::TestSurfaceWorker;

// Every refusal starts with this text. Each kind of gap then adds "; ", its own heading and the
// names, so the tests can compare whole messages.
const std::string kIncomplete = "the program's wiring is incomplete";

// Both hooks do nothing but are not empty, which is what the check looks at. Tests empty them one
// by one from this complete pair.
shell::OAuthHooks test_oauth_hooks() {
  return {[](shell::App&, shell::InvokeCall) {}, [](shell::App&, shell::InvokeCall) {}};
}

// The baseline for the tests below: they compare exact lists, so a slot the fixtures left empty
// would show up in each of them as an extra name.
TEST(WiringCheck, ACompleteWiringPasses) {
  auto n = test_neighbours(std::make_shared<TestSurfaceWorker>());
  auto services = test_command_services();
  EXPECT_TRUE(missing_neighbour_slots(*n).empty());
  EXPECT_TRUE(core::missing_commands(*services).empty());
  EXPECT_TRUE(check_wiring(*services, *n, test_oauth_hooks()));
}

TEST(WiringCheck, EachEmptyNeighbourOperationIsNamed) {
  struct Row {
    const char* name;
    // Empties the member that belongs to the name. A row pairing a name with the wrong member
    // fails, because the reported name must equal the row's.
    std::function<void(Neighbours&)> clear;
  };
  const Row rows[] = {
      {"recovery_journals_idle", [](Neighbours& n) { n.recovery_journals_idle = nullptr; }},
      {"meeting_activity_idle", [](Neighbours& n) { n.meeting_activity_idle = nullptr; }},
      {"reveal_meeting_overlay", [](Neighbours& n) { n.reveal_meeting_overlay = nullptr; }},
      {"spawn_recovery_repair_task", [](Neighbours& n) { n.spawn_recovery_repair_task = nullptr; }},
      {"load_stealth_enabled", [](Neighbours& n) { n.load_stealth_enabled = nullptr; }},
      {"register_protection", [](Neighbours& n) { n.register_protection = nullptr; }},
      {"register_visibility_and_motion", [](Neighbours& n) { n.register_visibility_and_motion = nullptr; }},
      {"apply_current_stealth_job", [](Neighbours& n) { n.apply_current_stealth_job = nullptr; }},
      {"reveal_preserving_focus", [](Neighbours& n) { n.reveal_preserving_focus = nullptr; }},
      {"restore_overlay_topmost", [](Neighbours& n) { n.restore_overlay_topmost = nullptr; }},
      {"stop_overlay_motion", [](Neighbours& n) { n.stop_overlay_motion = nullptr; }},
      {"clear_visibility_hide", [](Neighbours& n) { n.clear_visibility_hide = nullptr; }},
      {"overlay_moved", [](Neighbours& n) { n.overlay_moved = nullptr; }},
      {"localize_for_ui", [](Neighbours& n) { n.localize_for_ui = nullptr; }},
      {"load_settings_and_localize", [](Neighbours& n) { n.load_settings_and_localize = nullptr; }},
      {"meeting_start_suggestions", [](Neighbours& n) { n.meeting_start_suggestions = nullptr; }},
      {"start_shortcut_worker", [](Neighbours& n) { n.start_shortcut_worker = nullptr; }},
      {"stop_shortcut_worker", [](Neighbours& n) { n.stop_shortcut_worker = nullptr; }},
      {"enqueue_surface_job", [](Neighbours& n) { n.enqueue_surface_job = nullptr; }},
      {"enqueue_shortcut_sync", [](Neighbours& n) { n.enqueue_shortcut_sync = nullptr; }},
      {"return_shortcut_registered", [](Neighbours& n) { n.return_shortcut_registered = nullptr; }},
      {"on_global_shortcut", [](Neighbours& n) { n.on_global_shortcut = nullptr; }},
      {"hot_key_registrar", [](Neighbours& n) { n.hot_key_registrar = nullptr; }},
      {"settle_shortcuts", [](Neighbours& n) { n.settle_shortcuts = nullptr; }},
      {"start_meeting_detector", [](Neighbours& n) { n.start_meeting_detector = nullptr; }},
      {"close_meeting_prompt_at_exit", [](Neighbours& n) { n.close_meeting_prompt_at_exit = nullptr; }},
      {"flush_at_exit", [](Neighbours& n) { n.flush_at_exit = nullptr; }},
      {"startup_update_check", [](Neighbours& n) { n.startup_update_check = nullptr; }},
      {"prewarm_backend", [](Neighbours& n) { n.prewarm_backend = nullptr; }},
      {"prewarm_auth", [](Neighbours& n) { n.prewarm_auth = nullptr; }},
  };
  // One set of services serves all rows, since nothing in the loop changes it. It stays complete,
  // so the message holds the neighbour part alone.
  auto services = test_command_services();
  std::set<std::string> named;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Rebuilt for each row; otherwise slots emptied by earlier rows would be reported as well.
    auto n = test_neighbours(std::make_shared<TestSurfaceWorker>());
    row.clear(*n);
    // Comparing the whole list shows both that the empty slot is found and that no filled slot is
    // reported with it.
    EXPECT_EQ(missing_neighbour_slots(*n), std::vector<std::string>{row.name});
    auto checked = check_wiring(*services, *n, test_oauth_hooks());
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), kIncomplete + "; neighbour operations without an implementation: " + row.name);
    // Collected for the reverse check below. The rows show that each listed name is a slot; the
    // closing walk over the slots shows that each slot has a row.
    named.insert(row.name);
  }
  // An operation added later gets its row here.
  for_each_neighbour_slot(*test_neighbours(std::make_shared<TestSurfaceWorker>()), [&](std::string_view name, auto&) {
    EXPECT_TRUE(named.contains(std::string(name))) << name << " has no row";
  });
}

// No table is needed here: the visitor walks the command slots themselves, so a command added to
// that walk is covered without a change to this test. The generic parameter lets one body handle
// slots of different function types.
TEST(WiringCheck, EmptyCommandBodiesAreNamedAfterTheOperations) {
  auto n = test_neighbours(std::make_shared<TestSurfaceWorker>());
  auto services = test_command_services();
  // Each command body alone.
  core::for_each_command_slot(*services, [&](std::string_view name, auto& slot) {
    SCOPED_TRACE(std::string(name));
    // The services are shared by all visits, so the body is saved and put back at the end. Without
    // that, the second visit would find two names where one is expected.
    auto kept = slot;
    slot = nullptr;
    EXPECT_EQ(core::missing_commands(*services), std::vector<std::string>{std::string(name)});
    auto checked = check_wiring(*services, *n, test_oauth_hooks());
    ASSERT_FALSE(checked);
    // With the neighbours and hooks complete, the command list follows the opening text directly;
    // the other headings are left out rather than printed empty.
    EXPECT_EQ(checked.error(), kIncomplete + "; commands without a body: " + std::string(name));
    slot = kept;
  });
}

TEST(WiringCheck, SignInHooksAndEveryKindTogetherAreNamed) {
  auto n = test_neighbours(std::make_shared<TestSurfaceWorker>());
  auto services = test_command_services();
  struct Row {
    const char* name;
    std::function<void(shell::OAuthHooks&)> clear;
    const char* named;
  } rows[] = {
      {"start", [](shell::OAuthHooks& h) { h.start = nullptr; }, "oauth start"},
      {"cancel", [](shell::OAuthHooks& h) { h.cancel = nullptr; }, "oauth cancel"},
      {"both", [](shell::OAuthHooks& h) { h = {}; }, "oauth start, oauth cancel"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new pair for each row, so the "cancel" row does not inherit the start hook cleared just
    // before it.
    auto hooks = test_oauth_hooks();
    row.clear(hooks);
    auto checked = check_wiring(*services, *n, hooks);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), kIncomplete + "; sign-in hooks without an implementation: " + row.named);
  }
  // Every kind at once, each list in order.
  n->flush_at_exit = nullptr;
  // Cleared after flush_at_exit but expected before it in the message: names follow the order in
  // which the slots are visited, not the order in which they were emptied.
  n->recovery_journals_idle = nullptr;
  services->update.check_for_updates_now = nullptr;
  // The same holds for commands: kb_list is cleared last and named first.
  services->coach.kb_list = nullptr;
  shell::OAuthHooks hooks = test_oauth_hooks();
  hooks.cancel = nullptr;
  auto checked = check_wiring(*services, *n, hooks);
  ASSERT_FALSE(checked);
  // The kinds come in a fixed order: neighbour operations, commands, sign-in hooks. A semicolon
  // parts the kinds and a comma the names within one.
  EXPECT_EQ(checked.error(), kIncomplete +
                                 "; neighbour operations without an implementation: recovery_journals_idle, "
                                 "flush_at_exit; commands without a body: kb_list, check_for_updates_now; "
                                 "sign-in hooks without an implementation: oauth cancel");
}

}  // namespace
}  // namespace virel::app
