# Runtime basics: environment helpers, crypto, base64, UUIDs, strict JSON.
virel_test(virel_runtime_base_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/base_test.cpp ${CMAKE_CURRENT_LIST_DIR}/utf8_test.cpp
  DEPS virel_runtime
  LABELS core)
target_include_directories(virel_runtime_base_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/native/support)
