// The program's own wiring, applied as run() applies it to fresh objects, leaves no neighbour
// operation, command body or sign-in hook empty: the program built from this tree starts.
#include <gtest/gtest.h>

#include "app/run.hpp"
#include "app/wiring.hpp"

namespace virel::app {
namespace {

TEST(ProgramWiring, LeavesNothingMissing) {
  RunOptions options;
  wire_run_options(options);
  ASSERT_TRUE(options.wire);
  core::CommandServices services;
  Neighbours neighbours;
  options.wire(services, neighbours);
  EXPECT_EQ(missing_neighbour_slots(neighbours), std::vector<std::string>{});
  EXPECT_EQ(core::missing_commands(services), std::vector<std::string>{});
  auto checked = check_wiring(services, neighbours, options.oauth);
  EXPECT_TRUE(checked) << checked.error();
}

}  // namespace
}  // namespace virel::app
