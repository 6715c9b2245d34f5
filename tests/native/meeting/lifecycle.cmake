set(_dir ${CMAKE_CURRENT_LIST_DIR})
virel_test(virel_meeting_tests
  SOURCES ${_dir}/start_state_test.cpp ${_dir}/checkpoint_test.cpp ${_dir}/recovery_upload_test.cpp ${_dir}/start_commands_test.cpp
  DEPS virel_meeting
  LABELS core)
target_include_directories(virel_meeting_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/native/support)
virel_test(virel_meeting_backend_tests
  SOURCES ${_dir}/recovery_finalize_test.cpp ${_dir}/meeting_finish_test.cpp ${_dir}/recovery_repair_test.cpp
  DEPS virel_meeting virel_test_standin)
