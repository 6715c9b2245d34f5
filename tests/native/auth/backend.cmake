virel_test(virel_backend_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/backend_test.cpp
  DEPS virel_backend virel_test_standin
  LABELS core)
target_include_directories(virel_backend_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/native/support)
