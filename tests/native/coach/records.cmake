set(_dir ${CMAKE_CURRENT_LIST_DIR})
virel_test(virel_coach_records_tests
  SOURCES ${_dir}/api_path_test.cpp ${_dir}/meetings_proxy_test.cpp ${_dir}/account_deletion_test.cpp ${_dir}/attachments_test.cpp ${_dir}/knowledge_base_test.cpp
  DEPS virel_coach_records virel_shell
  LABELS core)
target_include_directories(virel_coach_records_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/native/support)
virel_test(virel_coach_records_standin_tests
  SOURCES ${_dir}/records_standin_test.cpp
  DEPS virel_coach_records virel_test_standin
  LABELS core)
