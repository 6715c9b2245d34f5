// Installing the process-wide logging stack: the filter in front of everything, then the console
// formatter (optional), then the record layers in order (the log sink's layer is one of them).
// The stack is installed once at start and then never changes; a stack replaced by a test stays
// alive for the rest of the process so threads still inside it are safe.
#pragma once
#include <memory>
#include <vector>

#include "runtime/log.hpp"
#include "runtime/log_console.hpp"
#include "runtime/log_filter.hpp"
#include "runtime/result.hpp"

namespace virel::log {

struct StackOptions {
  Filter filter = Filter::default_filter();
  std::shared_ptr<Console> console;   // none: no console output
  std::vector<Layer> layers;
};

// Makes the stack the process-wide default. Fails when a stack was installed already.
Status install(StackOptions options);

// Tests only: replaces whatever stack is active (installed or not) and leaves install() usable.
void replace_stack_for_tests(StackOptions options);
// Tests only: goes back to the pre-install behaviour (info and above to standard error).
void reset_stack_for_tests();

}  // namespace virel::log
