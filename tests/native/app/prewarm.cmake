virel_test(virel_prewarm_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/prewarm_test.cpp
  DEPS virel_prewarm virel_test_standin
  LABELS core)
target_include_directories(virel_prewarm_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/native/support)
