set(_dir ${CMAKE_CURRENT_LIST_DIR})
virel_test(virel_coach_records_tests
  SOURCES ${_dir}/api_path_test.cpp ${_dir}/meetings_proxy_test.cpp ${_dir}/account_deletion_test.cpp ${_dir}/attachments_test.cpp
  DEPS virel_coach_records
  LABELS core)
