# The tray's exit decision and icon state, and the window commands' edge cases, on a headless application.
virel_test(virel_app_tray_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_test.cpp ${CMAKE_CURRENT_LIST_DIR}/shell_window_commands_test.cpp
  DEPS virel_app_shell virel_runtime
  LABELS core)
target_include_directories(virel_app_tray_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/native/support)
