# The updater: verification, versions, packages and install safety; update runs against the stand-in.
virel_test(virel_updater_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/updater_core_test.cpp
  DEPS virel_updater
  LABELS core)
virel_test(virel_update_check_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_check_test.cpp
  DEPS virel_updater virel_test_standin
  LABELS core)
target_include_directories(virel_update_check_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/native/support)
