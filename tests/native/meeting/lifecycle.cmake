set(_dir ${CMAKE_CURRENT_LIST_DIR})
virel_test(virel_meeting_tests
  SOURCES ${_dir}/start_state_test.cpp ${_dir}/checkpoint_test.cpp
  DEPS virel_meeting
  LABELS core)
