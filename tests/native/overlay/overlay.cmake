# Overlay tests: the motion mailbox, geometry, the worker and the apply job.
set(_overlay_tests ${CMAKE_CURRENT_LIST_DIR})

virel_test(overlay_motion_test
  SOURCES ${_overlay_tests}/motion_runtime_test.cpp
          ${_overlay_tests}/geometry_test.cpp
          ${_overlay_tests}/motion_worker_test.cpp
  DEPS virel_overlay_motion LABELS core)

virel_test(overlay_protection_test
  SOURCES ${_overlay_tests}/protection_test.cpp
  DEPS virel_overlay_protection LABELS core)

virel_test(overlay_host_test
  SOURCES ${_overlay_tests}/host_test.cpp
  DEPS virel_overlay_host LABELS core)
target_include_directories(overlay_host_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/native/support)
