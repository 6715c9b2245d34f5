virel_test(virel_shell_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/asset_protocol_test.cpp ${CMAKE_CURRENT_LIST_DIR}/bridge_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/desktop_test.cpp ${CMAKE_CURRENT_LIST_DIR}/job_queue_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/global_shortcut_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/single_instance_test.cpp ${CMAKE_CURRENT_LIST_DIR}/command_boundary_test.cpp
  DEPS virel_shell virel_config_assets PkgConfig::BROTLI
  LABELS core)
target_include_directories(virel_shell_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/native/support)
