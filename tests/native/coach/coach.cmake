set(_dir ${CMAKE_CURRENT_LIST_DIR})
virel_test(virel_coach_test
  SOURCES ${_dir}/stream_parts_test.cpp ${_dir}/call_test.cpp ${_dir}/fuzz_test.cpp
  DEPS virel_coach
  LABELS core)
target_include_directories(virel_coach_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/native/support)
virel_test(virel_coach_transport_test
  SOURCES ${_dir}/transport_test.cpp
  DEPS virel_coach_program virel_test_standin)
virel_test(virel_coach_standin_test
  SOURCES ${_dir}/standin_test.cpp
  DEPS virel_coach_program virel_test_standin)
