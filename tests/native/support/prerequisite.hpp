// A test whose prerequisite (a sound server, the voice model, espeak-ng) is missing: skipped on a
// developer's machine, failed in CI, where a skip would turn a broken install into a green run.
//
//   if (!PulseHarness::installed(kind)) VIREL_MISSING_PREREQUISITE() << "pulseaudio is not installed";
#pragma once

#include <cstdlib>

#include <gtest/gtest.h>

namespace virel::testing {
inline bool prerequisites_required() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}
}  // namespace virel::testing

// One statement, like GTEST_SKIP(): a skip or a fatal failure carrying the streamed reason.
#define VIREL_MISSING_PREREQUISITE()                                                   \
  return GTEST_MESSAGE_AT_(__FILE__, __LINE__, "missing prerequisite",               \
                           ::virel::testing::prerequisites_required()                 \
                               ? ::testing::TestPartResult::kFatalFailure             \
                               : ::testing::TestPartResult::kSkip)
