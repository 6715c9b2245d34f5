# The meeting detector and prompt: rules on fakes (core), the /proc and libpulse adapters against
# spawned processes and private sound servers.
set(_detector_tests ${CMAKE_CURRENT_LIST_DIR})
virel_test(detector_rules_test
  SOURCES ${_detector_tests}/detection_test.cpp ${_detector_tests}/loop_test.cpp ${_detector_tests}/prompt_test.cpp
  DEPS virel_detector LABELS core)
target_include_directories(detector_rules_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/native/support)

# The /proc snapshot against spawned children, and the libpulse session source against private
# PulseAudio and PipeWire servers (each case skips when its server is not installed).
virel_test(detector_adapters_test
  SOURCES ${_detector_tests}/adapters_test.cpp
  DEPS virel_detector virel_test_pulse PkgConfig::LIBPULSE)
target_include_directories(detector_adapters_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/native/support)
