# Test helper that runs the Python service stand-in for native tests (used by several areas).
virel_library(virel_test_standin
  SOURCES ${PROJECT_SOURCE_DIR}/tests/native/support/standin.cpp
  DEPS virel_http nlohmann_json::nlohmann_json)
target_include_directories(virel_test_standin PUBLIC ${PROJECT_SOURCE_DIR}/tests/native/support)
target_compile_definitions(virel_test_standin PRIVATE VIREL_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
