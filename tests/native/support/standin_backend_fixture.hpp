// Test fixture: a fresh service stand-in per test, with the program's backend origin variables
// pointing at it (the second-choice variable cleared so it cannot interfere).
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "scoped_env.hpp"
#include "standin.hpp"

namespace virel::testing {

class StandInBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = StandIn::start();
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
    env.set("VIREL_ASSISTANT_BACKEND_URL", service->base_url());
    env.set("QUARVELIN_BACKEND_URL", std::nullopt);
  }
  ScopedEnv env;
  std::unique_ptr<StandIn> service;
};

}  // namespace virel::testing
