virel_test(virel_app_shell_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dispatcher_test.cpp ${CMAKE_CURRENT_LIST_DIR}/shell_commands_test.cpp
  DEPS virel_app_shell
  LABELS core)
